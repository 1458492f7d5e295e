import { describe, expect, it, vi } from 'vitest'
import type { Beacon } from '../api/types'
import { envelope, setUpApi, type Reply, type RecordedRequest } from '../test/fakeApi'
import { beacon } from '../test/beacons'
import { installFakeShell } from '../test/fakeShell'
import { makeToken } from '../test/tokens'
import { useBeaconStore } from './beaconStore'
import { useConnectStore } from './connectStore'
import { useVpnStore } from './vpnStore'

const SESSION = { tokens: { accessToken: makeToken({ Guid: 'user-1' }) }, decoded: { Guid: 'user-1' } }

const WIREGUARD_GRANT = {
  Guid: 'grant-1',
  VpnEndpoint: { Host: '10.9.0.1', Port: 51820 },
  Cidr: '10.8.0.2/32',
  Dns: '10.8.0.1',
  ServerPublicKey: 'server-public',
  ClientKeys: { PrivateKey: 'client-private', PresharedKey: 'pre-shared' },
  PeerAllowedIps: '0.0.0.0/0',
  Mtu: 1280,
  ProxyConf: null,
  Jc: 4,
  Jmin: 40,
  Jmax: 70,
  S1: 10,
  S2: 20,
  H1: 1,
  H2: 2,
  H3: 3,
  H4: 4,
}
const SHADOWSOCKS_GRANT = { Guid: 'grant-ss', Conf: '{"server":"10.9.0.2","server_port":8388,"password":"pw","method":"chacha20-ietf-poly1305"}' }

interface Setup {
  stored?: Record<string, unknown>
  server?: Beacon | null
  route?: (request: RecordedRequest) => Reply
}

async function setUp({ stored = {}, server = beacon(1), route }: Setup = {}) {
  const shell = installFakeShell({
    InitializeWireGuard: () => 'initialized',
    InitializeShadowsocks: () => 'initialized',
    ConnectVPN: () => 'connected',
    ConnectShadowsocks: () => 'connected',
    DisconnectVPN: () => 'disconnected',
    DisconnectShadowsocks: () => 'disconnected',
  })
  shell.store.set('auth_session', JSON.stringify(SESSION))
  for (const [key, value] of Object.entries(stored)) shell.store.set(key, JSON.stringify(value))
  const requests = await setUpApi(
    route ??
      ((request) => {
        if (request.url.endsWith('/shadowsocks/Connect')) return { body: envelope(SHADOWSOCKS_GRANT) }
        if (request.url.endsWith('/Connect')) return { body: envelope(WIREGUARD_GRANT) }
        return { body: envelope(null) }
      }),
  )
  vi.stubGlobal('fetch', vi.fn(async () => new Response('203.0.113.9\n', { status: 200 })))
  useBeaconStore.setState({ selectedBeacon: server })
  return { shell, requests }
}

const WIREGUARD_MAP = {
  tunnelIdentifier: 'tunnel',
  appGroup: 'group.com.veltrano.vpn',
  clientPrivateKey: 'client-private',
  clientAddress: '10.8.0.2/32',
  serverPublicKey: 'server-public',
  serverAddress: '10.9.0.1',
  serverPort: '51820',
  dnsServers: '10.8.0.1',
  preSharedKey: 'pre-shared',
  allowedIps: '0.0.0.0/0',
  mtu: 1280,
}
const AMNEZIA_SETTINGS = { Jc: 4, Jmin: 40, Jmax: 70, S1: 10, S2: 20, H1: 1, H2: 2, H3: 3, H4: 4 }

