import { act, screen, waitFor, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { Route, Routes, useLocation } from 'react-router-dom'
import { describe, expect, it } from 'vitest'
import { useAuthStore } from '../stores/authStore'
import { useConnectStore } from '../stores/connectStore'
import { useVpnStore } from '../stores/vpnStore'
import { envelope, setUpApi, withEmptyLists, type Route as ApiRoute } from '../test/fakeApi'
import { installFakeShell } from '../test/fakeShell'
import { renderPage } from '../test/renderPage'
import { AccountSettingsScreen } from './AccountSettingsScreen'
import { HomeScreen } from './HomeScreen'
import { SettingsScreen } from './SettingsScreen'
import { TicketViewScreen } from './support'

function Where() {
  return <output data-testid="where">{useLocation().pathname}</output>
}

async function show(ui: React.ReactNode, path: string, handlers: Record<string, (...args: unknown[]) => unknown> = {}, route: ApiRoute = withEmptyLists(() => ({ body: envelope(null) })), state?: unknown) {
  const shell = installFakeShell(handlers)
  const requests = await setUpApi(route)
  renderPage(
    <>
      <Routes>
        <Route path={path} element={ui} />
        <Route path="*" element={null} />
      </Routes>
      <Where />
    </>,
    state === undefined ? path : ({ pathname: path, state } as never),
  )
  return { shell, requests, user: userEvent.setup() }
}

describe('changing protocol while connected', () => {
  it.each([
    ['OK disconnects first, then switches', 'OK', 1, 'shadowsocks'],
    ['Cancel changes nothing', 'Cancel', 0, 'automatic'],
  ])('%s', async (_, answer, disconnects, protocol) => {
    const { shell, user } = await show(<SettingsScreen />, '/settings', { GetStartup: () => true, DisconnectVPN: () => 'disconnected' }, undefined, { tab: 2 })
    useVpnStore.setState({ vpnStatus: 'connected' })
    await user.click(screen.getByRole('button', { name: /Automatic/ }))
    await user.click(within(screen.getByRole('listbox')).getByRole('button', { name: /Shadowsocks/ }))
    const dialog = screen.getByRole('dialog', { name: 'Protocol Change' })
    expect(dialog.textContent).toContain('Switching protocol will disconnect your current VPN connection. Do you want to continue?')
    await user.click(within(dialog).getByRole('button', { name: answer }))
    await waitFor(() => expect(useVpnStore.getState().selectedProtocol).toBe(protocol))
    expect(shell.callsOf('DisconnectVPN')).toHaveLength(disconnects)
    expect(screen.getByTestId('where').textContent).toBe('/home')
  })
})

describe('account deletion', () => {
  it('a refused deletion keeps the confirmation open with the error; a granted one signs out', async () => {
    let refuse = true
    const { shell, user } = await show(<AccountSettingsScreen />, '/account-settings', { ClearOAuthResult: () => null }, () =>
      refuse ? { body: envelope(null, ['BUSY']) } : { body: envelope(null) },
    )
    shell.store.set('auth_session', '{}')
    useAuthStore.setState({ isAuthenticated: true, user: { decoded: { Email: 'ann@example.com' } } as never })
    await user.click(screen.getByRole('button', { name: 'Delete My Account' }))
    const dialog = screen.getByRole('dialog', { name: 'Delete Account?' })
    expect(within(dialog).getByText('ann@example.com')).toBeTruthy()
    await user.click(within(dialog).getByRole('button', { name: 'Yes, Delete' }))
    expect(await screen.findByText('Failed to delete account. Please try again or contact support.')).toBeTruthy()
    expect(screen.getByRole('dialog', { name: 'Delete Account?' })).toBeTruthy()
    refuse = false
    await user.click(within(dialog).getByRole('button', { name: 'Yes, Delete' }))
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/login'))
    expect(useAuthStore.getState().isAuthenticated).toBe(false)
    expect(shell.store.has('auth_session')).toBe(false)
  })
})

describe('ticket conversation', () => {
  const ticket = {
    Guid: 't/7',
    TicketNumber: '7',
    Subject: 'Drops',
    Status: { Code: 'New' },
    CreatedOn: '2026-12-01T10:00:00Z',
    Chats: [
      { Message: 'It drops', IsUser: true, CreatedOn: '2026-12-01T10:00:00Z' },
      { Message: 'Which server?', IsUser: false, CreatedOn: '2026-12-01T11:00:00Z' },
    ],
  }

  it('sends a reply, refreshes the list and returns to it', async () => {
    const { requests, user } = await show(<TicketViewScreen />, '/support/view', {}, () => ({ body: envelope({ Data: [] }) }), { ticket })
    expect(screen.getByText('Which server?')).toBeTruthy()
    await user.type(screen.getByPlaceholderText('Type your message...'), '  Oslo  {Enter}')
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/support'))
    expect(requests.map((r) => [r.url, r.body])).toEqual([
      ['/TenantArea/Support/Tickets/t%2F7/Chats', { Message: 'Oslo', IsUser: true }],
      ['/TenantArea/Support/Tickets/Search', { PageIndex: 1, PageSize: 1000 }],
    ])
  })

  it('cancelling asks first', async () => {
    const { requests, user } = await show(<TicketViewScreen />, '/support/view', {}, () => ({ body: envelope({ Data: [] }) }), { ticket })
    await user.click(screen.getByRole('button', { name: 'Cancel Ticket' }))
    await user.click(screen.getByRole('button', { name: 'No, Keep It' }))
    expect(requests).toHaveLength(0)
    await user.click(screen.getByRole('button', { name: 'Cancel Ticket' }))
    await user.click(screen.getByRole('button', { name: 'Yes, Cancel' }))
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/support'))
    expect(requests[0]).toMatchObject({ method: 'PUT', url: '/TenantArea/Support/Tickets/t%2F7/Cancel' })
  })
})

describe('home error toasts', () => {
  it('each new failure text is shown once, the back end failure first', async () => {
    await show(<HomeScreen />, '/home')
    act(() => useConnectStore.setState({ connectionError: 'Connection failed: bad-data' }))
    expect(await screen.findByText('Connection failed: bad-data')).toBeTruthy()
    act(() => useVpnStore.setState({ vpnError: 'handshake did not complete' }))
    await screen.findByText('handshake did not complete')
    act(() => useVpnStore.setState({ vpnStatus: 'disconnected' }))
    expect(screen.getAllByText('Connection failed: bad-data')).toHaveLength(1)
  })
})
