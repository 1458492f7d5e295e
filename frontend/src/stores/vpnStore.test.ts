import { describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fakeShell'

// A fresh page: the store sets up its listeners once per page.
async function freshStore() {
  vi.resetModules()
  return (await import('./vpnStore')).useVpnStore
}

describe('connection store events', () => {
  it('follows the back end: status events mapped, failures kept, the connect date while connected', async () => {
    const shell = installFakeShell({ GetConnectDate: () => '2026-12-15T10:00:00+01:00' })
    const store = await freshStore()
    await store.getState().initEvents()
    await vi.waitFor(() => expect(shell.callsOf('GetCurrentVPNStatus').length).toBeGreaterThan(0))
    const seen: string[] = []
    store.subscribe((state, previous) => state.vpnStatus !== previous.vpnStatus && seen.push(state.vpnStatus))
    shell.emit('VPNStatusDidChange', 'switching')
    shell.emit('VPNDidFail', 'handshake did not complete')
    expect(store.getState().vpnError).toBe('handshake did not complete')
    shell.emit('VPNStatusDidChange', 'connected')
    expect(store.getState().vpnError).toBeNull()
    shell.emit('VPNStatusDidChange', 'error')
    expect(seen).toEqual(['connecting', 'connected', 'error'])
    shell.emit('VPNStatusDidChange', 'connected')
    await store.getState().getConnectDate()
    expect(store.getState().connectDate).toBe('2026-12-15T10:00:00+01:00')
  })

  it('takes the protocol the back end last used and asks its wrapper', async () => {
    const shell = installFakeShell({ GetActiveProtocol: () => 'shadowsocks', GetShadowsocksStatus: () => 'connected' })
    const store = await freshStore()
    await store.getState().initEvents()
    await vi.waitFor(() => expect(store.getState().vpnStatus).toBe('connected'))
    expect(store.getState().selectedProtocol).toBe('shadowsocks')
    expect(shell.callsOf('GetCurrentVPNStatus')).toHaveLength(0)
  })

  it('choosing a protocol stores its catalogue entry and switches wrappers', async () => {
    const shell = installFakeShell({ GetShadowsocksStatus: () => 'connecting' })
    const store = await freshStore()
    await store.getState().initEvents()
    await store.getState().setSelectedProtocol('shadowsocks')
    expect(JSON.parse(shell.store.get('selectedProtocol')!)).toMatchObject({ key: 'shadowsocks', label: 'Shadowsocks' })
    await vi.waitFor(() => expect(store.getState().vpnStatus).toBe('connecting'))
  })

  it('a failed disconnect shows disconnected with the failure', async () => {
    installFakeShell({ DisconnectVPN: () => Promise.reject('tunnel stop timed out') })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const store = await freshStore()
    store.setState({ vpnStatus: 'connected' })
    await store.getState().disconnectVPN()
    expect(store.getState()).toMatchObject({ vpnStatus: 'disconnected', vpnError: 'tunnel stop timed out' })
  })
})

describe('disconnecting after a connection dropped by itself', () => {
  it.each([
    ['without the kill switch engaged, the broken connection is ended', false, () => 'disconnected', 1, null, null],
    ['with it engaged, the dropped connection is ended, which lifts the block', true, () => 'disconnected', 1, null, null],
    [
      'with it engaged and the disconnect failing, the block is still known and the next disconnect tries again',
      true,
      () => Promise.reject('bridge closed'),
      2,
      'wireguard',
      'bridge closed',
    ],
  ])('%s', async (_, engaged, disconnect, calls, keyAfter, error) => {
    const shell = installFakeShell({ DisconnectVPN: disconnect })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const store = await freshStore()
    await store.getState().initEvents()
    shell.emit('VPNStatusDidChange', 'connected')
    shell.emit('VPNStatusDidChange', 'error')
    if (engaged) shell.emit('KillSwitchStateChanged', { engaged: true, reason: 'unexpected_disconnect' })
    expect(store.getState()).toMatchObject({ vpnStatus: 'error', vpnError: null, killSwitchEngaged: engaged })
    await store.getState().disconnectVPN()
    await store.getState().disconnectVPN()
    expect(shell.callsOf('DisconnectVPN')).toHaveLength(calls)
    expect(store.getState()).toMatchObject({ vpnStatus: 'disconnected', vpnError: error })
    expect(store.getState().page.killSwitchKey).toBe(keyAfter)
  })
})