describe('connecting', () => {
  it.each([
    [
      'no stored choice connects AmneziaWG, kill switch on without a record',
      {},
      'InitializeWireGuard',
      { ...WIREGUARD_MAP, ...AMNEZIA_SETTINGS, title: 'VeltranoVPN', killSwitch: true, disconnectOnSleep: false },
    ],
    [
      'a stored "automatic" connects WireGuard; the stored settings are used',
      { selectedProtocol: { key: 'automatic' }, killSwitch: { value: false }, disconnectsOnSleep: { value: true } },
      'InitializeWireGuard',
      { ...WIREGUARD_MAP, title: 'VeltranoVPN WireGuard', killSwitch: false, disconnectOnSleep: true },
    ],
    [
      'a stored "shadowsocks" connects Shadowsocks with the port as text',
      { selectedProtocol: { key: 'shadowsocks' } },
      'InitializeShadowsocks',
      {
        protocol: 'shadowsocks',
        tunnelIdentifier: 'veltrano-ss',
        serverAddress: '10.9.0.2',
        serverPort: '8388',
        password: 'pw',
        method: 'chacha20-ietf-poly1305',
        killSwitch: true,
        disconnectOnSleep: false,
      },
    ],
  ])('%s', async (_, stored, method, map) => {
    const { shell, requests } = await setUp({ stored })
    await useConnectStore.getState().toggleVPN()
    expect(shell.callsOf(method)).toEqual([[map]])
    expect(shell.callsOf(method === 'InitializeShadowsocks' ? 'ConnectShadowsocks' : 'ConnectVPN')).toHaveLength(1)
    expect(useConnectStore.getState()).toMatchObject({ isConnecting: false, connectionError: null })
    const connect = requests.find((r) => r.url.endsWith('/Connect'))!
    expect(connect.body).toMatchObject({
      UserGuid: 'user-1',
      DeviceFingerprint: 'device-uuid-1',
      DeviceInfo: 'linux,debian,12',
      BeaconCode: 'c1',
      IncludeIpv6: true,
      SourceIp: '203.0.113.9',
    })
    expect(JSON.parse(shell.store.get('connection_guid')!).items).toEqual(['protocol' in map ? 'grant-ss' : 'grant-1'])
  })

  it('a grant without an identifier still connects and records nothing', async () => {
    const { shell } = await setUp({ route: () => ({ body: envelope({ ...WIREGUARD_GRANT, Guid: undefined }) }) })
    await useConnectStore.getState().toggleVPN()
    expect(shell.callsOf('ConnectVPN')).toHaveLength(1)
    expect(shell.store.has('connection_guid')).toBe(false)
  })

  it('pressing twice while a connect runs starts one connect', async () => {
    const { shell } = await setUp()
    let finish: (value: string) => void = () => {}
    shell.handlers.ConnectVPN = () => new Promise((resolve) => (finish = resolve))
    await useVpnStore.getState().initialize({ tunnelIdentifier: 'tunnel' }, 'wireguard')
    const first = useVpnStore.getState().connectVPN()
    const second = useVpnStore.getState().connectVPN()
    expect(second).toBe(first)
    await vi.waitFor(() => expect(shell.callsOf('ConnectVPN')).toHaveLength(1))
    finish('connected')
    await first
  })

  it.each([
    ['without a server', { server: null }, 'No server selected'],
    ['when the server lacks the protocol', { server: beacon(1, {}, ['wireguard']) }, 'Protocol amnezia not available for this server'],
    ['when the service refuses the grant', { route: () => ({ body: envelope(null, ['NO_CAPACITY']) }) }, 'Connection failed: rejected'],
    ['when the service fails', { route: (r: RecordedRequest) => (r.url.endsWith('/Connect') ? { status: 500 } : { body: envelope(null) }) }, 'Connection failed: bad-data'],
  ])('fails %s, reporting every open grant with the failure as reason', async (_, setup, message) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { shell, requests } = await setUp({ ...setup, stored: { connection_guid: { __boxed: 'array', v: 1, items: ['old-1', 'old-2'] } } })
    await useConnectStore.getState().toggleVPN()
    expect(useConnectStore.getState()).toMatchObject({ isConnecting: false, connectionError: message })
    expect(useVpnStore.getState().vpnStatus).toBe('disconnected')
    const reports = requests.filter((r) => r.url.startsWith('/TenantArea/Beacons/Disconnect/'))
    expect(reports.map((r) => [r.url, r.body])).toEqual([
      ['/TenantArea/Beacons/Disconnect/old-1', { DisconnectReason: message }],
      ['/TenantArea/Beacons/Disconnect/old-2', { DisconnectReason: message }],
    ])
    expect(shell.callsOf('InitializeWireGuard')).toHaveLength(0)
  })
})

