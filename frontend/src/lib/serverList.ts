import type { Beacon } from '../api/types'
import { UNMEASURED } from '../stores/beaconStore'

export type ServerTab = 'premium' | 'free' | 'favorites'
export type ServerSort = 'ping' | 'alpha'

// The servers a tab shows: its list, the search (City or Description, any letter case), the sort.
export function visibleServers(all: Beacon[], favorites: Beacon[], tab: ServerTab, search: string, sort: ServerSort): Beacon[] {
  const source = tab === 'favorites' ? favorites : all.filter((beacon) => Boolean(beacon.IsFreemium) === (tab === 'free'))
  const needle = search.toLowerCase()
  const found = needle
    ? source.filter((beacon) => [beacon.City, beacon.Description].some((text) => String(text ?? '').toLowerCase().includes(needle)))
    : source
  return [...found].sort(
    sort === 'ping' ? (a, b) => (a.ping ?? UNMEASURED) - (b.ping ?? UNMEASURED) : (a, b) => String(a.City).localeCompare(String(b.City)),
  )
}

// Colour of a latency: up to 100 ms green, 200 yellow, 300 orange, then red.
export function pingColour(ping: number | undefined): string {
  const value = ping ?? UNMEASURED
  if (value <= 100) return '#22c55e'
  if (value <= 200) return '#facc15'
  if (value <= 300) return '#fb923c'
  return '#ef4444'
}
