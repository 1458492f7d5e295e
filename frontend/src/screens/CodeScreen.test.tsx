import { act, fireEvent, render, screen, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { describe, expect, it, vi } from 'vitest'
import { useAuthStore } from '../stores/authStore'
import { envelope, setUpApi, withEmptyLists, type Route } from '../test/fakeApi'
import { installFakeShell } from '../test/fakeShell'
import { makeToken } from '../test/tokens'
import { CodeScreen, SERVICE_FAILED_MESSAGE, UNREACHABLE_MESSAGE } from './CodeScreen'

const EMAIL = 'user@example.com'
const TOKEN = makeToken({ Guid: 'g', Email: EMAIL, Uuid: 'u' })

const okLogin: Route = (request) =>
  request.url === '/PublicArea/Auth/Otp/Login' ? { body: envelope({ AccessToken: TOKEN, RefreshToken: 'r' }) } : { body: envelope(null) }

async function open(route: Route = okLogin, resendRecord?: object) {
  const shell = installFakeShell()
  if (resendRecord) shell.store.set(`resend_attempts_${EMAIL}`, JSON.stringify(resendRecord))
  const requests = await setUpApi(withEmptyLists(route))
  useAuthStore.setState({ isAuthenticated: false, user: null })
  render(<CodeScreen email={EMAIL} onBack={() => {}} />)
  await act(async () => {})
  return { shell, requests, cells: screen.getAllByRole('textbox') as HTMLInputElement[] }
}

const paste = (cell: HTMLElement, text: string) =>
  act(async () => {
    fireEvent.paste(cell, { clipboardData: { getData: () => text } })
  })

describe('code screen', () => {
  it('focuses the first cell on opening', async () => {
    const { cells } = await open()
    expect(document.activeElement).toBe(cells[0])
  })

  it('pasting six digits among blanks fills the cells, submits and signs in', async () => {
    const { shell, requests, cells } = await open()
    await paste(cells[0], ' 1 2 3 4 5 6 ')
    const login = requests.find((r) => r.url === '/PublicArea/Auth/Otp/Login')
    expect(login?.body).toEqual({ Identifier: EMAIL, Otp: '123456', Secret: null })
    expect(useAuthStore.getState().isAuthenticated).toBe(true)
    const session = JSON.parse(shell.store.get('auth_session')!)
    expect(session.decoded).toEqual({ Guid: 'g', Email: EMAIL, Uuid: 'u' })
    expect(session.tokens.accessToken).toBe(TOKEN)
    expect(Object.keys(session).sort()).toEqual(['decoded', 'tokens'])
  })

  it('pasting three digits and a letter fills three cells and focuses the fourth', async () => {
    const { requests, cells } = await open()
    await paste(cells[0], '12a3')
    expect(cells.map((cell) => cell.value)).toEqual(['1', '2', '3', '', '', ''])
    expect(document.activeElement).toBe(cells[3])
    expect(requests).toHaveLength(0)
  })

  it('refuses pasted markup', async () => {
    const { cells } = await open()
    await paste(cells[0], '<script>123456')
    expect(screen.getByRole('alert').textContent).toBe('Invalid content detected')
    expect(cells.map((cell) => cell.value).join('')).toBe('')
  })

  it('typing moves on, refuses non-digits, and the sixth digit submits', async () => {
    const { requests, cells } = await open()
    fireEvent.change(cells[0], { target: { value: 'x' } })
    expect(cells[0].value).toBe('')
    for (const [index, digit] of ['9', '8', '7', '6', '5'].entries()) {
      fireEvent.change(cells[index], { target: { value: digit } })
      expect(document.activeElement).toBe(cells[index + 1])
    }
    expect((screen.getByRole('button', { name: 'Verify Code' }) as HTMLButtonElement).disabled).toBe(true)
    await act(async () => {
      fireEvent.change(cells[5], { target: { value: '4' } })
    })
    expect(requests.find((r) => r.url === '/PublicArea/Auth/Otp/Login')?.body).toMatchObject({ Otp: '987654' })
  })

  it('backspace clears the cell, or the previous one from an empty cell; arrows move', async () => {
    const { cells } = await open()
    await paste(cells[0], '123')
    fireEvent.keyDown(cells[3], { key: 'Backspace' })
    expect(cells.map((c) => c.value)).toEqual(['1', '2', '', '', '', ''])
    expect(document.activeElement).toBe(cells[2])
    fireEvent.keyDown(cells[1], { key: 'Backspace' })
    expect(cells.map((c) => c.value)).toEqual(['1', '', '', '', '', ''])
    fireEvent.keyDown(cells[1], { key: 'ArrowLeft' })
    expect(document.activeElement).toBe(cells[0])
    fireEvent.keyDown(cells[0], { key: 'ArrowRight' })
    expect(document.activeElement).toBe(cells[1])
  })

  it.each([
    ['a refused code', () => ({ body: envelope(null, ['OTP_INVALID']) }), 'Invalid verification code. Please try again.'],
    ['a token that cannot be decoded', () => ({ body: envelope({ AccessToken: 'not-a-jwt' }) }), 'Verification failed. Please try again.'],
  ])('%s shows its message, empties the cells and stays signed out', async (_, route, message) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { cells } = await open(route)
    await paste(cells[0], '123456')
    expect(screen.getByRole('alert').textContent).toBe(message)
    expect(cells.map((c) => c.value).join('')).toBe('')
    expect(document.activeElement).toBe(cells[0])
    expect(useAuthStore.getState().isAuthenticated).toBe(false)
  })
})

