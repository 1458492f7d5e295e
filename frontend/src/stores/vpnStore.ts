import { create } from 'zustand'
import { EventsOn, GetActiveProtocol, GetKillSwitchState, type DataCounts, type JsonObject, type KillSwitchState } from '../backend'
import { errorText } from '../lib/errors'
import { SELECTED_PROTOCOL_KEY } from '../lib/keys'
import { ShadowsocksManagerWrapper, WireGuardManagerWrapper, type ManagerStatus } from '../lib/managers'
import { defaultProtocol, getAvailableProtocols, type ProtocolEntry } from '../lib/protocols'
import { load, save } from '../lib/storage'

// Connection state shown by the Home screen, mirroring the back end through the protocol
// manager wrappers.
export type DisplayedStatus = 'connected' | 'connecting' | 'disconnected' | 'disconnecting' | 'error'

const DISPLAYED: readonly string[] = ['connected', 'connecting', 'disconnected', 'disconnecting', 'error']

export function displayedStatus(status: ManagerStatus | string): DisplayedStatus {
  if (status === 'switching') return 'connecting'
  return DISPLAYED.includes(status) ? (status as DisplayedStatus) : 'disconnected'
}

const wrapperFor = (key: string) => (key === 'shadowsocks' ? ShadowsocksManagerWrapper : WireGuardManagerWrapper)

// What the store keeps beside its fields for the page's life.
interface PageState {
  eventsReady: boolean
  pendingConnect: Promise<void> | null
  detachStatus: () => void
  detachError: () => void
  // Chooses the manager wrapper: Shadowsocks for "shadowsocks", WireGuard for any other key.
  currentKey: string
  // While the back end's kill switch blocks traffic after a connection dropped by itself: the key
  // of the wrapper that carried that connection; else null. The back end keeps the connection (in
  // error) and the block until that connection is disconnected; a new connect lifts neither.
  killSwitchKey: string | null
  // While the user's connect or disconnect runs, the screen shows its step: a "disconnected" the
  // back end reports before it has taken the step (a status query, a listener's first call) would
  // undo it. The action itself reports its outcome.
  statusHeld: boolean
}

interface VpnState {
  page: PageState
  vpnStatus: DisplayedStatus
  vpnError: string | null
  dataCounts: DataCounts
  logs: string
  connectDate: string | null
  selectedProtocol: string
  // The kill switch blocks all traffic (after a drop, or left by an earlier run).
  killSwitchEngaged: boolean
  initEvents: () => Promise<void>
  setVpnStatus: (status: DisplayedStatus) => void
  holdStatus: (held: boolean) => void
  // `protocol` names the protocol the map was built for; without it the map's own
  // `protocol`, then the selected protocol, decides.
  initialize: (params: JsonObject, protocol?: string) => Promise<string>
  connectVPN: () => Promise<void>
  disconnectVPN: () => Promise<void>
  getCurrentVPNStatus: () => Promise<void>
  getDataCounts: () => Promise<void>
  getConnectDate: () => Promise<void>
  getLogs: () => Promise<void>
  deleteLogs: () => Promise<void>
  setSelectedProtocol: (key: string) => Promise<void>
  getAvailableProtocols: () => ProtocolEntry[]
  loadSelectedProtocol: () => Promise<void>
  isConnected: () => boolean
  // A connection broke and still holds the machine: its tunnel in error, or the block.
  isConnectionLost: () => boolean
  // The protocol may be changed only while nothing is connected or held.
  canChangeProtocol: () => boolean
}

