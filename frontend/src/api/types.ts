import type { TokenClaims } from './claims'

// Why a call gave "bad-data": no answer at all (network failure, time-out), an HTTP status
// outside 200-299, or an answer whose body or fields could not be read.
export type BadDataReason = 'unreachable' | 'status' | 'unreadable'

export type Outcome<T extends object = object> =
  | ({ kind: 'ok' } & T)
  | { kind: 'rejected'; errorCodes: string[] }
  | { kind: 'bad-data'; reason: BadDataReason; status?: number }

export interface LoginResults {
  accessToken: string
  refreshToken: string
  channel: string
  isLoginInProgress: boolean
  errorMessages: string[]
  hasErrors: false
  hasInfos: false
  hasWarnings: false
  infoMessages: string[]
  warningMessages: string[]
}

export interface GoogleRecord {
  idToken: string
  email: string
  SubId: null
  name: string
  avatar: string
  channel: 'google'
  os: 'windows'
}

export interface AppleRecord {
  provider: 'apple'
  platform: 'windows'
  accessToken: string | null
  refreshToken: string | null
  idToken: string | null
  expiry: string | null
  email: string | null
  name: string | null
  avatar: string | null
  raw: Record<string, unknown>
  redirectUri: string
}

export interface SessionRecord {
  tokens: LoginResults
  decoded: TokenClaims | null
  google?: GoogleRecord
  apple?: AppleRecord
}

export interface Endpoint {
  Host: string
  Port: number
}

export interface VpnProtocol {
  VpnProtocolType: { Code: string; [field: string]: unknown }
  VpnEndpoints: Endpoint[]
}

export interface Beacon {
  Id: string
  Code: string
  City: string
  Description: string
  Flag: string
  IsFreemium: boolean
  VpnProtocols: VpnProtocol[]
  ping?: number
  pingDisplay?: string
  [field: string]: unknown
}

export interface ConnectRequest {
  UserGuid: string
  DeviceFingerprint: string
  DeviceInfo: string
  BeaconCode: string
  VpnProtocolType: VpnProtocol['VpnProtocolType']
  IncludeIpv6: true
  SourceIp: string
}

export type VpnConfiguration = Record<string, unknown> & { guid?: string }

export interface Device {
  Guid: string
  DeviceName: string
  DeviceModel: string
  DeviceType: string
  OS: string
  IsCurrentDevice: boolean
  LastConnectedDate: string
}

export interface TicketStatus {
  Code: 'New' | 'Cancelled' | 'Closed'
  Description: string
  Id: string
  IsEnabled: boolean
}

export interface SupportTicket {
  Id: string
  Guid: string
  TicketNumber: string
  Subject: string
  Status: TicketStatus
  CreatedOn: string
  Chats: { Message: string; IsUser: boolean; CreatedOn: string }[]
}

export interface AppInstance {
  deviceToken: null
  platform: 'google'
  os: string
  osVersion: string
  deviceModel: string
  uuid: string
  AppVersion: string
  email: null
}
