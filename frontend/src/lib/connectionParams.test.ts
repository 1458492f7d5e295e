import { describe, expect, it } from 'vitest'
import { buildConnectionParams } from './connectionParams'

const SHADOWSOCKS = { server: 'ss.example', server_port: 8388, password: 'pw', method: 'chacha20-ietf-poly1305' }
const WIREGUARD = {
  VpnEndpoint: { Host: '10.9.0.1', Port: 51820 },
  ClientKeys: { PrivateKey: 'client-private' },
  Cidr: '10.8.0.2/32',
  ServerPublicKey: 'server-public',
}

describe('the connection parameter map carries the kill switch and sleep settings for every protocol', () => {
  it.each([
    ['shadowsocks', SHADOWSOCKS, { killSwitch: true, disconnectOnSleep: false }],
    ['shadowsocks', SHADOWSOCKS, { killSwitch: false, disconnectOnSleep: true }],
    ['wireguard', WIREGUARD, { killSwitch: true, disconnectOnSleep: true }],
    ['amnezia', WIREGUARD, { killSwitch: false, disconnectOnSleep: false }],
  ])('%s with %o', (protocol, configuration, settings) => {
    expect(buildConnectionParams(protocol, configuration, settings)).toMatchObject(settings)
  })

  it('a Shadowsocks map is the server, the port as text, the cipher and the settings', () => {
    expect(buildConnectionParams('shadowsocks', SHADOWSOCKS, { killSwitch: true, disconnectOnSleep: false })).toEqual({
      protocol: 'shadowsocks',
      tunnelIdentifier: 'veltrano-ss',
      serverAddress: 'ss.example',
      serverPort: '8388',
      password: 'pw',
      method: 'chacha20-ietf-poly1305',
      killSwitch: true,
      disconnectOnSleep: false,
    })
  })
})