describe('disconnect reports', () => {
  // The answers of the service to the reports of g-1 in turn (g-2 is always accepted): what is
  // sent, and what stays for the next time. A report that never got an answer is tried once more.
  it.each([
    ['refused: kept, not tried again', [{ body: envelope(null, ['gone']) }], ['g-1', 'g-2'], ['g-1']],
    ['unanswered twice: kept', [{ status: 503 }, { status: 503 }], ['g-1', 'g-1', 'g-2'], ['g-1']],
    ['unanswered, then accepted: removed', [{ status: 503 }, { body: envelope(null) }], ['g-1', 'g-1', 'g-2'], []],
    // The first report reached the service, its answer did not reach the page.
    ['unanswered, then unknown to the service: removed', [{ status: 503 }, { body: envelope(null, ['GRANT_NOT_FOUND']) }], ['g-1', 'g-1', 'g-2'], []],
  ])('a report of g-1 %s; g-2 is still sent and removed', async (_, answers, sent, kept) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { shell, requests } = await setUp({
      stored: { connection_guid: { __boxed: 'array', v: 1, items: ['g-1', 'g-2'] } },
      route: (request) => (request.url.endsWith('/g-1') ? answers.shift()! : { body: envelope(null) }),
    })
    await useConnectStore.getState().handleDisconnect()
    const reports = requests.filter((r) => r.url.startsWith('/TenantArea/Beacons/Disconnect/'))
    expect(reports.map((r) => r.url.split('/').pop())).toEqual(sent)
    expect(JSON.parse(shell.store.get('connection_guid')!).items).toEqual(kept)
  })

  it('disconnecting from a connection stops the tunnel and reports the grant', async () => {
    const { shell, requests } = await setUp({ stored: { connection_guid: { __boxed: 'array', v: 1, items: ['g-9'] } } })
    useVpnStore.setState({ vpnStatus: 'connected' })
    await useConnectStore.getState().toggleVPN()
    expect(shell.callsOf('DisconnectVPN')).toHaveLength(1)
    expect(requests.map((r) => [r.url, r.body])).toEqual([['/TenantArea/Beacons/Disconnect/g-9', { DisconnectReason: null }]])
    expect(useVpnStore.getState().vpnStatus).toBe('disconnected')
  })
})

describe('pressing connect after a connection dropped by itself', () => {
  // Each grant has its own identifier; the order of the back-end calls and service requests is
  // recorded together.
  async function droppedConnection(stored: Record<string, unknown>, killSwitchEngaged: boolean) {
    const order: string[] = []
    let grants = 0
    const { shell } = await setUp({
      stored,
      route: (request) => {
        if (request.url.startsWith('/TenantArea/Beacons/Disconnect/')) {
          order.push(`report ${request.url.split('/').pop()}`)
          return { body: envelope(null) }
        }
        if (!request.url.endsWith('/Connect')) return { body: envelope(null) }
        order.push('grant')
        grants += 1
        const grant = request.url.endsWith('/shadowsocks/Connect') ? SHADOWSOCKS_GRANT : WIREGUARD_GRANT
        return { body: envelope({ ...grant, Guid: `grant-${grants}` }) }
      },
    })
    for (const method of ['InitializeWireGuard', 'ConnectVPN', 'DisconnectVPN', 'InitializeShadowsocks', 'ConnectShadowsocks', 'DisconnectShadowsocks']) {
      const answer = shell.handlers[method]
      shell.handlers[method] = (...args) => {
        order.push(method)
        return answer(...args)
      }
    }
    await useVpnStore.getState().initEvents()
    await useConnectStore.getState().toggleVPN()
    shell.emit('VPNStatusDidChange', 'connected')
    shell.emit('VPNStatusDidChange', 'error')
    if (killSwitchEngaged) shell.emit('KillSwitchStateChanged', { engaged: true, reason: 'unexpected_disconnect' })
    expect(useVpnStore.getState()).toMatchObject({ vpnStatus: 'error', killSwitchEngaged })
    order.length = 0
    return { shell, order }
  }

  const WIREGUARD = { selectedProtocol: { key: 'wireguard' } }
  const SHADOWSOCKS = { selectedProtocol: { key: 'shadowsocks' } }

  it.each([
    [
      'without the kill switch engaged, first ends and reports the broken connection',
      WIREGUARD,
      false,
      null,
      ['DisconnectVPN', 'report grant-1', 'grant', 'InitializeWireGuard', 'ConnectVPN'],
    ],
    [
      'with it engaged, first ends and reports the dropped connection, which lifts the block',
      WIREGUARD,
      true,
      null,
      ['DisconnectVPN', 'report grant-1', 'grant', 'InitializeWireGuard', 'ConnectVPN'],
    ],
    [
      'with it engaged by a Shadowsocks connection, ends that one',
      SHADOWSOCKS,
      true,
      null,
      ['DisconnectShadowsocks', 'report grant-1', 'grant', 'InitializeShadowsocks', 'ConnectShadowsocks'],
    ],
    [
      'with it engaged, another protocol cannot be chosen: the dropped connection is ended through its own wrapper',
      WIREGUARD,
      true,
      'shadowsocks',
      ['DisconnectVPN', 'report grant-1', 'grant', 'InitializeWireGuard', 'ConnectVPN'],
    ],
  ])('%s', async (_, stored, engaged, chosenSince, expected) => {
    const { order } = await droppedConnection(stored, engaged)
    if (chosenSince) await useVpnStore.getState().setSelectedProtocol(chosenSince)
    await useConnectStore.getState().toggleVPN()
    expect(order).toEqual(expected)
    expect(useConnectStore.getState()).toMatchObject({ isConnecting: false, connectionError: null })
    expect(useVpnStore.getState().page.killSwitchKey).toBeNull()
  })

  it('once the block is lifted, later presses disconnect and connect as usual', async () => {
    const { shell, order } = await droppedConnection(WIREGUARD, true)
    await useConnectStore.getState().toggleVPN()
    shell.emit('VPNStatusDidChange', 'connected')
    await useConnectStore.getState().toggleVPN()
    await useConnectStore.getState().toggleVPN()
    expect(order).toEqual([
      ...['DisconnectVPN', 'report grant-1', 'grant', 'InitializeWireGuard', 'ConnectVPN'],
      ...['DisconnectVPN', 'report grant-2'],
      ...['grant', 'InitializeWireGuard', 'ConnectVPN'],
    ])
  })
})

