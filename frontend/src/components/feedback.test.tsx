import { act, fireEvent, render, screen, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { describe, expect, it, vi } from 'vitest'
import { AlertProvider, useAlert, type AlertOptions } from './Alert'
import { ToastProvider, useToast } from './Toast'

function Trigger({ run }: { run: (api: { alert: ReturnType<typeof useAlert>; toast: ReturnType<typeof useToast> }) => void }) {
  const alert = useAlert()
  const toast = useToast()
  return <button onClick={() => run({ alert, toast })}>trigger</button>
}

function renderWith(run: Parameters<typeof Trigger>[0]['run']) {
  render(
    <ToastProvider>
      <AlertProvider>
        <Trigger run={run} />
      </AlertProvider>
    </ToastProvider>,
  )
  fireEvent.click(screen.getByText('trigger'))
}

describe('toasts', () => {
  it.each([
    ['the default 4000 ms', undefined, 4000],
    ['a given duration', 5000, 5000],
  ])('disappear after %s', (_, duration, lifetime) => {
    vi.useFakeTimers()
    renderWith(({ toast }) => toast.showToast('error', 'Connection failed: bad-data', duration))
    expect(screen.getByRole('alert').textContent).toBe('Connection failed: bad-data')
    act(() => vi.advanceTimersByTime(lifetime - 1))
    expect(screen.queryByRole('alert')).not.toBeNull()
    act(() => vi.advanceTimersByTime(1))
    expect(screen.queryByRole('alert')).toBeNull()
  })

  it('a later toast does not extend the life of an earlier one', () => {
    vi.useFakeTimers()
    let show: (message: string) => void = () => {}
    renderWith(({ toast }) => {
      show = (message) => toast.showToast('info', message, 1000)
    })
    act(() => show('first'))
    act(() => vi.advanceTimersByTime(600))
    act(() => show('second'))
    act(() => vi.advanceTimersByTime(400))
    expect(screen.getAllByRole('status').map((toast) => toast.textContent)).toEqual(['second'])
  })

  it('two toasts in the same millisecond close one at a time', () => {
    vi.useFakeTimers({ now: 1_700_000_000_000 })
    let ids: string[] = []
    renderWith(({ toast }) => {
      ids = [toast.showToast('error', 'first'), toast.showToast('error', 'second')]
    })
    expect(ids).toEqual(['1700000000000', '1700000000001'])
    fireEvent.click(screen.getAllByRole('button', { name: 'Close notification' })[0])
    expect(screen.getAllByRole('alert').map((toast) => toast.textContent)).toEqual(['second'])
  })

  // Errors interrupt a screen reader; the others wait their turn.
  it.each([
    ['error', 'alert'],
    ['warning', 'status'],
    ['success', 'status'],
    ['info', 'status'],
  ] as const)('a toast of type %s is announced as %s', (type, role) => {
    renderWith(({ toast }) => toast.showToast(type, 'Hello'))
    expect(screen.getByRole(role).textContent).toBe('Hello')
  })

  it('closes with its close button', () => {
    renderWith(({ toast }) => toast.showToast('info', 'Hello'))
    fireEvent.click(screen.getByRole('button', { name: 'Close notification' }))
    expect(screen.queryByRole('status')).toBeNull()
  })
})

describe('dialogs', () => {
  const base: AlertOptions = { type: 'warning', title: 'Remove Device', itemName: 'Laptop', message: 'Sure?' }

  it('shows buttons only for the given handlers and runs the pressed one', () => {
    const onConfirm = vi.fn()
    renderWith(({ alert }) => alert.showAlert({ ...base, onConfirm, confirmText: 'Remove' }))
    expect(screen.getByText('"Laptop"')).toBeTruthy()
    expect(screen.queryByRole('button', { name: 'Cancel' })).toBeNull()
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }))
    expect(onConfirm).toHaveBeenCalledOnce()
    expect(screen.queryByRole('dialog')).toBeNull()
  })

  it('uses the default button texts', () => {
    renderWith(({ alert }) => alert.showAlert({ ...base, onConfirm: () => {}, onCancel: () => {} }))
    expect(screen.getByRole('button', { name: 'Confirm' })).toBeTruthy()
    expect(screen.getByRole('button', { name: 'Cancel' })).toBeTruthy()
  })

  it.each([
    ['without handlers closes', {}, true],
    ['with a handler stays', { onCancel: () => {} }, false],
  ])('a backdrop click on a dialog %s', (_, handlers, closes) => {
    renderWith(({ alert }) => alert.showAlert({ ...base, ...handlers }))
    fireEvent.click(screen.getByTestId('alert-backdrop'))
    expect(screen.queryByRole('dialog') === null).toBe(closes)
  })

  it.each([
    ['without handlers closes', {}, true],
    ['with a handler stays', { onConfirm: () => {} }, false],
  ])('a timed dialog %s after its duration', (_, handlers, closes) => {
    vi.useFakeTimers()
    renderWith(({ alert }) => alert.showAlert({ ...base, ...handlers, duration: 3000 }))
    act(() => vi.advanceTimersByTime(3000))
    expect(screen.queryByRole('dialog') === null).toBe(closes)
  })

  it('always has a close button', () => {
    renderWith(({ alert }) => alert.showAlert({ ...base, onConfirm: () => {} }))
    fireEvent.click(screen.getByRole('button', { name: 'Close dialog' }))
    expect(screen.queryByRole('dialog')).toBeNull()
  })
})

describe('dialog focus', () => {
  it('moves focus in, keeps Tab inside, closes on Escape and gives focus back', async () => {
    const user = userEvent.setup()
    const onCancel = vi.fn()
    render(
      <ToastProvider>
        <AlertProvider>
          <Trigger run={({ alert }) => alert.showAlert({ type: 'warning', title: 'Remove Device', onConfirm: () => {}, onCancel, confirmText: 'Remove' })} />
        </AlertProvider>
      </ToastProvider>,
    )
    const trigger = screen.getByText('trigger')
    await user.click(trigger)
    const dialog = screen.getByRole('dialog', { name: 'Remove Device' })
    const [close, cancel, remove] = within(dialog).getAllByRole('button')
    expect(document.activeElement).toBe(remove)
    await user.tab()
    expect(document.activeElement).toBe(close)
    await user.tab({ shift: true })
    expect(document.activeElement).toBe(remove)
    await user.tab({ shift: true })
    expect(document.activeElement).toBe(cancel)
    await user.keyboard('{Escape}')
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(onCancel).not.toHaveBeenCalled()
    expect(document.activeElement).toBe(trigger)
  })
})
