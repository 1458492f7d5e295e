import { create } from 'zustand'
import type { DataCounts } from '../backend'

// Connection state shown by the Home screen; its actions come with the connection flow.
export type DisplayedStatus = 'connected' | 'connecting' | 'disconnected' | 'disconnecting'

interface VpnState {
  vpnStatus: DisplayedStatus
  vpnError: string | null
  dataCounts: DataCounts
  logs: string
  connectDate: string | null
  selectedProtocol: string
}

export const useVpnStore = create<VpnState>()(() => ({
  vpnStatus: 'disconnected',
  vpnError: null,
  dataCounts: { received: 0, sent: 0 },
  logs: '',
  connectDate: null,
  selectedProtocol: 'automatic',
}))
