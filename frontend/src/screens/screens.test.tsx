import { act, cleanup, screen, waitFor, within } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { Route, Routes, useLocation } from 'react-router-dom'
import { describe, expect, it, vi } from 'vitest'
import { envelope, setUpApi, withEmptyLists, type Route as ApiRoute } from '../test/fakeApi'
import { beacon } from '../test/beacons'
import { installFakeShell } from '../test/fakeShell'
import { renderPage } from '../test/renderPage'
import { DevicesScreen } from './DevicesScreen'
import { HomeScreen } from './HomeScreen'
import { LogsScreen } from './LogsScreen'
import { ServersScreen } from './ServersScreen'
import { SettingsScreen } from './SettingsScreen'
import { ProfileScreen } from './ProfileScreen'
import { NewTicketScreen, SupportScreen, TicketViewScreen } from './support'

function Where() {
  return <output data-testid="where">{useLocation().pathname}</output>
}

async function show(
  path: string,
  handlers: Record<string, (...args: unknown[]) => unknown> = {},
  route: ApiRoute = withEmptyLists(() => ({ body: envelope(null) })),
  shell = installFakeShell(handlers),
) {
  const requests = await setUpApi(route)
  renderPage(
    <>
      <Routes>
        <Route path="/home" element={<HomeScreen />} />
        <Route path="/settings" element={<SettingsScreen />} />
        <Route path="/servers" element={<ServersScreen />} />
        <Route path="/profile" element={<ProfileScreen />} />
        <Route path="/logs" element={<LogsScreen />} />
        <Route path="/devices" element={<DevicesScreen />} />
        <Route path="/support" element={<SupportScreen />} />
        <Route path="/support/view" element={<TicketViewScreen />} />
        <Route path="/support/add" element={<NewTicketScreen />} />
      </Routes>
      <Where />
    </>,
    path,
  )
  return { shell, requests, user: userEvent.setup() }
}

describe('settings', () => {
  // The switches show what a connection would use, and viewing them writes nothing.
  it.each([
    ['no records: the kill switch on, sleep off', {}, { 'Kill Switch': 'true', 'Disconnect on Sleep': 'false', 'Launch at Startup': 'false' }],
    ['records win', { killSwitch: '{"value":false}', disconnectsOnSleep: '{"value":true}' }, { 'Kill Switch': 'false', 'Disconnect on Sleep': 'true', 'Launch at Startup': 'false' }],
    ['a record that is not a boolean counts as none', { killSwitch: '{"value":"no"}' }, { 'Kill Switch': 'true', 'Disconnect on Sleep': 'false', 'Launch at Startup': 'false' }],
  ])('%s', async (_, stored, shown) => {
    const handlers = { GetStartup: () => false, SetStartup: () => null }
    const shell = installFakeShell(handlers)
    for (const [key, value] of Object.entries(stored)) shell.store.set(key, value)
    const { user } = await show('/settings', handlers, undefined, shell)
    const before = Object.fromEntries(shell.store)
    for (const [label, checked] of Object.entries(shown)) {
      await waitFor(() => expect(screen.getByRole('switch', { name: label })).toHaveProperty('disabled', false))
      expect(screen.getByRole('switch', { name: label }).getAttribute('aria-checked')).toBe(checked)
    }
    expect(Object.fromEntries(shell.store)).toEqual(before)
    expect(shell.callsOf('SetStartup')).toEqual([])
    await user.click(screen.getByRole('switch', { name: 'Kill Switch' }))
    expect(shell.store.get('killSwitch')).toBe(JSON.stringify({ value: shown['Kill Switch'] !== 'true' }))
  })

  it('a switch cannot be pressed before its value is loaded', async () => {
    let answer: (value: unknown) => void = () => {}
    const { user } = await show('/settings', { GetStartup: () => new Promise((resolve) => (answer = resolve)), SetStartup: () => null })
    const launch = screen.getByRole('switch', { name: 'Launch at Startup' })
    expect(launch).toHaveProperty('disabled', true)
    await user.click(launch)
    act(() => answer(true))
    await waitFor(() => expect(launch.getAttribute('aria-checked')).toBe('true'))
  })

  it('"View logs" opens the logs', async () => {
    const { user } = await show('/settings', { GetStartup: () => true })
    await user.click(screen.getByRole('button', { name: /View logs/ }))
    expect(screen.getByTestId('where').textContent).toBe('/logs')
  })

  it('choosing a protocol while disconnected goes home with its label on the pill, no dialog', async () => {
    const { shell, user } = await show('/settings', { GetStartup: () => true })
    await user.click(screen.getByRole('tab', { name: 'Advanced' }))
    await user.click(screen.getByRole('button', { name: /Automatic/ }))
    expect(within(screen.getByRole('listbox')).getByRole('button', { name: /OpenVPN/ })).toHaveProperty('disabled', true)
    await user.click(within(screen.getByRole('listbox')).getByRole('button', { name: /Shadowsocks/ }))
    expect(screen.getByTestId('where').textContent).toBe('/home')
    expect(await screen.findByRole('button', { name: 'Shadowsocks' })).toBeTruthy()
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(JSON.parse(shell.store.get('selectedProtocol')!).key).toBe('shadowsocks')
  })
})

