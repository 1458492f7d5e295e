import { describe, expect, it, vi } from 'vitest'
import { envelope, settle, setUpApi, type Reply } from '../test/fakeApi'
import { installFakeShell } from '../test/fakeShell'
import { makeToken } from '../test/tokens'
import { getApi } from './initializer'

const SESSION = {
  tokens: { accessToken: 'access-1' },
  decoded: { Guid: 'user-guid', Email: 'a@b.io', Uuid: 'user-uuid' },
}

function signedIn() {
  const shell = installFakeShell()
  shell.store.set('auth_session', JSON.stringify(SESSION))
  return shell
}

const connectRequest = (code: string) => ({
  UserGuid: 'user-guid',
  DeviceFingerprint: 'dev',
  DeviceInfo: 'linux,linux,12',
  BeaconCode: 'de-fra',
  VpnProtocolType: { Code: code, Name: code },
  IncludeIpv6: true as const,
  SourceIp: '0.0.0.0',
})

describe('outcome records', () => {
  it.each<[string, Reply, object]>([
    ['200 with empty ErrorMessages', { body: envelope(null) }, { kind: 'ok' }],
    ['200 without ErrorMessages', { body: { Data: null } }, { kind: 'ok' }],
    ['200 with ErrorMessages', { body: envelope(null, ['A', 'B']) }, { kind: 'rejected', errorCodes: ['A', 'B'] }],
    ['401', { status: 401, body: envelope(null) }, { kind: 'bad-data', reason: 'status', status: 401 }],
    ['403', { status: 403, body: envelope(null, ['A']) }, { kind: 'bad-data', reason: 'status', status: 403 }],
    ['404', { status: 404, body: envelope(null) }, { kind: 'bad-data', reason: 'status', status: 404 }],
    ['500', { status: 500, body: 'Internal error' }, { kind: 'bad-data', reason: 'status', status: 500 }],
    ['a body that is not JSON', { body: '<html>oops</html>' }, { kind: 'bad-data', reason: 'unreadable' }],
    ['a time-out', { failure: 'timeout' }, { kind: 'bad-data', reason: 'unreachable' }],
    ['a network failure', { failure: 'network' }, { kind: 'bad-data', reason: 'unreachable' }],
  ])('%s', async (_, reply, expected) => {
    installFakeShell()
    await setUpApi(() => reply)
    expect(await getApi().DisconnectEvent('g1', 'user')).toEqual(expected)
  })

  it('reports a refusal once, with the messages joined and the Uuid claim', async () => {
    signedIn()
    const requests = await setUpApi((request) =>
      request.url === '/TenantArea/Activities/Error' ? { body: envelope(null) } : { body: envelope(null, ['A', 'B']) },
    )
    expect(await getApi().GetActiveDevices()).toEqual({ kind: 'rejected', errorCodes: ['A', 'B'] })
    await settle()
    const reports = requests.filter((r) => r.url === '/TenantArea/Activities/Error')
    expect(reports).toEqual([
      { method: 'POST', url: '/TenantArea/Activities/Error', body: { Uuid: 'user-uuid', Description: 'A, B' }, authorization: 'Bearer access-1' },
    ])
  })

  it.each([
    ['a 401', { status: 401, body: envelope(null, ['A']) }, 'PostPublicAppInstance', 0],
    ['the tenant app-instance registration', { body: envelope(null, ['A']) }, 'PostTenantAppInstance', 0],
    ['the public app-instance registration', { body: envelope(null, ['A']) }, 'PostPublicAppInstance', 1],
  ] as const)('error reports for %s: %i', async (_, reply, method, reports) => {
    signedIn()
    const requests = await setUpApi((request) =>
      request.url === '/TenantArea/Activities/Error' ? { body: envelope(null) } : reply,
    )
    const instance = {
      deviceToken: null,
      platform: 'google',
      os: 'linux',
      osVersion: '12',
      deviceModel: 'PC',
      uuid: 'u',
      AppVersion: '1.0.0',
      email: null,
    } as const
    await getApi()[method](instance)
    await settle()
    expect(requests.filter((r) => r.url === '/TenantArea/Activities/Error')).toHaveLength(reports)
  })

  it('a refused error report triggers no further report', async () => {
    signedIn()
    const requests = await setUpApi(() => ({ body: envelope(null, ['quota']) }))
    await getApi().GetActiveDevices()
    for (let i = 0; i < 5; i++) await settle()
    expect(requests.map((r) => r.url)).toEqual(['/TenantArea/Devices', '/TenantArea/Activities/Error'])
  })

  it('sends no report and no bearer token without a stored session', async () => {
    installFakeShell()
    const requests = await setUpApi(() => ({ body: envelope(null, ['A']) }))
    await getApi().verifyOTP('a@b.io')
    await settle()
    expect(requests).toEqual([
      {
        method: 'POST',
        url: '/PublicArea/Auth/Otp/Generate',
        body: { Identifier: 'a@b.io', Otp: null, Secret: null },
        authorization: undefined,
      },
    ])
  })
})

