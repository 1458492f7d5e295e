import { useEffect } from 'react'
import { useConnectStore } from '../stores/connectStore'
import { useVpnStore } from '../stores/vpnStore'
import { Logo } from './Logo'

const GRADIENTS: Record<string, string> = {
  connected: 'from-green-500 to-emerald-600',
  disconnected: 'from-gray-500 to-gray-700',
  connecting: 'from-orange-400 to-orange-600',
  disconnecting: 'from-red-500 to-red-700',
}

const BUSY = ['connecting', 'disconnecting', 'switching']

// The round button that connects and disconnects, with rings while connected or busy.
export function ConnectButton() {
  const vpnStatus = useVpnStore((s) => s.vpnStatus)
  const isConnecting = useConnectStore((s) => s.isConnecting)
  useEffect(() => {
    const vpn = useVpnStore.getState()
    void vpn.initEvents()
    void vpn.getCurrentVPNStatus().catch(() => undefined)
  }, [])
  const busy = BUSY.includes(vpnStatus)
  const connected = vpnStatus === 'connected'
  const press = () => {
    if (busy || useConnectStore.getState().isConnecting) return
    void useConnectStore.getState().toggleVPN()
  }
  return (
    <div className="relative mx-auto flex h-36 w-36 items-center justify-center">
      {(connected || busy) &&
        [0, 0.7, 1.4].map((delay) => (
          <span
            key={delay}
            aria-hidden="true"
            className={`motion-endless absolute h-28 w-28 rounded-full border-2 ${connected ? 'border-green-400/60' : 'border-orange-400/60'} ${vpnStatus === 'disconnecting' ? 'ring-inward' : 'ring-outward'}`}
            style={{ animationDelay: `${delay}s` }}
          />
        ))}
      <button
        type="button"
        aria-label={connected ? 'Disconnect VPN' : 'Connect VPN'}
        aria-busy={busy}
        disabled={busy || isConnecting}
        onClick={press}
        data-status={vpnStatus}
        className={`relative flex h-28 w-28 items-center justify-center rounded-full bg-gradient-to-br shadow-xl disabled:cursor-wait ${GRADIENTS[vpnStatus] ?? 'from-indigo-500 to-purple-600'}`}
      >
        <Logo size={56} white />
      </button>
    </div>
  )
}