describe('logs', () => {
  it('shows the log, filters it, and deletes it without asking', async () => {
    const { shell, user } = await show('/logs', { GetLogs: () => 'info one\nERROR two\nwarn three', DeleteLogs: () => 'logs_deleted' })
    // The log area is there before the log has been read: wait for its text.
    await waitFor(() => expect(screen.getByTestId('log-text').textContent).toBe('info one\nERROR two\nwarn three'))
    await user.click(screen.getAllByRole('button', { name: 'Filter logs' })[0])
    await user.type(screen.getByPlaceholderText('Filter logs...'), 'err')
    expect(screen.getByTestId('log-text').textContent).toBe('ERROR two')
    await user.click(screen.getByRole('button', { name: 'Clear' }))
    await user.click(screen.getByRole('button', { name: 'Delete logs' }))
    await waitFor(() => expect(screen.getByTestId('log-text').textContent).toBe('Logs cleared'))
    expect(shell.callsOf('DeleteLogs')).toHaveLength(1)
  })
})

describe('active devices', () => {
  const devices = [
    { Guid: 'd1', DeviceName: 'Desk', DeviceType: 'Desktop', OS: 'Debian', IsCurrentDevice: true, LastConnectedDate: '2026-12-14T09:05:00Z' },
    { Guid: 'd2', DeviceModel: 'Pixel', DeviceType: 'Mobile phone', OS: 'Android', IsCurrentDevice: false },
  ]

  it('the current device has no remove button; another is removed after confirmation', async () => {
    const { requests, user } = await show('/devices', {}, (request) =>
      request.method === 'GET' ? { body: envelope(devices) } : { body: envelope(null) },
    )
    const cards = await screen.findAllByTestId('device-card')
    expect(within(cards[0]).getByText('THIS DEVICE')).toBeTruthy()
    expect(within(cards[0]).queryByRole('button', { name: 'Remove device' })).toBeNull()
    expect(screen.getByText('2/5 devices connected')).toBeTruthy()
    await user.click(within(cards[1]).getByRole('button', { name: 'Remove device' }))
    expect(screen.getByText('"Pixel"')).toBeTruthy()
    await user.click(screen.getByRole('button', { name: 'Remove' }))
    expect(await screen.findByRole('dialog', { name: 'Device Removed' })).toBeTruthy()
    expect(requests.filter((r) => r.method === 'DELETE').map((r) => r.url)).toEqual(['/TenantArea/Devices/d2'])
    expect(screen.getAllByTestId('device-card')).toHaveLength(1)
  })
})

describe('support', () => {
  const closed = { Guid: 't1', TicketNumber: '41', Subject: 'Old', Status: { Code: 'Closed' }, CreatedOn: '2026-11-02T10:00:00Z', Chats: [] }

  it('filtering by Cancelled with none shows the empty state; a closed ticket has no reply field or cancel', async () => {
    const { user } = await show('/support', {}, () => ({ body: envelope({ Data: [closed] }) }))
    const ticket = await screen.findByTestId('ticket')
    expect(ticket.textContent).toContain('Created: Nov 2, 2026')
    await user.click(screen.getByRole('button', { name: 'Cancelled' }))
    expect(screen.getByText('No tickets found')).toBeTruthy()
    await user.click(screen.getByRole('button', { name: 'All' }))
    await user.click(screen.getByTestId('ticket'))
    expect(screen.getByText('Ticket #41')).toBeTruthy()
    expect(screen.queryByPlaceholderText('Type your message...')).toBeNull()
    expect(screen.queryByRole('button', { name: 'Cancel Ticket' })).toBeNull()
  })

  it('opening a conversation without a ticket lands on the list', async () => {
    await show('/support/view')
    await act(async () => {})
    expect(screen.getByTestId('where').textContent).toBe('/support')
  })
})

