import { useEffect, useState } from 'react'
import { Activity, ArrowDownAZ, Crown, Gift, RefreshCw, Search, SignalHigh, Star, X } from 'lucide-react'
import { useNavigate } from 'react-router-dom'
import type { Beacon } from '../api/types'
import { BeaconFlag } from '../components/BeaconFlag'
import { EmptyState, FailedState, LoadingState } from '../components/ListStates'
import { ScreenFrame } from '../components/ScreenFrame'
import { ScreenHeader } from '../components/ScreenHeader'
import { Tabs, type TabOption } from '../components/Tabs'
import { pingColour, visibleServers, type ServerSort, type ServerTab } from '../lib/serverList'
import { useBeaconStore } from '../stores/beaconStore'
import { useVpnStore } from '../stores/vpnStore'

const TABS: TabOption<ServerTab>[] = [
  { key: 'premium', label: 'Premium', icon: Crown, selectedClass: 'bg-blue-600 text-white' },
  { key: 'free', label: 'Free', icon: Gift, selectedClass: 'bg-green-600 text-white' },
  { key: 'favorites', label: 'Favorites', icon: Star, selectedClass: 'bg-yellow-500 text-gray-900' },
]

function ServerRow({ beacon, isFavorite }: { beacon: Beacon; isFavorite: boolean }) {
  const navigate = useNavigate()
  const fastest = useBeaconStore((s) => s.fastestBeacon?.Id === beacon.Id)
  const selected = useBeaconStore((s) => s.selectedBeacon?.Id === beacon.Id)
  const status = useVpnStore((s) => s.vpnStatus)
  const connectedHere = selected && status === 'connected'
  const connectingHere = selected && status === 'connecting'
  const border = connectingHere
    ? 'border-4 border-orange-400 ring-2 ring-orange-400/40 pulse-border'
    : connectedHere
      ? 'border-2 border-green-500 pulse-border'
      : fastest
        ? 'border-2 border-green-500 ring-2 ring-green-500/30'
        : 'border border-white/10'
  const choose = async () => {
    await useBeaconStore.getState().selectBeacon(beacon)
    navigate('/', { replace: true })
  }
  const toggleFavorite = () => {
    const store = useBeaconStore.getState()
    void (isFavorite ? store.removeFromFavoriteList(String(beacon.Id)) : store.saveToFavoriteList(beacon))
  }
  return (
    <li className={`relative flex items-center gap-3 rounded-2xl bg-white/5 p-3 ${border}`} data-testid="server-row" data-id={beacon.Id}>
      {fastest && <span className="absolute -top-2 right-10 rounded bg-green-500 px-1.5 text-[10px] font-bold text-white">FASTEST</span>}
      <button type="button" onClick={() => void choose()} className="flex min-w-0 flex-1 items-center gap-3 text-left">
        <BeaconFlag flag={beacon.Flag} />
        <span className="min-w-0 flex-1">
          <span className="flex items-center gap-1">
            <span className="truncate font-bold">{beacon.City}</span>
            {beacon.IsFreemium && <span className="rounded bg-green-600 px-1 text-[10px] font-bold">FREE</span>}
            {selected && !connectedHere && <span className="motion-endless pulse-border rounded bg-purple-600 px-1 text-[10px] font-bold">RECENT</span>}
          </span>
          <span className="block truncate text-xs text-gray-400">{beacon.Description}</span>
        </span>
        <span className="flex flex-col items-center text-xs" style={{ color: pingColour(beacon.ping) }}>
          <Activity size={14} aria-hidden="true" />
          {beacon.pingDisplay ?? 'N/A'}
        </span>
      </button>
      <button
        type="button"
        aria-label="Toggle favorite"
        aria-pressed={isFavorite}
        title={isFavorite ? 'Remove from favorites' : 'Add to favorites'}
        onClick={toggleFavorite}
        className="p-1"
      >
        <Star size={20} className={isFavorite ? 'text-yellow-400' : 'text-gray-400'} fill={isFavorite ? 'currentColor' : 'none'} />
      </button>
    </li>
  )
}

