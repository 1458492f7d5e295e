// The service's REST API. Every method resolves to an outcome record and never rejects.
import axios, { isAxiosError, type AxiosInstance, type AxiosRequestConfig } from 'axios'
import { AUTH_SESSION } from '../lib/keys'
import { load } from '../lib/storage'
import type {
  AppInstance,
  BadDataReason,
  Beacon,
  ConnectRequest,
  Device,
  LoginResults,
  Outcome,
  SessionRecord,
  SupportTicket,
  VpnConfiguration,
} from './types'

export const REQUEST_TIMEOUT_MS = 10000
const ERROR_REPORT_PATH = '/TenantArea/Activities/Error'
const TENANT_APP_INSTANCES_PATH = '/TenantArea/AppInstances'
const FIRST_PAGE = { PageIndex: 1, PageSize: 1000 }
const NEW_TICKET_STATUS = {
  Code: 'New',
  Description: 'New',
  Id: '3a14644b-2d7d-9743-661c-58f3c8057cdf',
  IsEnabled: true,
}

type Body = Record<string, unknown>

const TENANT_AREA = '/TenantArea/'

// Called when the service refuses the stored session (401 on an account call that carried it).
let sessionRejected: () => void = () => {}
export function onSessionRejected(handler: () => void): void {
  sessionRejected = handler
}

// A piece of a request path taken from service data.
const segment = (value: string) => encodeURIComponent(value)

function failure(err: unknown): { kind: 'bad-data'; reason: BadDataReason; status?: number } {
  if (!isAxiosError(err)) return { kind: 'bad-data', reason: 'unreadable' }
  if (!err.response) return { kind: 'bad-data', reason: 'unreachable' }
  return { kind: 'bad-data', reason: 'status', status: err.response.status }
}

// Thrown while reading a payload that lacks a field the method needs.
class PayloadError extends Error {}