describe('home', () => {
  it('shows the fastest server when none is selected, and selects it', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    const { shell } = await show('/home')
    const { useBeaconStore } = await import('../stores/beaconStore')
    act(() => useBeaconStore.setState({ fastestBeacon: { Id: '9', Code: 'c9', City: 'Oslo', Description: 'Norway', Flag: '', IsFreemium: false, VpnProtocols: [] } }))
    expect(await screen.findByText('Oslo')).toBeTruthy()
    await waitFor(() => expect(JSON.parse(shell.store.get('selectedBeacon')!).Id).toBe('9'))
    expect(screen.getByRole('button', { name: 'Connect VPN' })).toBeTruthy()
    expect(screen.getByText('Disconnected')).toBeTruthy()
  })
})

describe('connection lost', () => {
  const ENGAGED = { engaged: true, reason: 'unexpected_disconnect' }
  const FREE = { engaged: false, reason: '' }
  const statusLine = () => screen.getByText(/^Status:/)

  // What the back end answers when Home opens (also after a reload or a restart), and what Home shows.
  it.each([
    ['a broken tunnel behind the block', 'error', ENGAGED, 'Connection lost', 'Disconnect and unblock'],
    ['a block left by an earlier run', 'disconnected', { engaged: true, reason: 'left_from_previous_run' }, 'Disconnected', 'Disconnect and unblock'],
    ['a broken tunnel without the kill switch', 'error', FREE, 'Connection lost', 'Disconnect'],
    ['nothing held', 'disconnected', FREE, 'Disconnected', null],
  ])('%s', async (_, status, killSwitch, shownStatus, way) => {
    await show('/home', { GetCurrentVPNStatus: () => status, GetKillSwitchState: () => killSwitch })
    await waitFor(() => expect(statusLine().textContent).toBe(`Status: ${shownStatus}`))
    await act(async () => {})
    if (way === null) {
      expect(screen.queryByRole('heading', { name: 'Connection lost' })).toBeNull()
      return
    }
    expect(await screen.findByRole('heading', { name: 'Connection lost' })).toBeTruthy()
    expect(screen.getByRole('button', { name: way })).toBeTruthy()
    expect(screen.getByRole('button', { name: 'Reconnect' })).toBeTruthy()
  })

  it('"Disconnect and unblock" ends the dropped connection and the state goes with the block', async () => {
    let engaged = false
    const { shell, user } = await show('/home', {
      GetKillSwitchState: () => ({ engaged, reason: engaged ? 'unexpected_disconnect' : '' }),
      DisconnectVPN: () => {
        engaged = false
        shell.emit('KillSwitchStateChanged', FREE)
        shell.emit('VPNStatusDidChange', 'disconnected')
        return 'disconnected'
      },
    })
    await waitFor(() => expect(statusLine().textContent).toBe('Status: Disconnected'))
    act(() => {
      shell.emit('VPNStatusDidChange', 'connected')
      shell.emit('VPNStatusDidChange', 'error')
      engaged = true
      shell.emit('KillSwitchStateChanged', ENGAGED)
    })
    expect(statusLine().textContent).toBe('Status: Connection lost')
    await user.click(screen.getByRole('button', { name: 'Disconnect and unblock' }))
    await waitFor(() => expect(screen.queryByRole('heading', { name: 'Connection lost' })).toBeNull())
    expect(shell.callsOf('DisconnectVPN')).toHaveLength(1)
    expect(statusLine().textContent).toBe('Status: Disconnected')
  })
})

