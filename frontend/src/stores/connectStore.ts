import { create } from 'zustand'
import { getApi, getPublicIPv4 } from '../api/initializer'
import type { Beacon, Outcome, SessionRecord } from '../api/types'
import { buildConnectionParams } from '../lib/connectionParams'
import { getDeviceInfo } from '../lib/device'
import { errorText } from '../lib/errors'
import { AUTH_SESSION, CONNECTION_GUID, SELECTED_PROTOCOL_KEY } from '../lib/keys'
import { loadConnectionSettings } from '../lib/settings'
import { addConnectionGuid, load, removeConnectionGuid } from '../lib/storage'
import { useBeaconStore } from './beaconStore'
import { useVpnStore, type DisplayedStatus } from './vpnStore'

interface ConnectState {
  // The server the running connection was made to; the selection may have moved on since. Null
  // when nothing was connected on this page (after a reload the selection stands for it).
  connectedServer: Beacon | null
  // Whether that connection was made with the kill switch; null when not made on this page.
  connectedKillSwitch: boolean | null
  isConnecting: boolean
  connectionError: string | null
  toggleVPN: () => Promise<void>
  // Ends what is held (a connection, a broken one, the block) and connects anew.
  reconnect: () => Promise<void>
  // Ends what is held, which lifts the block.
  disconnectAndUnblock: () => Promise<void>
  handleDisconnect: (reason?: string | null) => Promise<void>
}

// The protocol a connection uses: the stored choice, "amnezia" when there is none, and
// "wireguard" for "automatic".
async function chosenProtocol(): Promise<string> {
  const stored = await load<{ key?: unknown }>(SELECTED_PROTOCOL_KEY)
  const key = typeof stored?.key === 'string' && stored.key ? stored.key : 'amnezia'
  return key === 'automatic' ? 'wireguard' : key
}

// Gets a grant for the server and starts the tunnel with it.
async function connect(server: Beacon | null): Promise<void> {
  if (!server) throw new Error('No server selected')
  const session = await load<SessionRecord>(AUTH_SESSION)
  const protocol = await chosenProtocol()
  const offer = server.VpnProtocols?.find((entry) => entry.VpnProtocolType?.Code === protocol)
  if (!offer) throw new Error(`Protocol ${protocol} not available for this server`)
  const [device, address] = await Promise.all([getDeviceInfo(), getPublicIPv4()])
  const outcome = await getApi().Connect({
    UserGuid: session?.decoded?.Guid ?? '',
    DeviceFingerprint: device.uuid,
    DeviceInfo: [device.platform, device.os, device.osVersion].join(','),
    BeaconCode: server.Code,
    VpnProtocolType: offer.VpnProtocolType,
    IncludeIpv6: true,
    SourceIp: address.kind === 'ok' ? address.ip : '0.0.0.0',
  })
  if (outcome.kind !== 'ok') throw new Error(`Connection failed: ${outcome.kind}`)
  const configuration = outcome.vpnConfiguration
  if (!configuration) throw new Error('No VPN configuration received')
  if (configuration.guid) await addConnectionGuid(configuration.guid)
  const settings = await loadConnectionSettings()
  const params = buildConnectionParams(protocol, configuration, settings)
  const vpn = useVpnStore.getState()
  await vpn.initialize(params, protocol)
  useConnectStore.setState({ connectedServer: server, connectedKillSwitch: settings.killSwitch })
  await vpn.connectVPN()
}

// Right after a tunnel goes down the browser may abort a request that was set off on the old
// network, so a report that never reached the service is tried once more a moment later.
export const REPORT_RETRY_MS = 1000

async function reportEnded(guid: string, reason: string | null) {
  const outcome = await getApi().DisconnectEvent(guid, reason)
  if (outcome.kind !== 'bad-data') return outcome
  await new Promise((resolve) => setTimeout(resolve, REPORT_RETRY_MS))
  return getApi().DisconnectEvent(guid, reason)
}

