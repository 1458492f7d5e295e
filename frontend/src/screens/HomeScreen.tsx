import { useEffect, useState } from 'react'
import { ChevronDown, LifeBuoy, Settings } from 'lucide-react'
import { useNavigate } from 'react-router-dom'
import { BeaconFlag } from '../components/BeaconFlag'
import { ConnectButton } from '../components/ConnectButton'
import { ScreenFrame } from '../components/ScreenFrame'
import { useToast } from '../components/Toast'
import { TrafficCard } from '../components/TrafficCard'
import { withServiceHint } from '../lib/errors'
import { formatElapsed } from '../lib/format'
import { protocolLabel } from '../lib/protocols'
import { useBeaconStore } from '../stores/beaconStore'
import { useConnectStore } from '../stores/connectStore'
import { useVpnStore } from '../stores/vpnStore'

const COUNTS_INTERVAL_MS = 2000
const CLOCK_INTERVAL_MS = 1000
const ERROR_TOAST_MS = 5000

const STATUS_COLOURS: Record<string, string> = {
  connected: 'text-green-400',
  connecting: 'text-orange-400',
  disconnecting: 'text-red-400',
  error: 'text-red-400',
}

const STATUS_TEXTS: Record<string, string> = { error: 'Connection lost' }

export function statusText(status: string): string {
  return STATUS_TEXTS[status] ?? status.charAt(0).toUpperCase() + status.slice(1)
}

// A connection that broke and still holds the machine: what happened and the two ways out.
function ConnectionLost({ blocked }: { blocked: boolean }) {
  const busy = useConnectStore((s) => s.isConnecting)
  return (
    <section aria-labelledby="connection-lost" className="mt-3 rounded-2xl border border-red-500/60 bg-red-500/10 p-3 text-sm">
      <h2 id="connection-lost" className="font-semibold text-red-300">
        Connection lost
      </h2>
      <p className="mt-1 text-gray-200">
        {blocked
          ? 'The VPN connection dropped. Your internet is blocked to protect you until you reconnect or disconnect.'
          : 'The VPN connection dropped and no traffic goes through it.'}
      </p>
      <div className="mt-3 flex gap-2">
        <button
          type="button"
          disabled={busy}
          onClick={() => void useConnectStore.getState().reconnect()}
          className="flex-1 rounded-xl bg-blue-600 px-3 py-2 font-medium disabled:opacity-50"
        >
          Reconnect
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() => void useConnectStore.getState().disconnectAndUnblock()}
          className="flex-1 rounded-xl bg-white/10 px-3 py-2 font-medium disabled:opacity-50"
        >
          {blocked ? 'Disconnect and unblock' : 'Disconnect'}
        </button>
      </div>
    </section>
  )
}

function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now())
  useEffect(() => {
    if (!active) return
    const timer = setInterval(() => setNow(Date.now()), CLOCK_INTERVAL_MS)
    return () => clearInterval(timer)
  }, [active])
  return now
}