export function ServersScreen() {
  const beaconsList = useBeaconStore((s) => s.beaconsList)
  const favoriteList = useBeaconStore((s) => s.favoriteList)
  const loadError = useBeaconStore((s) => s.loadError)
  const [tab, setTab] = useState<ServerTab>('premium')
  const [search, setSearch] = useState('')
  const [sort, setSort] = useState<ServerSort>('ping')
  const [loading, setLoading] = useState(true)
  const [refreshing, setRefreshing] = useState(false)

  useEffect(() => {
    const store = useBeaconStore.getState()
    void Promise.all([store.getBeacon(), store.getFavoriteList()]).finally(() => setLoading(false))
  }, [])

  const refresh = async () => {
    setRefreshing(true)
    const store = useBeaconStore.getState()
    await Promise.all([store.getBeacon(true), store.getFavoriteList()])
    setRefreshing(false)
  }

  const visible = visibleServers(beaconsList, favoriteList, tab, search, sort)
  const favoriteIds = new Set(favoriteList.map((favorite) => favorite.Id))

  return (
    <ScreenFrame roomForTabBar>
      <ScreenHeader
        title="Servers"
        right={
          <div className="flex gap-1">
            <button
              type="button"
              title={sort === 'ping' ? 'Sorted by Ping' : 'Sorted A–Z'}
              aria-label={sort === 'ping' ? 'Sorted by Ping' : 'Sorted A–Z'}
              onClick={() => setSort(sort === 'ping' ? 'alpha' : 'ping')}
              className="rounded-full p-2 text-gray-300 hover:bg-white/10"
            >
              {sort === 'ping' ? <SignalHigh size={20} /> : <ArrowDownAZ size={20} />}
            </button>
            <button
              type="button"
              title="Refresh servers"
              aria-label="Refresh servers"
              disabled={refreshing}
              onClick={() => void refresh()}
              className="rounded-full p-2 text-gray-300 hover:bg-white/10 disabled:opacity-50"
            >
              <RefreshCw size={20} className={refreshing ? 'animate-spin' : ''} />
            </button>
          </div>
        }
      />
      <div className="relative">
        <Search size={16} className="absolute top-1/2 left-3 -translate-y-1/2 text-gray-400" aria-hidden="true" />
        <input
          type="search"
          aria-label="Search servers"
          placeholder="Search servers by city or location..."
          value={search}
          onChange={(event) => setSearch(event.target.value)}
          className="h-10 w-full rounded-xl border border-gray-600 bg-white/5 pr-9 pl-9 text-sm text-white outline-none placeholder:text-gray-500 focus:border-blue-500"
        />
        {search && (
          <button type="button" aria-label="Clear search" onClick={() => setSearch('')} className="absolute top-1/2 right-2 -translate-y-1/2 p-1 text-gray-400">
            <X size={16} />
          </button>
        )}
      </div>
      <Tabs tabs={TABS} current={tab} onChange={setTab} className="mt-3 flex gap-2" idleClass="bg-white/5 text-gray-300" />
      {loading ? (
        <LoadingState text="Loading servers..." />
      ) : visible.length === 0 && loadError && tab !== 'favorites' ? (
        <FailedState title={loadError} retrying={refreshing} onRetry={() => void refresh()} />
      ) : visible.length === 0 ? (
        <EmptyState icon={<Search size={32} aria-hidden="true" />} title="No servers found" text="Try adjusting your search or filters" />
      ) : (
        <ul className="mt-3 flex flex-col gap-2 pt-2">
          {visible.map((beacon) => (
            <ServerRow key={beacon.Id} beacon={beacon} isFavorite={favoriteIds.has(beacon.Id)} />
          ))}
        </ul>
      )}
    </ScreenFrame>
  )
}
