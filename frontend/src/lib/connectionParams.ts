// The back end's connection parameter map, built from the client's VPN configuration.
import { AMNEZIA_FIELDS } from '../api/client'
import type { VpnConfiguration } from '../api/types'
import { APP_GROUP } from '../config'
import type { JsonObject } from '../backend'
import type { ConnectionSettings } from './settings'


type Record_ = Record<string, unknown>

const decimal = (value: unknown) => (value === undefined || value === null ? undefined : String(value))

// A field the configuration lacks stays out of the map.
function present(map: Record_): JsonObject {
  return Object.fromEntries(Object.entries(map).filter(([, value]) => value !== undefined && value !== null))
}

// `protocol` is "wireguard", "amnezia" or "shadowsocks" ("automatic" is already "wireguard").
export function buildConnectionParams(protocol: string, config: VpnConfiguration, settings: ConnectionSettings): JsonObject {
  if (protocol === 'shadowsocks') {
    return present({
      protocol: 'shadowsocks',
      tunnelIdentifier: 'veltrano-ss',
      serverAddress: config.server,
      serverPort: decimal(config.server_port),
      password: config.password,
      method: config.method,
      disconnectOnSleep: settings.disconnectOnSleep,
      killSwitch: settings.killSwitch,
    })
  }
  const endpoint = (config.VpnEndpoint ?? {}) as Record_
  const keys = (config.ClientKeys ?? {}) as Record_
  const map: Record_ = {
    title: protocol === 'amnezia' ? 'VeltranoVPN' : 'VeltranoVPN WireGuard',
    tunnelIdentifier: 'tunnel',
    appGroup: APP_GROUP,
    clientPrivateKey: keys.PrivateKey,
    clientAddress: config.Cidr,
    serverPublicKey: config.ServerPublicKey,
    serverAddress: endpoint.Host,
    serverPort: decimal(endpoint.Port),
    dnsServers: config.Dns,
    preSharedKey: keys.PresharedKey,
    allowedIps: config.PeerAllowedIps,
    mtu: config.mtu,
    disconnectOnSleep: settings.disconnectOnSleep,
    killSwitch: settings.killSwitch,
  }
  if (protocol === 'amnezia') {
    for (const [key, field] of AMNEZIA_FIELDS) map[key] = config[field]
  }
  return present(map)
}
