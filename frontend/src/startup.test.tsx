import { screen, waitFor } from '@testing-library/react'
import { describe, expect, it, onTestFinished, vi } from 'vitest'
import { installFakeShell } from './test/fakeShell'
import { makeToken } from './test/tokens'

// A fresh page: the start-up sequence runs once per loaded module.
async function loadPage() {
  vi.resetModules()
  const { renderPage } = await import('./test/renderPage')
  return { ...(await import('./App')), renderPage }
}

describe('start-up', () => {
  // The service does not answer at all (its packets are dropped): nothing that decides what the
  // user sees waits for it.
  it.each([
    ['without a stored session, the sign-in screen', null, 'Continue with Google'],
    ['with a stored session, Home with a quiet sync note', { tokens: { accessToken: makeToken({ Uuid: 'u' }) }, decoded: { Uuid: 'u' } }, 'Connect to'],
  ])('with the service silent: %s at once', async (_, session, shown) => {
    const shell = installFakeShell({ GetCurrentVPNStatus: () => 'connected', DisconnectVPN: () => 'disconnected' })
    if (session) shell.store.set('auth_session', JSON.stringify(session))
    vi.stubGlobal('fetch', vi.fn(() => new Promise<Response>(() => {})))
    const { App, renderPage } = await loadPage()
    renderPage(<App />, '/home')
    expect(await screen.findByText(shown)).toBeTruthy()
    expect(screen.queryByText('Syncing with backend…')).toBeNull()
    if (!session) return
    expect(screen.getByText('Syncing…')).toBeTruthy()
    // A running tunnel can be ended meanwhile.
    const disconnect = await screen.findByRole('button', { name: 'Disconnect VPN' })
    disconnect.click()
    await waitFor(() => expect(shell.callsOf('DisconnectVPN')).toHaveLength(1))
  })

  it('with a stored session synchronises and opens the home screen', async () => {
    const shell = installFakeShell({
      PingHost: () => ({ success: true, average: 12.4 }),
      GetDeviceInfo: () => Promise.reject('no device'),
      GetFullVersion: () => '1.2.3',
    })
    shell.store.set(
      'auth_session',
      JSON.stringify({ tokens: { accessToken: makeToken({ Uuid: 'u' }) }, decoded: { Uuid: 'u' } }),
    )
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const paths: string[] = []
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response(null, { status: 200 })),
    )
    const { App, renderPage } = await loadPage()
    const { default: axios } = await import('axios')
    const { useBeaconStore } = await import('./stores/beaconStore')
    const { useSyncStore } = await import('./stores/syncStore')
    const { envelope } = await import('./test/fakeApi')
    // The API client takes its HTTP adapter from the defaults when start-up creates it.
    const realAdapter = axios.defaults.adapter
    axios.defaults.adapter = async (config) => {
      paths.push(config.url!)
      const data =
        config.url === '/TenantArea/Beacons/Search'
          ? { Data: [{ Id: '1', Code: 'de', City: 'Berlin', VpnProtocols: [{ VpnEndpoints: [{ Host: 'h', Port: 1 }] }] }] }
          : config.url === '/TenantArea/Devices'
            ? [{ Guid: 'd1' }, { Guid: 'd2' }]
            : null
      return { data: envelope(data), status: 200, statusText: '', headers: {}, config }
    }
    onTestFinished(() => {
      axios.defaults.adapter = realAdapter
    })
    renderPage(<App />, '/login')
    expect(await screen.findByText('Connect to')).toBeTruthy()
    await waitFor(() => expect(useSyncStore.getState().isSignedIn).toBe(true))
    expect(useSyncStore.getState().activeDevicesCount).toBe(2)
    expect(useBeaconStore.getState().selectedBeacon).toMatchObject({ Id: '1', ping: 12.4, pingDisplay: '12 ms' })
    expect(JSON.parse(shell.store.get('selectedBeacon')!)).toMatchObject({ Id: '1' })
    expect(shell.store.get('appInstanceSent')).toBe('true')
    // Start-up synchronises once: one server list, one device list, one of each registration.
    for (const path of ['/TenantArea/Beacons/Search', '/TenantArea/Devices', '/PublicArea/AppInstances', '/TenantArea/AppInstances']) {
      expect(paths.filter((p) => p === path)).toHaveLength(1)
    }
  })

  it('a start-up that throws offers to run it again', async () => {
    installFakeShell()
    vi.stubGlobal('fetch', vi.fn(async () => new Response(null, { status: 200 })))
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { App, renderPage } = await loadPage()
    const { useAuthStore } = await import('./stores/authStore')
    const realLoad = useAuthStore.getState().loadSession
    useAuthStore.setState({ loadSession: () => Promise.reject(new Error('store unreachable')) })
    renderPage(<App />)
    const retry = await screen.findByRole('button', { name: 'Retry' })
    expect(screen.getByText('Syncing with backend…')).toBeTruthy()
    useAuthStore.setState({ loadSession: realLoad })
    retry.click()
    expect(await screen.findByText('Continue with Google')).toBeTruthy()
  })
})