describe('endpoints', () => {
  it('signs in with a code and builds the login results', async () => {
    signedIn()
    const requests = await setUpApi(() => ({
      body: envelope({ AccessToken: 'at', RefreshToken: 'rt', Channel: 'email', IsLoginInProgress: false }),
    }))
    expect(await getApi().OTPLogin('a@b.io', '123456')).toEqual({
      kind: 'ok',
      results: {
        accessToken: 'at',
        refreshToken: 'rt',
        channel: 'email',
        isLoginInProgress: false,
        errorMessages: [],
        hasErrors: false,
        hasInfos: false,
        hasWarnings: false,
        infoMessages: [],
        warningMessages: [],
      },
    })
    expect(requests[0]).toMatchObject({
      method: 'POST',
      url: '/PublicArea/Auth/Otp/Login',
      body: { Identifier: 'a@b.io', Otp: '123456', Secret: null },
      authorization: 'Bearer access-1',
    })
  })

  it('a login response without an access token is bad data', async () => {
    installFakeShell()
    await setUpApi(() => ({ body: envelope({ RefreshToken: 'rt' }) }))
    expect(await getApi().OTPLogin('a@b.io', '123456')).toEqual({ kind: 'bad-data', reason: 'unreadable' })
  })

  it('sends the provider record with capitalised top-level names', async () => {
    installFakeShell()
    const requests = await setUpApi(() => ({ body: envelope({ AccessToken: 'at' }) }))
    await getApi().LoginAuth2({ idToken: 'id', email: 'e', SubId: null, name: 'n', avatar: 'p', channel: 'google', os: 'windows' })
    expect(requests[0].url).toBe('/PublicArea/Auth/Mobile/Login')
    expect(requests[0].body).toEqual({ IdToken: 'id', Email: 'e', SubId: null, Name: 'n', Avatar: 'p', Channel: 'google', Os: 'windows' })
  })

  it('reads the server page, defaulting IsFreemium to false', async () => {
    installFakeShell()
    const requests = await setUpApi(() => ({
      body: envelope({ Data: [{ Id: '1', Code: 'de' }, { Id: '2', Code: 'nl', IsFreemium: true }] }),
    }))
    const outcome = await getApi().GetBeacon()
    expect(requests[0].body).toEqual({ PageIndex: 1, PageSize: 1000 })
    expect(outcome).toEqual({
      kind: 'ok',
      results: [
        { Id: '1', Code: 'de', IsFreemium: false },
        { Id: '2', Code: 'nl', IsFreemium: true },
      ],
    })
  })

  it.each<[string, unknown, object]>([
    ['an empty page', { Data: [] }, { kind: 'ok', results: [] }],
    ['a page without its list', {}, { kind: 'bad-data', reason: 'unreadable' }],
    ['no page', null, { kind: 'bad-data', reason: 'unreadable' }],
  ])('a server search with %s', async (_, data, expected) => {
    installFakeShell()
    await setUpApi(() => ({ body: envelope(data) }))
    expect(await getApi().GetBeacon()).toEqual(expected)
  })

  it('turns an AmneziaWG grant into the VPN configuration', async () => {
    installFakeShell()
    const requests = await setUpApi(() => ({
      body: envelope({
        Guid: 'grant-1',
        VpnEndpoint: { Host: '10.0.0.1', Port: 51820 },
        Cidr: '10.8.0.2/32',
        Dns: '10.8.0.1',
        ServerPublicKey: 'spk',
        ClientKeys: { PrivateKey: 'cpk', PresharedKey: 'psk' },
        PeerAllowedIps: '0.0.0.0/0',
        Mtu: 1280,
        ProxyConf: '{"a":1}',
        Jc: 4, Jmin: 40, Jmax: 70, S1: 10, S2: 20, H1: 1, H2: 2, H3: 3, H4: 4,
      }),
    }))
    const outcome = await getApi().Connect(connectRequest('amnezia'))
    expect(requests[0].url).toBe('/TenantArea/Beacons/de-fra/amnezia/Connect')
    expect(outcome).toEqual({
      kind: 'ok',
      vpnConfiguration: {
        guid: 'grant-1',
        VpnEndpoint: { Host: '10.0.0.1', Port: 51820 },
        Cidr: '10.8.0.2/32',
        Dns: '10.8.0.1',
        ServerPublicKey: 'spk',
        ClientKeys: { PrivateKey: 'cpk', PresharedKey: 'psk' },
        PeerAllowedIps: '0.0.0.0/0',
        mtu: 1280,
        ProxyConf: { a: 1 },
        junkPacketCount: 4,
        junkPacketMinSize: 40,
        junkPacketMaxSize: 70,
        initPacketJunkSize: 10,
        responsePacketJunkSize: 20,
        initPacketMagicHeader: 1,
        responsePacketMagicHeader: 2,
        underloadPacketMagicHeader: 3,
        transportPacketMagicHeader: 4,
      },
    })
  })

  it('merges a Shadowsocks grant configuration', async () => {
    installFakeShell()
    await setUpApi(() => ({
      body: envelope({ Guid: 'g', Conf: '{"server":"10.0.0.2","server_port":8388,"password":"p","method":"aes-256-gcm"}' }),
    }))
    expect(await getApi().Connect(connectRequest('shadowsocks'))).toEqual({
      kind: 'ok',
      vpnConfiguration: { guid: 'g', server: '10.0.0.2', server_port: 8388, password: 'p', method: 'aes-256-gcm' },
    })
  })

  it.each<[string, string, unknown]>([
    ['null Data', 'wireguard', null],
    ['Conf that is not JSON', 'shadowsocks', { Guid: 'g', Conf: '{server' }],
    ['ProxyConf that is not JSON', 'wireguard', { Guid: 'g', ProxyConf: 'nope' }],
  ])('a connect response with %s is bad data', async (_, code, data) => {
    installFakeShell()
    await setUpApi(() => ({ body: envelope(data) }))
    expect(await getApi().Connect(connectRequest(code))).toEqual({ kind: 'bad-data', reason: 'unreadable' })
  })

  it.each([
    ['DeleteActiveDevice', () => getApi().DeleteActiveDevice('d1'), 'DELETE', '/TenantArea/Devices/d1', undefined],
    ['DisconnectEvent', () => getApi().DisconnectEvent('g1'), 'POST', '/TenantArea/Beacons/Disconnect/g1', { DisconnectReason: null }],
    ['PostTicketMessage', () => getApi().PostTicketMessage('t1', 'hi'), 'POST', '/TenantArea/Support/Tickets/t1/Chats', { Message: 'hi', IsUser: true }],
    ['CancleTicketMessage', () => getApi().CancleTicketMessage('t1'), 'PUT', '/TenantArea/Support/Tickets/t1/Cancel', { PageIndex: 1, PageSize: 1000 }],
    ['DeleteAccount', () => getApi().DeleteAccount(), 'DELETE', '/TenantArea/UserSettings/Delete/Self', { PageIndex: 1, PageSize: 1000 }],
    [
      'PostSupportTickets',
      () => getApi().PostSupportTickets({ message: 'm', subject: 's' }),
      'POST',
      '/TenantArea/Support/Tickets',
      { Message: 'm', Status: { Code: 'New', Description: 'New', Id: '3a14644b-2d7d-9743-661c-58f3c8057cdf', IsEnabled: true }, Subject: 's' },
    ],
  ])('%s sends its method, path and body', async (_, run, method, url, body) => {
    installFakeShell()
    const requests = await setUpApi(() => ({ body: envelope({}) }))
    await run()
    expect(requests[0]).toMatchObject({ method, url, body })
  })
})