describe('home failure toasts', () => {
  // Each step sets a failure (or none) and opens Home afresh (`reopen`) or not; the numbers are
  // the error toasts seen after each step.
  it.each([
    ['a failure is shown once, not again on a return to Home', [['No server selected', false], [null, true]], [1, 0]],
    ['the same failure twice is shown twice', [['Connection failed: bad-data', false], ['Connection failed: bad-data', false]], [1, 2]],
  ] as const)('%s', async (_, steps, seen) => {
    await show('/home')
    const { useConnectStore } = await import('../stores/connectStore')
    const counts: number[] = []
    for (const [failure, reopen] of steps) {
      if (reopen) {
        cleanup()
        await show('/home')
      }
      if (failure) act(() => useConnectStore.setState({ connectionError: failure }))
      await act(async () => {})
      counts.push(screen.queryAllByRole('alert').length)
    }
    expect(counts).toEqual(seen)
  })
})

describe('new ticket', () => {
  it.each([
    ['without logs: the description alone', false, 'It drops every hour.'],
    ['with "Attach logs": the log under the description', true, 'It drops every hour.\n\n--- App logs (last 2 lines) ---\ninfo up\nERROR down'],
  ])('%s', async (_, attach, message) => {
    const { requests, user } = await show('/support/add', { GetLogs: () => 'info up\nERROR down\n' }, () => ({ body: envelope({ Guid: 't9' }) }))
    await user.type(screen.getByLabelText(/Subject/), 'Drops')
    await user.type(screen.getByLabelText(/Description/), 'It drops every hour.')
    if (attach) await user.click(screen.getByRole('checkbox', { name: /Attach logs/ }))
    await user.click(screen.getByRole('button', { name: 'Create Ticket' }))
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/support'))
    expect(requests.find((r) => r.url === '/TenantArea/Support/Tickets')?.body).toMatchObject({ Message: message, Subject: 'Drops' })
  })
})

describe('servers', () => {
  // A list screen, what the service answers, and what the screen shows.
  const FAILED = () => ({ status: 503, body: {} })
  it.each([
    ['servers: a failed download is a failure with Retry', '/servers', FAILED, 'The server list could not be loaded', true],
    ['servers: an empty list is an empty list', '/servers', () => ({ body: envelope({ Data: [] }) }), 'No servers found', false],
    ['devices: a failed download is a failure with Retry', '/devices', FAILED, 'The device list could not be loaded', true],
    ['devices: an empty list is an empty list', '/devices', () => ({ body: envelope([]) }), 'No active devices', false],
    ['tickets: a failed download is a failure with Retry', '/support', FAILED, 'The tickets could not be loaded', true],
    ['tickets: an empty list is an empty list', '/support', () => ({ body: envelope({ Data: [] }) }), 'No tickets found', false],
  ])('%s', async (_, path, route, shown, retry) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    await show(path, {}, route as ApiRoute)
    expect(await screen.findByText(shown)).toBeTruthy()
    expect(screen.queryByRole('button', { name: 'Retry' }) !== null).toBe(retry)
  })

  it('the star says whether the server is a favourite', async () => {
    const { user } = await show('/servers', { PingHost: () => ({ success: true, average: 5 }) }, () => ({ body: envelope({ Data: [beacon(1)] }) }))
    const star = await screen.findByRole('button', { name: 'Toggle favorite' })
    expect(star.getAttribute('aria-pressed')).toBe('false')
    await user.click(star)
    await waitFor(() => expect(star.getAttribute('aria-pressed')).toBe('true'))
  })
})