describe('code screen, as a user types', () => {
  it('after a wrong code typed digit by digit, focus is back on the first cell', async () => {
    const { cells } = await open(() => ({ body: envelope(null, ['OTP_INVALID']) }))
    const user = userEvent.setup()
    await user.click(cells[0])
    await user.keyboard('123456')
    expect(await screen.findByText('Invalid verification code. Please try again.')).toBeTruthy()
    expect(cells.map((c) => c.value).join('')).toBe('')
    expect(document.activeElement).toBe(cells[0])
  })

  it.each([
    ['a network failure', { failure: 'network' as const }, UNREACHABLE_MESSAGE],
    ['a time-out', { failure: 'timeout' as const }, UNREACHABLE_MESSAGE],
    ['a 401', { status: 401 }, SERVICE_FAILED_MESSAGE],
    ['a server error', { status: 503 }, SERVICE_FAILED_MESSAGE],
  ])('%s is not called a wrong code; the digits stay for another try', async (_, reply, message) => {
    const { cells } = await open(() => reply)
    const user = userEvent.setup()
    await user.click(cells[0])
    await user.keyboard('123456')
    expect(await screen.findByText(message)).toBeTruthy()
    expect(cells.map((c) => c.value).join('')).toBe('123456')
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Verify Code' }))
  })

  it('the cells form a labelled one-time-code group; Delete, Home and End work; focus selects the digit', async () => {
    const { cells } = await open()
    const group = screen.getByRole('group', { name: 'Verification code' })
    expect(within(group).getAllByRole('textbox')).toHaveLength(6)
    expect(cells.every((cell) => cell.getAttribute('autocomplete') === 'one-time-code')).toBe(true)
    await paste(cells[0], '123')
    const user = userEvent.setup()
    await user.click(cells[1])
    expect([cells[1].selectionStart, cells[1].selectionEnd]).toEqual([0, 1])
    await user.keyboard('{Delete}')
    expect(cells.map((c) => c.value)).toEqual(['1', '', '3', '', '', ''])
    await user.keyboard('{End}')
    expect(document.activeElement).toBe(cells[5])
    await user.keyboard('{Home}')
    expect(document.activeElement).toBe(cells[0])
  })
})

describe('resending the code', () => {
  const longAgo = () => Date.now() - 3_600_000
  const resend = () =>
    act(async () => {
      screen.getByRole('button', { name: 'Resend Code' }).click()
    })

  it('a first resend starts a one-minute cool-down and records it', async () => {
    const { shell, requests } = await open()
    expect(screen.queryByText(/resend attempts used/)).toBeNull()
    await resend()
    expect(requests.map((r) => r.url)).toEqual(['/PublicArea/Auth/Otp/Generate'])
    expect(screen.getByText('Resend in 1m 0s')).toBeTruthy()
    expect(screen.getByText('1 of 5 resend attempts used')).toBeTruthy()
    const record = JSON.parse(shell.store.get(`resend_attempts_${EMAIL}`)!)
    expect(record).toMatchObject({ attempts: 1, cooldownDuration: 60 })
    expect(Math.abs(record.lastResendTime - Date.now())).toBeLessThan(5000)
  })

  it('the cool-down counts down by the second', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    await open()
    await resend()
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000)
    })
    expect(screen.getByText('Resend in 59s')).toBeTruthy()
  })

  it('the third resend cools down for five minutes', async () => {
    await open(okLogin, { attempts: 2, lastResendTime: longAgo(), cooldownDuration: 120 })
    expect(screen.getByText('2 of 5 resend attempts used')).toBeTruthy()
    await resend()
    expect(screen.getByText('Resend in 5m 0s')).toBeTruthy()
    expect(screen.getByText('3 of 5 resend attempts used')).toBeTruthy()
  })

  it('the fifth resend blocks resending and hides the count', async () => {
    await open(okLogin, { attempts: 4, lastResendTime: longAgo(), cooldownDuration: 600 })
    await resend()
    expect(screen.getByRole('alert').textContent).toBe('Maximum resend attempts reached. Please try again later.')
    expect(screen.getByText('Maximum resend attempts reached')).toBeTruthy()
    expect(screen.queryByText(/resend attempts used/)).toBeNull()
    expect(screen.queryByText('⚠️ After 5 tries, resend will be blocked')).toBeNull()
  })

  it('an address with five resends opens blocked until the longest cool-down has passed', async () => {
    await open(okLogin, { attempts: 5, lastResendTime: Date.now() - 899_000, cooldownDuration: 900 })
    expect(screen.getByRole('alert').textContent).toBe('Maximum resend attempts (5) reached. Please try again later.')
    expect(screen.queryByRole('button', { name: 'Resend Code' })).toBeNull()
  })

  it('the block of an address ends once the longest cool-down has passed since the last resend', async () => {
    const { shell } = await open(okLogin, { attempts: 5, lastResendTime: Date.now() - 901_000, cooldownDuration: 900 })
    expect(screen.queryByRole('alert')).toBeNull()
    expect(screen.getByRole('button', { name: 'Resend Code' })).toBeTruthy()
    expect(screen.queryByText(/resend attempts used/)).toBeNull()
    expect(shell.store.has(`resend_attempts_${EMAIL}`)).toBe(false)
  })

  it('re-opening 20 seconds after a resend shows the 40 seconds left', async () => {
    await open(okLogin, { attempts: 1, lastResendTime: Date.now() - 20_000, cooldownDuration: 60 })
    expect(screen.getByText('Resend in 40s')).toBeTruthy()
    expect(screen.getByText('⚠️ After 5 tries, resend will be blocked')).toBeTruthy()
  })

  it('a refused resend shows its message and counts nothing', async () => {
    const { shell } = await open(() => ({ body: envelope(null, ['RATE']) }))
    await resend()
    expect(screen.getByRole('alert').textContent).toBe('Failed to resend code. Please try again.')
    expect(shell.store.has(`resend_attempts_${EMAIL}`)).toBe(false)
  })
})