describe('request paths', () => {
  it.each([
    ['Connect', () => getApi().Connect({ ...connectRequest('wireguard'), BeaconCode: '../x?y' }), '/TenantArea/Beacons/..%2Fx%3Fy/wireguard/Connect'],
    ['DisconnectEvent', () => getApi().DisconnectEvent('a/b#c'), '/TenantArea/Beacons/Disconnect/a%2Fb%23c'],
    ['DeleteActiveDevice', () => getApi().DeleteActiveDevice('../Self'), '/TenantArea/Devices/..%2FSelf'],
    ['PostTicketMessage', () => getApi().PostTicketMessage('t?1', 'hi'), '/TenantArea/Support/Tickets/t%3F1/Chats'],
    ['CancleTicketMessage', () => getApi().CancleTicketMessage('t 1'), '/TenantArea/Support/Tickets/t%201/Cancel'],
  ])('%s encodes the pieces taken from service data', async (_, run, url) => {
    installFakeShell()
    const requests = await setUpApi(() => ({ body: envelope({}) }))
    await run()
    expect(requests[0].url).toBe(url)
  })
})

describe('a session the service no longer accepts', () => {
  it.each([
    ['a 401 on an account call with the session', '/TenantArea', 401, true, 1],
    ['a 401 on an account call without a session', '/TenantArea', 401, false, 0],
    ['a 403 on an account call', '/TenantArea', 403, true, 0],
    ['a 401 on a public call', '/PublicArea', 401, true, 0],
  ] as const)('%s: reported %i times', async (_, area, status, withSession, reports) => {
    if (withSession) signedIn()
    else installFakeShell()
    const { onSessionRejected } = await import('./client')
    const rejected = vi.fn()
    onSessionRejected(rejected)
    await setUpApi(() => ({ status, body: envelope(null) }))
    await (area === '/TenantArea' ? getApi().GetActiveDevices() : getApi().verifyOTP('a@b.io'))
    expect(rejected).toHaveBeenCalledTimes(reports)
    onSessionRejected(() => {})
  })
})

describe('getApi', () => {
  it('refuses use before initializer ran', async () => {
    vi.resetModules()
    const fresh = await import('./initializer')
    expect(() => fresh.getApi()).toThrow('❌ API not initialized. Call initializer() first.')
  })
})

describe('token claims', () => {
  it('reads the claims of a token', async () => {
    const { decodeClaims } = await import('./claims')
    expect(decodeClaims(makeToken({ Guid: 'g', Email: 'é@x.io', Uuid: 'u' }))).toEqual({ Guid: 'g', Email: 'é@x.io', Uuid: 'u' })
  })

  it.each([
    ['not text', 42],
    ['without a payload part', 'abc'],
    ['with a payload that is not base64', 'a.%%%.c'],
    ['with a payload that is not JSON', `a.${btoa('not json')}.c`],
  ])('rejects a token %s', async (_, token) => {
    const { decodeClaims } = await import('./claims')
    expect(() => decodeClaims(token)).toThrow(/^Invalid token specified:/)
  })
})
