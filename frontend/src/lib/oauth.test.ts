import { describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fakeShell'
import { runProviderLoop } from './oauth'

function setUp(results: (string | undefined)[], startAnswer: unknown = 'https://accounts.test/auth') {
  const shell = installFakeShell({
    ClearOAuthResult: () => Promise.reject('already clear'),
    StartOAuth: () => startAnswer,
    GetOAuthResult: () => results.shift() ?? '',
  })
  const signInWindow = { closed: false, close: vi.fn() }
  const open = vi.fn(() => signInWindow)
  vi.stubGlobal('open', open)
  vi.useFakeTimers()
  let cancelled = false
  const loop = runProviderLoop({
    provider: 'google',
    clientId: 'client-id',
    payload: 'client-secret',
    windowName: 'google_oauth_popup',
    isCancelled: () => cancelled,
  })
  // Keep an unhandled rejection from surfacing before the test awaits it.
  loop.catch(() => undefined)
  return { shell, open, loop, signInWindow, cancel: () => (cancelled = true) }
}

// A completion message as a window posts it, from the given source.
function completion(source: object): MessageEvent {
  const event = new MessageEvent('message', { data: { type: 'oauth-complete' } })
  Object.defineProperty(event, 'source', { value: source })
  return event
}

describe('provider sign-in loop', () => {
  it('opens the provider page, polls every 700 ms and returns the parsed result', async () => {
    const { shell, open, loop } = setUp(['', '', '{"idToken":"id","user":{"email":"a@b.io"}}'])
    await vi.advanceTimersByTimeAsync(1400)
    expect(await loop).toEqual({ idToken: 'id', user: { email: 'a@b.io' } })
    expect(open).toHaveBeenCalledWith('https://accounts.test/auth', 'google_oauth_popup', 'width=500,height=700,resizable=yes,scrollbars=yes')
    expect(shell.callsOf('StartOAuth')).toEqual([['google', 'client-id', 'client-secret']])
    expect(shell.callsOf('GetOAuthResult')).toEqual([['google'], ['google'], ['google']])
    expect(shell.callsOf('ClearOAuthResult')).toHaveLength(2)
  })

  it('stops when cancelled', async () => {
    const { loop, cancel } = setUp([])
    await vi.advanceTimersByTimeAsync(700)
    cancel()
    await vi.advanceTimersByTimeAsync(700)
    await expect(loop).rejects.toThrow('Sign-in cancelled by user.')
  })

  it('stops when the user comes back to the window before the result', async () => {
    const { loop } = setUp([])
    await vi.advanceTimersByTimeAsync(2100)
    window.dispatchEvent(new Event('focus'))
    await vi.advanceTimersByTimeAsync(700)
    await expect(loop).rejects.toThrow('Sign-in window closed by user.')
  })

  it('ignores focus within the first 600 ms and after the completion message', async () => {
    const { loop, signInWindow } = setUp(['', '', '', '', '{"idToken":"id"}'])
    window.dispatchEvent(new Event('focus'))
    await vi.advanceTimersByTimeAsync(700)
    window.dispatchEvent(completion(signInWindow))
    await vi.advanceTimersByTimeAsync(700)
    window.dispatchEvent(new Event('focus'))
    await vi.advanceTimersByTimeAsync(2100)
    expect(await loop).toEqual({ idToken: 'id' })
  })

  it('times out after 90 seconds of polling, ignoring a later result', async () => {
    const results: string[] = []
    const { shell, loop, signInWindow } = setUp(results)
    await vi.advanceTimersByTimeAsync(90_400)
    results.push('{"idToken":"late"}')
    await vi.advanceTimersByTimeAsync(700)
    await expect(loop).rejects.toThrow('Sign-in timed out. Please try again.')
    expect(shell.callsOf('GetOAuthResult').length).toBeGreaterThan(100)
    expect(signInWindow.close).toHaveBeenCalledOnce()
  })

  it('a result that came in before the time limit is used at the last poll', async () => {
    const results: string[] = []
    const { loop } = setUp(results)
    await vi.advanceTimersByTimeAsync(89_800)
    results.push('{"idToken":"just in time"}')
    await vi.advanceTimersByTimeAsync(700)
    expect(await loop).toEqual({ idToken: 'just in time' })
  })

  it.each([
    ['the user comes back to the app window', () => window.dispatchEvent(new Event('focus'))],
    ['the user cancels', (cancel: () => void) => cancel()],
  ])('a waiting result is used although %s', async (_, interrupt) => {
    const results: string[] = []
    const { loop, cancel, signInWindow } = setUp(results)
    await vi.advanceTimersByTimeAsync(1400)
    results.push('{"idToken":"done"}')
    interrupt(cancel)
    await vi.advanceTimersByTimeAsync(700)
    expect(await loop).toEqual({ idToken: 'done' })
    expect(signInWindow.close).toHaveBeenCalledOnce()
  })

  it('a completion message from any other window does not count', async () => {
    const { loop } = setUp([])
    await vi.advanceTimersByTimeAsync(700)
    window.dispatchEvent(completion({}))
    window.dispatchEvent(new Event('focus'))
    await vi.advanceTimersByTimeAsync(700)
    await expect(loop).rejects.toThrow('Sign-in window closed by user.')
  })

  it.each([
    ['not JSON', '{oops'],
    ['JSON but not an object', '42'],
  ])('rejects a result that is %s', async (_, text) => {
    const { loop } = setUp([text])
    await expect(loop).rejects.toThrow('Malformed OAuth result.')
  })

  it('fails without an authorisation address', async () => {
    const { open, loop } = setUp([], '')
    await expect(loop).rejects.toThrow('Failed to get OAuth URL')
    expect(open).not.toHaveBeenCalled()
  })

  it('passes on the back end error of a failed start', async () => {
    const { loop } = setUp([], undefined)
    window.veltranoShell!.call = () => Promise.reject('failed to start callback server: address in use')
    await expect(loop).rejects.toBe('failed to start callback server: address in use')
  })
})

describe('a sign-in page that could not be opened', () => {
  it('fails at once, without waiting for a result that cannot come', async () => {
    const { shell, open, loop } = setUp([])
    open.mockReturnValue(null as never)
    await vi.advanceTimersByTimeAsync(0)
    await expect(loop).rejects.toThrow('The sign-in page could not be opened. Please try again.')
    expect(shell.callsOf('GetOAuthResult')).toEqual([])
  })
})