export const useVpnStore = create<VpnState>()((set, get) => {
  const page = () => get().page
  const updatePage = (patch: Partial<PageState>) => set({ page: { ...get().page, ...patch } })
  const wrapper = () => wrapperFor(page().currentKey)

  const showStatus = (status: DisplayedStatus) =>
    set(status === 'connected' || status === 'connecting' ? { vpnStatus: status, vpnError: null } : { vpnStatus: status })

  const fromBackEnd = (status: DisplayedStatus) => {
    if (status === 'disconnected' && page().statusHeld) return
    if (status !== get().vpnStatus) showStatus(status)
  }

  // `held` false: the answer counts even while an action runs (the action's own last question).
  const refreshStatus = async (held: boolean) => {
    const status = displayedStatus(await wrapper().getCurrentVPNStatus())
    if (held) fromBackEnd(status)
    else showStatus(status)
    if (get().vpnStatus === 'connected') await get().getConnectDate().catch(() => undefined)
    else if (get().vpnStatus === 'disconnected') set({ connectDate: null })
  }

  const attachListeners = () =>
    updatePage({
      detachStatus: wrapper().addVPNStatusListener((status) => fromBackEnd(displayedStatus(status))),
      detachError: wrapper().addVPNErrorListener((message) => set({ vpnError: message })),
    })

  // The block belongs to the connection of the wrapper in use when it engaged (the protocol cannot
  // change while a connection is held, and after a reload the back end names its active protocol).
  const showKillSwitch = (state: KillSwitchState) =>
    set({ killSwitchEngaged: state.engaged, page: { ...page(), killSwitchKey: state.engaged ? (page().killSwitchKey ?? page().currentKey) : null } })

  const refreshKillSwitch = async () => {
    try {
      showKillSwitch(await GetKillSwitchState())
    } catch (err) {
      console.warn('Kill switch state unknown:', err)
    }
  }

  // True when the wrapper changed.
  const switchWrapper = (key: string): boolean => {
    const changes = (key === 'shadowsocks') !== (page().currentKey === 'shadowsocks')
    if (changes) {
      page().detachStatus()
      page().detachError()
    }
    updatePage({ currentKey: key })
    if (changes && page().eventsReady) attachListeners()
    return changes
  }

  return {
    page: {
      eventsReady: false,
      pendingConnect: null,
      detachStatus: () => {},
      detachError: () => {},
      currentKey: 'wireguard',
      killSwitchKey: null,
      statusHeld: false,
    },
    vpnStatus: 'disconnected',
    vpnError: null,
    dataCounts: { received: 0, sent: 0 },
    logs: '',
    connectDate: null,
    selectedProtocol: defaultProtocol().key,
    killSwitchEngaged: false,

    initEvents: async () => {
      if (page().eventsReady) return
      updatePage({ eventsReady: true })
      EventsOn('KillSwitchStateChanged', (state) => showKillSwitch(state as KillSwitchState))
      let active = 'wireguard'
      try {
        active = (await GetActiveProtocol()) || 'wireguard'
      } catch (err) {
        console.warn('Active protocol unknown, assuming wireguard:', err)
      }
      updatePage({ currentKey: active })
      if (getAvailableProtocols().some((protocol) => protocol.key === active)) set({ selectedProtocol: active })
      attachListeners()
      void get().getCurrentVPNStatus().catch(() => undefined)
      await refreshKillSwitch()
    },

    setVpnStatus: (status) => set({ vpnStatus: status }),
    holdStatus: (held) => updatePage({ statusHeld: held }),

    initialize: async (params, protocol) => {
      const key = protocol ?? (typeof params.protocol === 'string' ? params.protocol : null) ?? (get().selectedProtocol || 'wireguard')
      switchWrapper(key)
      const result = await wrapper().initialize({ ...params })
      set({ vpnError: null, selectedProtocol: key })
      return result
    },

    connectVPN: () => {
      const pending = page().pendingConnect
      if (pending) return pending
      const operation = (async () => {
        set({ vpnError: null })
        if (get().vpnStatus === 'connected') return
        if (get().vpnStatus !== 'connecting') set({ vpnStatus: 'connecting' })
        try {
          await wrapper().connect()
        } catch (err) {
          set({ vpnStatus: 'disconnected', vpnError: errorText(err) })
          throw err
        }
      })()
      updatePage({ pendingConnect: operation })
      const forget = () => updatePage({ pendingConnect: null })
      operation.then(forget, forget)
      return operation
    },

    disconnectVPN: async () => {
      const engaged = page().killSwitchKey
      if (get().vpnStatus === 'disconnected' && engaged === null) return
      // Disconnecting the dropped connection, through its own wrapper, is what lifts the block.
      if (engaged !== null) switchWrapper(engaged)
      set({ vpnStatus: 'disconnecting', vpnError: null })
      try {
        await wrapper().disconnect()
      } catch (err) {
        set({ vpnStatus: 'disconnected', vpnError: errorText(err) })
        return
      }
      // The back end sends no event when it was not connected at all; ask it.
      await Promise.all([refreshStatus(false), refreshKillSwitch()])
    },

    getCurrentVPNStatus: () => refreshStatus(true),

    getDataCounts: async () => {
      try {
        set({ dataCounts: await wrapper().getDataCounts() })
      } catch (err) {
        console.error('❌ Failed to get traffic data:', err)
      }
    },

    getConnectDate: async () => {
      if (get().vpnStatus !== 'connected') {
        set({ connectDate: null })
        return
      }
      set({ connectDate: (await wrapper().getConnectDate()) || null })
    },

    getLogs: async () => {
      set({ logs: await wrapper().getLogs() })
    },

    deleteLogs: async () => {
      await wrapper().deleteLogs()
      set({ logs: '' })
    },

    setSelectedProtocol: async (key) => {
      // Another wrapper now would leave the held connection without the one that can end it.
      if (!get().canChangeProtocol()) {
        console.warn('Protocol not changed while a connection is held:', key)
        return
      }
      const entry = getAvailableProtocols().find((protocol) => protocol.key === key)
      if (entry) await save(SELECTED_PROTOCOL_KEY, entry)
      set({ selectedProtocol: key })
      if (switchWrapper(key) && page().eventsReady) void get().getCurrentVPNStatus().catch(() => undefined)
    },

    getAvailableProtocols,

    loadSelectedProtocol: async () => {
      const entry = await load<{ key?: unknown }>(SELECTED_PROTOCOL_KEY)
      if (typeof entry?.key === 'string' && entry.key) set({ selectedProtocol: entry.key })
    },

    isConnected: () => get().vpnStatus === 'connected',
    isConnectionLost: () => get().vpnStatus === 'error' || get().killSwitchEngaged,
    canChangeProtocol: () => get().vpnStatus === 'disconnected' && !get().killSwitchEngaged,
  }
})
