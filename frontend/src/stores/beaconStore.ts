import { create } from 'zustand'
import { PingHost } from '../backend'
import { getApi } from '../api/initializer'
import type { Beacon } from '../api/types'
import { CACHED_BEACONS, FAVORITES_KEY, LAST_FETCH_TIME_KEY, SELECTED_BEACON_KEY } from '../lib/keys'
import { mapWithLimit } from '../lib/limit'
import { ResponseCache } from '../lib/responseCache'
import { load, loadString, save, saveString } from '../lib/storage'

// Latency of a server that could not be measured.
export const UNMEASURED = Number.MAX_SAFE_INTEGER
const FORCED_REFRESH_GAP_MS = 60 * 1000
const PROBE_PORT = 443
const PROBE_COUNT = 5
// Each probe holds a bridge call for up to five and a half seconds (a server that does not answer).
// The desktop shell serves four calls at a time and a browser opens six connections to the browser
// shell, one of them the event stream: two probes at a time leave room for Connect, Disconnect and
// the status calls at any moment of a refresh.
const PROBES_AT_ONCE = 2

export const SERVER_LIST_FAILED = 'The server list could not be loaded'

const beaconCache = new ResponseCache<Beacon[]>(CACHED_BEACONS)

function byPing(a: Beacon, b: Beacon): number {
  return (a.ping ?? UNMEASURED) - (b.ping ?? UNMEASURED)
}

async function measure(beacon: Beacon): Promise<Beacon> {
  const host = String(beacon.VpnProtocols?.[0]?.VpnEndpoints?.[0]?.Host ?? '')
  try {
    const result = await PingHost(host, PROBE_PORT, PROBE_COUNT)
    if (result.success) {
      // The probe leaves out an average of 0 (every connection took under a millisecond).
      const average = typeof result.average === 'number' ? result.average : 0
      return { ...beacon, ping: average, pingDisplay: `${Math.round(average)} ms` }
    }
  } catch (err) {
    console.warn(`Latency probe failed for ${host}:`, err)
  }
  return { ...beacon, ping: UNMEASURED, pingDisplay: 'N/A' }
}

interface BeaconState {
  beaconsList: Beacon[]
  favoriteList: Beacon[]
  fastestBeacon: Beacon | null
  selectedBeacon: Beacon | null
  // Why the last download of the list failed; null after one that worked.
  loadError: string | null
  getBeacon: (force?: boolean) => Promise<void>
  selectBeacon: (beacon: Beacon) => Promise<void>
  loadSelectedBeacon: () => Promise<void>
  getFavoriteList: () => Promise<void>
  saveToFavoriteList: (beacon: Beacon) => Promise<void>
  removeFromFavoriteList: (id: string) => Promise<void>
}

async function storedFavorites(): Promise<Beacon[]> {
  const list = await load<unknown>(FAVORITES_KEY)
  return Array.isArray(list) ? (list as Beacon[]) : []
}

export const useBeaconStore = create<BeaconState>()((set, get) => {
  // The favourites in memory when there are any, else the stored ones.
  const currentFavorites = async () => (get().favoriteList.length > 0 ? get().favoriteList : storedFavorites())

  return {
  beaconsList: [],
  favoriteList: [],
  fastestBeacon: null,
  selectedBeacon: null,
  loadError: null,

  getBeacon: async (force = false) => {
    try {
      const lastFetch = Number.parseInt((await loadString(LAST_FETCH_TIME_KEY)) ?? '0', 10) || 0
      const skipCache = force && Date.now() - lastFetch >= FORCED_REFRESH_GAP_MS
      const cached = skipCache ? null : await beaconCache.getCachedResponse()
      if (Array.isArray(cached) && cached.length > 0) {
        const sorted = [...cached].sort(byPing)
        set({ beaconsList: sorted, fastestBeacon: sorted[0], loadError: null })
        return
      }
      const outcome = await getApi().GetBeacon()
      if (outcome.kind !== 'ok') {
        console.error('Server list download failed:', outcome.kind)
        set({ loadError: SERVER_LIST_FAILED })
        return
      }
      // Array.prototype.sort is stable: equal latencies keep the service's order.
      const sorted = (await mapWithLimit(outcome.results, PROBES_AT_ONCE, measure)).sort(byPing)
      set({ beaconsList: sorted, fastestBeacon: sorted[0] ?? null, loadError: null })
      await beaconCache.setCachedResponse(sorted)
      await saveString(LAST_FETCH_TIME_KEY, String(Date.now()))
    } catch (err) {
      console.error('Failed to load servers:', err)
      set({ loadError: SERVER_LIST_FAILED })
    }
  },

  selectBeacon: async (beacon) => {
    await save(SELECTED_BEACON_KEY, beacon)
    set({ selectedBeacon: beacon })
  },

  loadSelectedBeacon: async () => {
    const beacon = await load<Beacon>(SELECTED_BEACON_KEY)
    if (beacon) set({ selectedBeacon: beacon })
  },

  getFavoriteList: async () => {
    set({ favoriteList: await storedFavorites() })
  },

  saveToFavoriteList: async (beacon) => {
    const list = await currentFavorites()
    if (list.some((favorite) => favorite.Id === beacon.Id)) {
      set({ favoriteList: list })
      return
    }
    const next = [...list, { ...beacon }]
    await save(FAVORITES_KEY, next)
    set({ favoriteList: next })
  },

  removeFromFavoriteList: async (id) => {
    const next = (await currentFavorites()).filter((favorite) => String(favorite.Id) !== id)
    await save(FAVORITES_KEY, next)
    set({ favoriteList: next })
  },
  }
})