describe('protocol menu', () => {
  it('arrow keys move over the entries that can be chosen, Escape closes it', async () => {
    const { user } = await show('/settings', { GetStartup: () => true }, undefined)
    await user.click(screen.getByRole('tab', { name: 'Advanced' }))
    await user.click(screen.getByRole('button', { name: /Automatic/ }))
    const names: string[] = []
    for (const key of ['{ArrowDown}', '{ArrowDown}', '{ArrowUp}', '{ArrowUp}']) {
      await user.keyboard(key)
      names.push(['Automatic', 'WireGuard', 'Veltrano Porotocal', 'Shadowsocks', 'OpenVPN', 'IKEv2'].find((name) => document.activeElement?.textContent?.includes(name)) ?? '')
    }
    // The entries coming soon are passed over: up from the first is the last that can be chosen.
    expect(names).toEqual(['Automatic', 'WireGuard', 'Automatic', 'Shadowsocks'])
    await user.keyboard('{Escape}')
    expect(screen.queryByRole('listbox')).toBeNull()
    expect(document.activeElement?.getAttribute('aria-haspopup')).toBe('listbox')
  })

  // The connection's state, and whether the protocol can be chosen.
  it.each([
    ['disconnected', 'disconnected', false, false],
    ['connected (a dialog offers to disconnect first)', 'connected', false, false],
    ['connecting', 'connecting', false, true],
    ['broken', 'error', false, true],
    ['blocked', 'disconnected', true, true],
  ] as const)('%s', async (_, status, engaged, locked) => {
    await show('/settings', { GetStartup: () => true, GetCurrentVPNStatus: () => status, GetKillSwitchState: () => ({ engaged, reason: '' }) })
    const { useVpnStore } = await import('../stores/vpnStore')
    await act(async () => {
      await useVpnStore.getState().initEvents()
      useVpnStore.setState({ vpnStatus: status, killSwitchEngaged: engaged })
    })
    await userEvent.setup().click(screen.getByRole('tab', { name: 'Advanced' }))
    expect(document.querySelector('button[aria-haspopup="listbox"]')).toHaveProperty('disabled', locked)
    expect(useVpnStore.getState().canChangeProtocol()).toBe(status === 'disconnected' && !engaged)
  })
})

describe('settings while connected', () => {
  it('a changed switch applies at the next connection, with an offer to reconnect', async () => {
    const { user } = await show('/settings', { GetStartup: () => true })
    const { useVpnStore } = await import('../stores/vpnStore')
    await waitFor(() => expect(screen.getByRole('switch', { name: 'Kill Switch' })).toHaveProperty('disabled', false))
    act(() => useVpnStore.setState({ vpnStatus: 'connected' }))
    await user.click(screen.getByRole('switch', { name: 'Kill Switch' }))
    expect(await screen.findByRole('dialog', { name: 'Applies at the next connection' })).toBeTruthy()
    expect(screen.getByRole('button', { name: 'Reconnect now' })).toBeTruthy()
  })
})

describe('logging out', () => {
  it.each([
    ['while connected, the connection is ended first', 'connected', false, 1],
    ['while blocked, the block is lifted first', 'disconnected', true, 1],
    ['with nothing held, nothing to end', 'disconnected', false, 0],
  ] as const)('%s', async (_, status, engaged, disconnects) => {
    const { shell, user } = await show('/profile', {
      GetCurrentVPNStatus: () => status,
      GetKillSwitchState: () => ({ engaged, reason: engaged ? 'left_from_previous_run' : '' }),
      DisconnectVPN: () => 'disconnected',
      ClearOAuthResult: () => null,
    })
    const { useVpnStore } = await import('../stores/vpnStore')
    await act(async () => {
      await useVpnStore.getState().initEvents()
      useVpnStore.setState({ vpnStatus: status })
    })
    await user.click(screen.getByRole('button', { name: 'Logout' }))
    expect(shell.callsOf('DisconnectVPN')).toHaveLength(0)
    await user.click(screen.getByRole('button', { name: 'Log out' }))
    await waitFor(() => expect(shell.store.has('auth_session')).toBe(false))
    expect(shell.callsOf('DisconnectVPN')).toHaveLength(disconnects)
  })
})

describe('home while connected', () => {
  // The server connected to, the one selected since, and what Home shows.
  it.each([
    ['the selection is the connection', beacon(1), beacon(1), null, '10.0.0.1'],
    ['another server selected since', beacon(1), beacon(2), 'Connected to City 1. The selected server is used at the next connection.', '10.0.0.1'],
  ])('%s', async (_, connectedTo, selected, note, address) => {
    await show('/home', { GetCurrentVPNStatus: () => 'connected' })
    const { useConnectStore } = await import('../stores/connectStore')
    const { useBeaconStore } = await import('../stores/beaconStore')
    act(() => {
      useConnectStore.setState({ connectedServer: connectedTo })
      useBeaconStore.setState({ selectedBeacon: selected })
    })
    await screen.findByText('Your IP')
    expect(screen.getByText('Your IP').nextElementSibling?.textContent).toBe(address)
    expect(screen.queryByTestId('connected-server')?.textContent ?? null).toBe(note)
  })
})