// The service no longer knows the grant (ended by an earlier report whose answer was lost, or
// expired): there is nothing left to report.
function isAlreadyEnded(outcome: Outcome): boolean {
  return outcome.kind === 'rejected' && outcome.errorCodes.includes('GRANT_NOT_FOUND')
}

export const useConnectStore = create<ConnectState>()((set, get) => {
  // Ends whatever connection is held (a live one, a broken one, the block) and reports its grants.
  const end = async (reason: string | null = null) => {
    set({ connectedServer: null, connectedKillSwitch: null })
    await useVpnStore.getState().disconnectVPN()
    await get().handleDisconnect(reason)
  }

  // Runs one user action with the connect button's busy state; a failure is shown and whatever
  // it left running is ended.
  const act = async (showAtOnce: DisplayedStatus, steps: () => Promise<void>) => {
    const vpn = useVpnStore.getState()
    vpn.setVpnStatus(showAtOnce)
    vpn.holdStatus(true)
    set({ isConnecting: true, connectionError: null })
    try {
      await steps()
      set({ isConnecting: false })
    } catch (err) {
      const text = errorText(err)
      console.error('Connection failed:', text)
      set({ connectionError: text, isConnecting: false })
      await end(text)
    } finally {
      vpn.holdStatus(false)
    }
  }

  // The kill switch, engaged by a connection that dropped, would block the grant request: that
  // connection is ended (which lifts the block) and reported before a new one is made.
  // `held` is read before the action shows "connecting".
  const connectFresh = async (held: boolean) => {
    if (held) {
      await end()
      useVpnStore.getState().setVpnStatus('connecting')
    }
    await connect(useBeaconStore.getState().selectedBeacon)
  }

  return {
    connectedServer: null,
    connectedKillSwitch: null,
    isConnecting: false,
    connectionError: null,

    toggleVPN: () => {
      const vpn = useVpnStore.getState()
      const held = vpn.isConnectionLost()
      return vpn.vpnStatus === 'disconnected' || held ? act('connecting', () => connectFresh(held)) : act('disconnecting', end)
    },

    reconnect: () => {
      const vpn = useVpnStore.getState()
      const held = vpn.vpnStatus !== 'disconnected' || vpn.isConnectionLost()
      return act('connecting', () => connectFresh(held))
    },

    disconnectAndUnblock: () => act('disconnecting', end),

    // Reports every open grant as ended; a grant whose report fails stays for the next time.
    handleDisconnect: async (reason = null) => {
      const guids = await load<unknown>(CONNECTION_GUID)
      if (!Array.isArray(guids) || guids.length === 0) return
      for (const guid of guids) {
        if (typeof guid !== 'string') continue
        try {
          const outcome = await reportEnded(guid, reason)
          if (outcome.kind === 'ok' || isAlreadyEnded(outcome)) await removeConnectionGuid(guid)
          else console.warn('Disconnect report not accepted:', outcome.kind)
        } catch (err) {
          console.warn('Disconnect report failed:', err)
        }
      }
    },
  }
})

export const CONNECTION_LOST_ENDED = 'The VPN connection was lost and has been ended: your traffic now goes out directly. Connect again to protect it.'

// A connection made without the kill switch that breaks is ended at once and the user told: nothing
// protects the traffic meanwhile, and a dead tunnel only keeps it from flowing. With the kill
// switch the block holds until the user decides (Home shows the lost connection).
useVpnStore.subscribe((state, previous) => {
  if (state.vpnStatus !== 'error' || previous.vpnStatus === 'error') return
  const connect = useConnectStore.getState()
  if (connect.connectedKillSwitch !== false || connect.isConnecting || state.killSwitchEngaged) return
  void connect.disconnectAndUnblock().then(() => useConnectStore.setState({ connectionError: CONNECTION_LOST_ENDED }))
})
