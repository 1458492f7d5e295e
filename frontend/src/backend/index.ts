// One thin wrapper per bound method of the back end. Each passes its arguments through
// and returns the call's promise; a back-end error rejects with the error text.
import { currentTransport, type ShellTransport } from './transport'

export type ConnectionStatus = 'connected' | 'connecting' | 'disconnected' | 'disconnecting' | 'error'
export type JsonObject = Record<string, unknown>

export interface DataCounts {
  received: number
  sent: number
}

export interface DeviceInfo {
  platform: string
  os: string
  osVersion: string
  deviceModel: string
  uuid: string
  appVersion: string
  lastUpdated: string
}

export interface DeviceResult {
  info?: DeviceInfo
  success: boolean
  error?: string
}

export interface UUIDResult {
  uuid: string
  source: string
  success: boolean
  error?: string
}

export interface PingResult {
  success: boolean
  average?: number
  jitter?: number
  error?: string
}

// The kill switch's block: engaged after a connection dropped by itself, or found at start-up as
// left by an earlier run; lifted by a disconnect or a new connection that is up.
export interface KillSwitchState {
  engaged: boolean
  reason: 'unexpected_disconnect' | 'left_from_previous_run' | ''
}

export interface VersionInfo {
  version: string
  buildNumber: string
  fullVersion: string
  appName: string
  appDisplayName: string
}

// True when a shell has injected itself, so every bound method can be called.
export function isBackendAvailable(): boolean {
  return currentTransport() !== null
}

function call<T>(method: string, ...args: unknown[]): Promise<T> {
  const transport = currentTransport()
  if (!transport) return Promise.reject(`back end not available: ${method}`)
  return transport.call(method, args) as Promise<T>
}

// Connection
export const InitializeWireGuard = (params: JsonObject) => call<string>('InitializeWireGuard', params)
export const ConnectVPN = () => call<string>('ConnectVPN')
export const DisconnectVPN = () => call<string>('DisconnectVPN')
export const InitializeShadowsocks = (params: JsonObject) => call<string>('InitializeShadowsocks', params)
export const ConnectShadowsocks = () => call<string>('ConnectShadowsocks')
export const DisconnectShadowsocks = () => call<string>('DisconnectShadowsocks')
export const GetActiveProtocol = () => call<string>('GetActiveProtocol')
export const GetKillSwitchState = () => call<KillSwitchState>('GetKillSwitchState')

// Status
export const GetCurrentVPNStatus = () => call<string>('GetCurrentVPNStatus')
export const GetConnectDate = () => call<string>('GetConnectDate')
export const GetDataCounts = () => call<DataCounts>('GetDataCounts')
export const GetShadowsocksStatus = () => call<string>('GetShadowsocksStatus')
export const GetShadowsocksConnectDate = () => call<string>('GetShadowsocksConnectDate')
export const GetShadowsocksDataCounts = () => call<DataCounts>('GetShadowsocksDataCounts')

// Logs
export const GetLogs = () => call<string>('GetLogs')
export const GetShadowsocksLogs = () => call<string>('GetShadowsocksLogs')
export const DeleteLogs = () => call<string>('DeleteLogs')

// Encrypted store
export const SaveBoltString = (key: string, value: string) => call<null>('SaveBoltString', key, value)
export const LoadBoltString = (key: string) => call<string>('LoadBoltString', key)
export const SaveBoltJSON = (key: string, value: JsonObject) => call<null>('SaveBoltJSON', key, value)
export const LoadBoltJSON = (key: string) => call<JsonObject>('LoadBoltJSON', key)
export const RemoveBolt = (key: string) => call<null>('RemoveBolt', key)
export const ClearBolt = (keys: string[]) => call<null>('ClearBolt', keys)
export const GetAllBolt = () => call<Record<string, string>>('GetAllBolt')
export const GetAllBoltKeys = () => call<string[]>('GetAllBoltKeys')

// Sign-in
export const StartOAuth = (provider: string, clientId: string, payload: string) =>
  call<string>('StartOAuth', provider, clientId, payload)
export const GetOAuthResult = (provider: string) => call<string>('GetOAuthResult', provider)
export const ClearOAuthResult = () => call<null>('ClearOAuthResult')

// Device identification
export const GetDeviceInfo = () => call<DeviceInfo>('GetDeviceInfo')
export const GetDeviceInfoResult = () => call<DeviceResult>('GetDeviceInfoResult')
export const GetSystemUUIDWithSource = () => call<UUIDResult>('GetSystemUUIDWithSource')
export const GetDeviceId = () => call<string>('GetDeviceId')
export const GetMachineFingerprint = () => call<string>('GetMachineFingerprint')
export const GetMachineId = () => call<string>('GetMachineId')
export const GetDetailedMachineInfo = () => call<JsonObject>('GetDetailedMachineInfo')

// Latency probe
export const PingHost = (host: string, port: number, count: number) => call<PingResult>('PingHost', host, port, count)

// Launch at login and version
export const SetStartup = (enable: boolean) => call<null>('SetStartup', enable)
export const GetStartup = () => call<boolean>('GetStartup')
export const GetVersion = () => call<string>('GetVersion')
export const GetFullVersion = () => call<string>('GetFullVersion')
export const GetAppName = () => call<string>('GetAppName')
export const GetAppDisplayName = () => call<string>('GetAppDisplayName')
export const GetVersionInfo = () => call<VersionInfo>('GetVersionInfo')

// Window operations of the shell
export const WindowMinimise = () => call<null>('WindowMinimise')
export const Quit = () => call<null>('Quit')

// Back-end events. The shell's event stream is subscribed once per transport; every
// event is handed to the callbacks registered for its name, as often as it comes.
type EventCallback = (...args: unknown[]) => void
const callbacks = new Map<string, Set<EventCallback>>()
const subscribedTransports = new WeakSet<ShellTransport>()

function dispatch(name: string, args: unknown[]) {
  for (const callback of [...(callbacks.get(name) ?? [])]) {
    try {
      callback(...args)
    } catch (err) {
      console.error(`Listener for ${name} failed:`, err)
    }
  }
}

export function EventsOn(name: string, callback: EventCallback): () => void {
  const transport = currentTransport()
  if (transport && !subscribedTransports.has(transport)) {
    subscribedTransports.add(transport)
    transport.subscribe(dispatch)
  }
  let set = callbacks.get(name)
  if (!set) {
    set = new Set()
    callbacks.set(name, set)
  }
  set.add(callback)
  return () => {
    set.delete(callback)
  }
}