describe('while a connect runs', () => {
  it('a status query the back end answers "disconnected" does not undo "connecting"', async () => {
    const { shell } = await setUp({ stored: { selectedBeacon: beacon(1), selectedProtocol: { key: 'wireguard' } } })
    let initialized: () => void = () => {}
    shell.handlers.InitializeWireGuard = () => new Promise((resolve) => (initialized = () => resolve('initialized')))
    await useVpnStore.getState().initEvents()
    await useBeaconStore.getState().loadSelectedBeacon()
    const pressed = useConnectStore.getState().toggleVPN()
    await vi.waitFor(() => expect(shell.callsOf('InitializeWireGuard')).toHaveLength(1))
    // As the connect button does when Home opens again.
    await useVpnStore.getState().getCurrentVPNStatus()
    expect(useVpnStore.getState().vpnStatus).toBe('connecting')
    initialized()
    await pressed
    shell.emit('VPNStatusDidChange', 'connected')
    expect(useVpnStore.getState().vpnStatus).toBe('connected')
  })
})

describe('a connection that breaks', () => {
  // The kill-switch setting the connection was made with, and what happens when it breaks.
  it.each([
    ['without the kill switch: ended at once, and the user told', false, 1, 'disconnected', 'The VPN connection was lost and has been ended: your traffic now goes out directly. Connect again to protect it.'],
    ['with the kill switch: held for the user to decide', true, 0, 'error', null],
  ])('%s', async (_, killSwitch, disconnects, status, told) => {
    const { shell } = await setUp({ stored: { selectedBeacon: beacon(1), selectedProtocol: { key: 'wireguard' }, killSwitch: { value: killSwitch } } })
    await useVpnStore.getState().initEvents()
    await useBeaconStore.getState().loadSelectedBeacon()
    await useConnectStore.getState().toggleVPN()
    shell.emit('VPNStatusDidChange', 'connected')
    shell.emit('VPNStatusDidChange', 'error')
    await vi.waitFor(() => expect(useVpnStore.getState().vpnStatus).toBe(status))
    await vi.waitFor(() => expect(useConnectStore.getState().connectionError).toBe(told))
    expect(shell.callsOf('DisconnectVPN')).toHaveLength(disconnects)
  })
})