function isObject(value: unknown): value is Body {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

function field(container: unknown, name: string): unknown {
  if (!isObject(container) || !(name in container)) throw new PayloadError(`missing ${name}`)
  return container[name]
}

function objectField(container: unknown, name: string): Body {
  const value = field(container, name)
  if (!isObject(value)) throw new PayloadError(`${name} is not an object`)
  return value
}

function listField(container: unknown, name: string): unknown[] {
  const value = field(container, name)
  if (!Array.isArray(value)) throw new PayloadError(`${name} is not a list`)
  return value
}

function errorMessages(body: unknown): string[] {
  const messages = isObject(body) ? body.ErrorMessages : undefined
  return Array.isArray(messages) ? messages.map(String) : []
}

function parseJsonText(text: unknown, name: string): Body {
  if (typeof text !== 'string') throw new PayloadError(`${name} is not text`)
  try {
    const value = JSON.parse(text)
    if (!isObject(value)) throw new PayloadError(`${name} is not a JSON object`)
    return value
  } catch {
    throw new PayloadError(`${name} is not valid JSON`)
  }
}

function loginResults(body: Body): LoginResults {
  const data = objectField(body, 'Data')
  return {
    accessToken: field(data, 'AccessToken') as string,
    refreshToken: data.RefreshToken as string,
    channel: data.Channel as string,
    isLoginInProgress: data.IsLoginInProgress as boolean,
    errorMessages: errorMessages(body),
    hasErrors: false,
    hasInfos: false,
    hasWarnings: false,
    infoMessages: [],
    warningMessages: [],
  }
}

// AmneziaWG settings: the grant's field and the configuration's field of the same value.
export const AMNEZIA_FIELDS: readonly [string, string][] = [
  ['Jc', 'junkPacketCount'],
  ['Jmin', 'junkPacketMinSize'],
  ['Jmax', 'junkPacketMaxSize'],
  ['S1', 'initPacketJunkSize'],
  ['S2', 'responsePacketJunkSize'],
  ['H1', 'initPacketMagicHeader'],
  ['H2', 'responsePacketMagicHeader'],
  ['H3', 'underloadPacketMagicHeader'],
  ['H4', 'transportPacketMagicHeader'],
]

// The client's VPN configuration made from a connection grant.
export function vpnConfiguration(grant: unknown, protocolCode: string): VpnConfiguration {
  if (!isObject(grant)) throw new PayloadError('Data is null')
  const configuration: VpnConfiguration = { guid: grant.Guid as string }
  if (protocolCode === 'shadowsocks') {
    return { ...configuration, ...parseJsonText(grant.Conf, 'Conf') }
  }
  Object.assign(configuration, {
    VpnEndpoint: grant.VpnEndpoint,
    Cidr: grant.Cidr,
    Dns: grant.Dns,
    ServerPublicKey: grant.ServerPublicKey,
    ClientKeys: grant.ClientKeys,
    PeerAllowedIps: grant.PeerAllowedIps,
    mtu: grant.Mtu,
  })
  if (grant.ProxyConf !== null && grant.ProxyConf !== undefined) {
    configuration.ProxyConf = parseJsonText(grant.ProxyConf, 'ProxyConf')
  }
  if (protocolCode === 'amnezia') {
    for (const [wire, name] of AMNEZIA_FIELDS) configuration[name] = grant[wire]
  }
  return configuration
}

// The provider record as the login call expects it: every top-level field name capitalised.
export function capitaliseFields(record: object): Body {
  return Object.fromEntries(
    Object.entries(record).map(([name, value]) => [name.charAt(0).toUpperCase() + name.slice(1), value]),
  )
}

export class ApiClient {
  readonly http: AxiosInstance

  constructor(baseURL: string) {
    this.http = axios.create({
      baseURL,
      timeout: REQUEST_TIMEOUT_MS,
      headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
    })
    // Every request reads the stored session afresh; load() never throws.
    this.http.interceptors.request.use(async (config) => {
      const session = await load<SessionRecord>(AUTH_SESSION)
      if (session?.tokens?.accessToken) config.headers.set('Authorization', `Bearer ${session.tokens.accessToken}`)
      return config
    })
    // The error report runs beside the response, which is handed on unchanged at once.
    this.http.interceptors.response.use((response) => {
      void this.reportErrors(response.config.url ?? '', response.data)
      return response
    })
  }

  // Reports refusals the service stated in a successful response. A refused report is
  // never reported again, and the tenant app-instance registration is never reported.
  private async reportErrors(path: string, body: unknown): Promise<void> {
    const messages = errorMessages(body)
    if (messages.length === 0 || path.includes(TENANT_APP_INSTANCES_PATH) || path.includes(ERROR_REPORT_PATH)) {
      return
    }
    const session = await load<SessionRecord>(AUTH_SESSION)
    if (!session) return
    void this.postErrorActivity({ Uuid: session.decoded?.Uuid ?? '', Description: messages.join(', ') })
  }

  private async send<T extends object>(config: AxiosRequestConfig, read: (body: Body) => T): Promise<Outcome<T>> {
    try {
      const response = await this.http.request(config)
      const body: unknown = response.data
      if (!isObject(body)) return { kind: 'bad-data', reason: 'unreadable' }
      const messages = errorMessages(body)
      if (messages.length > 0) return { kind: 'rejected', errorCodes: messages }
      return { kind: 'ok', ...read(body) }
    } catch (err) {
      const outcome = failure(err)
      if (
        outcome.status === 401 &&
        isAxiosError(err) &&
        (err.config?.url ?? '').startsWith(TENANT_AREA) &&
        err.config?.headers?.has('Authorization')
      ) {
        sessionRejected()
      }
      return outcome
    }
  }

  LoginAuth2(record: object): Promise<Outcome<{ results: LoginResults }>> {
    return this.send({ method: 'POST', url: '/PublicArea/Auth/Mobile/Login', data: capitaliseFields(record) }, (body) => ({
      results: loginResults(body),
    }))
  }

  verifyOTP(address: string, code: string | null = null, secret: string | null = null): Promise<Outcome> {
    return this.send(
      { method: 'POST', url: '/PublicArea/Auth/Otp/Generate', data: { Identifier: address, Otp: code, Secret: secret } },
      () => ({}),
    )
  }

  OTPLogin(address: string, code: string): Promise<Outcome<{ results: LoginResults }>> {
    return this.send(
      { method: 'POST', url: '/PublicArea/Auth/Otp/Login', data: { Identifier: address, Otp: code, Secret: null } },
      (body) => ({ results: loginResults(body) }),
    )
  }

  GetBeacon(): Promise<Outcome<{ results: Beacon[] }>> {
    return this.send({ method: 'POST', url: '/TenantArea/Beacons/Search', data: FIRST_PAGE }, (body) => ({
      results: listField(objectField(body, 'Data'), 'Data').map((record) => ({
        ...(record as Beacon),
        IsFreemium: (record as Beacon).IsFreemium ?? false,
      })),
    }))
  }

  Connect(request: ConnectRequest): Promise<Outcome<{ vpnConfiguration: VpnConfiguration }>> {
    const protocolCode = request.VpnProtocolType.Code
    return this.send(
      { method: 'POST', url: `/TenantArea/Beacons/${segment(request.BeaconCode)}/${segment(protocolCode)}/Connect`, data: request },
      (body) => ({ vpnConfiguration: vpnConfiguration(field(body, 'Data'), protocolCode) }),
    )
  }

  DisconnectEvent(guid: string, reason: string | null = null): Promise<Outcome> {
    return this.send(
      { method: 'POST', url: `/TenantArea/Beacons/Disconnect/${segment(guid)}`, data: { DisconnectReason: reason } },
      () => ({}),
    )
  }

  GetActiveDevices(): Promise<Outcome<{ devices: Device[] }>> {
    return this.send({ method: 'GET', url: '/TenantArea/Devices' }, (body) => ({
      devices: listField(body, 'Data') as Device[],
    }))
  }

  DeleteActiveDevice(guid: string): Promise<Outcome> {
    return this.send({ method: 'DELETE', url: `/TenantArea/Devices/${segment(guid)}` }, () => ({}))
  }

  PostPublicAppInstance(instance: AppInstance): Promise<Outcome> {
    return this.send({ method: 'POST', url: '/PublicArea/AppInstances', data: instance }, () => ({}))
  }

  PostTenantAppInstance(instance: AppInstance): Promise<Outcome> {
    return this.send({ method: 'POST', url: TENANT_APP_INSTANCES_PATH, data: instance }, () => ({}))
  }

  GetSupportTickets(): Promise<Outcome<{ results: SupportTicket[] }>> {
    return this.send({ method: 'POST', url: '/TenantArea/Support/Tickets/Search', data: FIRST_PAGE }, (body) => ({
      results: listField(objectField(body, 'Data'), 'Data') as SupportTicket[],
    }))
  }

  PostSupportTickets(ticket: { message: string; subject: string }): Promise<Outcome<{ result: SupportTicket }>> {
    return this.send(
      {
        method: 'POST',
        url: '/TenantArea/Support/Tickets',
        data: { Message: ticket.message, Status: NEW_TICKET_STATUS, Subject: ticket.subject },
      },
      (body) => ({ result: objectField(body, 'Data') as unknown as SupportTicket }),
    )
  }

  PostTicketMessage(guid: string, message: string): Promise<Outcome> {
    return this.send(
      { method: 'POST', url: `/TenantArea/Support/Tickets/${segment(guid)}/Chats`, data: { Message: message, IsUser: true } },
      () => ({}),
    )
  }

  CancleTicketMessage(guid: string): Promise<Outcome> {
    return this.send({ method: 'PUT', url: `/TenantArea/Support/Tickets/${segment(guid)}/Cancel`, data: FIRST_PAGE }, () => ({}))
  }

  DeleteAccount(): Promise<Outcome> {
    return this.send({ method: 'DELETE', url: '/TenantArea/UserSettings/Delete/Self', data: FIRST_PAGE }, () => ({}))
  }

  async postErrorActivity(report: { Uuid: string; Description: string }): Promise<void> {
    await this.send({ method: 'POST', url: ERROR_REPORT_PATH, data: report }, () => ({}))
  }
}