export function HomeScreen() {
  const navigate = useNavigate()
  const { showToast } = useToast()
  const { vpnStatus, vpnError, dataCounts, connectDate, selectedProtocol, killSwitchEngaged } = useVpnStore()
  const lost = vpnStatus === 'error' || killSwitchEngaged
  const connectionError = useConnectStore((s) => s.connectionError)
  const connectedServer = useConnectStore((s) => s.connectedServer)
  const selectedBeacon = useBeaconStore((s) => s.selectedBeacon)
  const fastestBeacon = useBeaconStore((s) => s.fastestBeacon)
  const connected = vpnStatus === 'connected'
  const now = useNow(connected)
  const shown = selectedBeacon ?? fastestBeacon

  useEffect(() => {
    void useBeaconStore.getState().loadSelectedBeacon()
    void useVpnStore.getState().loadSelectedProtocol()
  }, [])

  useEffect(() => {
    if (!selectedBeacon && fastestBeacon) void useBeaconStore.getState().selectBeacon(fastestBeacon)
  }, [selectedBeacon, fastestBeacon])

  useEffect(() => {
    if (!connected) return
    const vpn = useVpnStore.getState()
    void vpn.getConnectDate().catch(() => undefined)
    void vpn.getDataCounts()
    const timer = setInterval(() => void useVpnStore.getState().getDataCounts(), COUNTS_INTERVAL_MS)
    return () => clearInterval(timer)
  }, [connected])

  // Each failure is shown once and then cleared, so a return to Home does not show it again and
  // the same failure happening again is shown again. Read from the stores, not the render, since
  // an effect may run twice for one render.
  const failure = vpnError ?? connectionError
  useEffect(() => {
    const shown = useVpnStore.getState().vpnError ?? useConnectStore.getState().connectionError
    if (!shown) return
    showToast('error', withServiceHint(shown), ERROR_TOAST_MS)
    useVpnStore.setState({ vpnError: null })
    useConnectStore.setState({ connectionError: null })
  }, [failure, showToast])

  // While connected, the server of the connection, which a later selection does not change.
  const serving = (connected ? connectedServer : null) ?? selectedBeacon
  const firstHost = serving?.VpnProtocols?.[0]?.VpnEndpoints?.[0]?.Host
  const movedOn = connected && connectedServer !== null && shown !== null && shown.Id !== connectedServer.Id

  return (
    <ScreenFrame roomForTabBar>
      <div className="flex items-center justify-between pb-1">
        <button
          type="button"
          title="Click to change protocol"
          onClick={() => navigate('/settings', { state: { tab: 2 } })}
          className="rounded-full border border-blue-500/50 bg-blue-500/10 px-3 py-1 text-xs font-medium text-blue-300"
        >
          {protocolLabel(selectedProtocol || 'amnezia')}
        </button>
        <div className="flex gap-1">
          <button type="button" title="Support" aria-label="Support" onClick={() => navigate('/support')} className="rounded-full p-2 text-gray-300 hover:bg-white/10">
            <LifeBuoy size={20} />
          </button>
          <button type="button" title="Settings" aria-label="Settings" onClick={() => navigate('/settings')} className="rounded-full p-2 text-gray-300 hover:bg-white/10">
            <Settings size={20} />
          </button>
        </div>
      </div>

      <h1 className="text-xl font-semibold">Connect to</h1>
      <p className="text-sm text-gray-400">Your available server options</p>
      <button
        type="button"
        aria-label="Select server"
        onClick={() => navigate('/servers')}
        className="mt-3 flex w-full items-center gap-3 rounded-2xl border border-white/10 bg-white/5 px-3 py-3 text-left hover:bg-white/10"
      >
        <BeaconFlag flag={shown?.Flag} />
        <span className="min-w-0 flex-1 truncate">
          {shown ? (
            <>
              <span className="font-semibold">{shown.City}</span> <span className="text-gray-400">— {shown.Description}</span>
            </>
          ) : (
            <span className="text-gray-400">Choose a server</span>
          )}
        </span>
        <ChevronDown size={18} className="text-gray-400" aria-hidden="true" />
      </button>
      {movedOn && (
        <p className="mt-1 text-xs text-gray-400" data-testid="connected-server">
          Connected to {connectedServer.City}. The selected server is used at the next connection.
        </p>
      )}

      <p className="mt-3 text-center text-sm" role="status" aria-live="polite">
        Status: <span className={`font-semibold ${STATUS_COLOURS[vpnStatus] ?? 'text-gray-400'}`}>{statusText(vpnStatus)}</span>
        {killSwitchEngaged && vpnStatus !== 'error' && <span className="font-semibold text-red-400"> · internet blocked</span>}
      </p>

      {lost && <ConnectionLost blocked={killSwitchEngaged} />}

      <ConnectButton />

      {connected && (
        <>
          <div className="flex justify-around text-center">
            <div>
              <p className="text-xs text-gray-400">Connected</p>
              <p className="font-mono text-lg" data-testid="elapsed">{formatElapsed(connectDate, now)}</p>
            </div>
            <div>
              <p className="text-xs text-gray-400">Your IP</p>
              <p className="font-mono text-lg">{firstHost ?? '00:00:00'}</p>
            </div>
          </div>
          <div className="mt-2 flex justify-center gap-3">
            <TrafficCard title="Upload" total={dataCounts.sent} colour="#22c55e" />
            <TrafficCard title="Download" total={dataCounts.received} colour="#f43f5e" />
          </div>
        </>
      )}
    </ScreenFrame>
  )
}
