import { describe, expect, it } from 'vitest'
import { envelope, setUpApi } from '../test/fakeApi'
import { installFakeShell } from '../test/fakeShell'
import { beacon } from '../test/beacons'
import { useBeaconStore } from './beaconStore'

describe('latency probes', () => {
  it('a long list is measured two servers at a time, all of them, leaving the bridge room for the connection', async () => {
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
    expect(most).toBe(2)
    expect(shell.callsOf('PingHost')).toHaveLength(200)
    expect(useBeaconStore.getState().beaconsList.every((b) => b.pingDisplay !== 'N/A')).toBe(true)
  })
})

describe('server list cache', () => {
  const MINUTE = 60_000

  async function setUp(lastDownloadAgoMs: number | null, cached: unknown[] = [beacon(7, { ping: 30, pingDisplay: '30 ms' })]) {
    const shell = installFakeShell({ PingHost: () => ({ success: true, average: 12 }) })
    const now = Date.now()
    if (lastDownloadAgoMs !== null) {
      shell.store.set('lastFetchTime', String(now - lastDownloadAgoMs))
      shell.store.set('cachedBeacons', JSON.stringify({ response: cached, time: now - lastDownloadAgoMs }))
    }
    const requests = await setUpApi(() => ({ body: envelope({ Data: [beacon(1), beacon(2)] }) }))
    return { shell, requests }
  }

  it.each([
    ['a normal load 30 minutes after a download uses the cache', 30 * MINUTE, false, 0],
    ['a forced refresh 30 seconds after a download uses the cache', 30_000, true, 0],
    ['a forced refresh 90 seconds after a download downloads again', 90_000, true, 1],
    ['a normal load after two hours downloads again', 2 * 60 * MINUTE + 1000, false, 1],
  ])('%s', async (_, ago, force, downloads) => {
    const { requests, shell } = await setUp(ago)
    await useBeaconStore.getState().getBeacon(force)
    expect(requests).toHaveLength(downloads)
    expect(shell.callsOf('PingHost')).toHaveLength(downloads * 2)
    const ids = useBeaconStore.getState().beaconsList.map((b) => b.Id)
    expect(ids).toEqual(downloads ? ['1', '2'] : ['7'])
    expect(useBeaconStore.getState().fastestBeacon?.Id).toBe(ids[0])
  })

  it('an empty cached list counts as no cache', async () => {
    const { requests } = await setUp(MINUTE, [])
    await useBeaconStore.getState().getBeacon()
    expect(requests).toHaveLength(1)
  })

  it('unmeasured servers sort last, in the service order; one answering within a millisecond first', async () => {
    // The probe leaves out an average of 0: a server on the local network answers in under 1 ms.
    const answers: Record<string, object> = { '10.0.0.3': { success: true, average: 40 }, '10.0.0.4': { success: true } }
    installFakeShell({ PingHost: (host) => answers[String(host)] ?? { success: false, error: 'refused' } })
    await setUpApi(() => ({ body: envelope({ Data: [beacon(1), beacon(2, { VpnProtocols: [] }), beacon(3), beacon(4)] }) }))
    await useBeaconStore.getState().getBeacon()
    expect(useBeaconStore.getState().beaconsList.map((b) => [b.Id, b.pingDisplay])).toEqual([
      ['4', '0 ms'],
      ['3', '40 ms'],
      ['1', 'N/A'],
      ['2', 'N/A'],
    ])
  })
})

describe('favourites', () => {
  it('adding a server twice keeps one entry; removing takes it out of the store and the record', async () => {
    const shell = installFakeShell()
    const store = useBeaconStore.getState()
    await store.saveToFavoriteList(beacon(1, { ping: 20 }))
    await store.saveToFavoriteList(beacon(1))
    await store.saveToFavoriteList(beacon(2))
    expect(useBeaconStore.getState().favoriteList.map((b) => b.Id)).toEqual(['1', '2'])
    expect(useBeaconStore.getState().favoriteList[0].ping).toBe(20)
    await store.removeFromFavoriteList('1')
    expect(JSON.parse(shell.store.get('favList')!).items.map((b: { Id: string }) => b.Id)).toEqual(['2'])
  })

  it('starts from the stored list when none is in memory', async () => {
    const shell = installFakeShell()
    shell.store.set('favList', JSON.stringify({ __boxed: 'array', v: 1, items: [beacon(5)] }))
    await useBeaconStore.getState().saveToFavoriteList(beacon(5))
    expect(useBeaconStore.getState().favoriteList.map((b) => b.Id)).toEqual(['5'])
  })
})
