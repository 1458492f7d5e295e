import { describe, expect, it } from 'vitest'
import { envelope, setUpApi } from '../test/fakeApi'
import { installFakeShell } from '../test/fakeShell'
import { PROBES_AT_ONCE, useBeaconStore } from './beaconStore'

export function beacon(id: number, host = `10.0.${Math.floor(id / 250)}.${id % 250}`, extra: object = {}) {
  return {
    Id: String(id),
    Code: `c${id}`,
    City: `City ${id}`,
    Description: `Place ${id}`,
    Flag: '',
    VpnProtocols: [{ VpnProtocolType: { Code: 'wireguard' }, VpnEndpoints: [{ Host: host, Port: 51820 }] }],
    ...extra,
  }
}

describe('latency probes', () => {
  it('a long list is measured a few dozen servers at a time, all of them', async () => {
    let running = 0
    let most = 0
    const shell = installFakeShell({
      PingHost: async (host) => {
        running += 1
        most = Math.max(most, running)
        await new Promise((resolve) => setTimeout(resolve, 1))
        running -= 1
        return { success: true, average: Number(String(host).split('.')[3]) }
      },
    })
    const list = Array.from({ length: 200 }, (_, i) => beacon(i))
    await setUpApi(() => ({ body: envelope({ Data: list }) }))
    await useBeaconStore.getState().getBeacon()
    expect(most).toBe(PROBES_AT_ONCE)
    expect(shell.callsOf('PingHost')).toHaveLength(200)
    expect(useBeaconStore.getState().beaconsList.every((b) => b.pingDisplay !== 'N/A')).toBe(true)
  })
})
