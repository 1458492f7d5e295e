import type { Beacon } from '../api/types'

// A server record as the service lists it, offering the given protocols on one endpoint.
export function beacon(id: number, extra: Partial<Beacon> = {}, protocols = ['wireguard', 'amnezia', 'shadowsocks']): Beacon {
  return {
    Id: String(id),
    Code: `c${id}`,
    City: `City ${id}`,
    Description: `Place ${id}`,
    Flag: '',
    IsFreemium: false,
    VpnProtocols: protocols.map((code) => ({
      VpnProtocolType: { Code: code, Name: code },
      VpnEndpoints: [{ Host: `10.0.${Math.floor(id / 250)}.${id % 250}`, Port: 51820 }],
    })),
    ...extra,
  }
}
