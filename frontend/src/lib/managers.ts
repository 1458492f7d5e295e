// Protocol manager wrappers: turn the back end's status queries and events into listener calls.
import * as backend from '../backend'
import type { DataCounts, JsonObject } from '../backend'

export type ManagerStatus = 'connected' | 'connecting' | 'disconnected' | 'disconnecting' | 'switching' | 'error'
export type StatusListener = (status: ManagerStatus) => void
export type ErrorListener = (message: string) => void

// "error" is a connection that broke and is still held (its tunnel, maybe a block): kept apart from
// "disconnected" so the page can say so and offer to end it.
const KNOWN_STATUSES: readonly string[] = ['connected', 'connecting', 'disconnected', 'disconnecting', 'switching', 'error']

export function normalizeStatus(status: unknown): ManagerStatus {
  return typeof status === 'string' && KNOWN_STATUSES.includes(status) ? (status as ManagerStatus) : 'disconnected'
}

interface ManagerMethods {
  status: () => Promise<string>
  initialize: (params: JsonObject) => Promise<string>
  connect: () => Promise<string>
  disconnect: () => Promise<string>
  logs: () => Promise<string>
  dataCounts: () => Promise<DataCounts>
  connectDate: () => Promise<string>
}

export class ProtocolManagerWrapper {
  private readonly statusListeners = new Set<StatusListener>()
  private readonly errorListeners = new Set<ErrorListener>()
  private lastStatus: ManagerStatus = 'disconnected'
  private subscribed = false
  private initialStatusLoaded = false
  private pendingInitialStatus: Promise<void> | null = null
  // Counts status events, so an answer to a query that an event overtook is not applied.
  private statusEvents = 0

  constructor(
    private readonly name: string,
    private readonly methods: ManagerMethods,
  ) {}

  addVPNStatusListener(callback: StatusListener): () => void {
    this.ensureSubscribed()
    this.statusListeners.add(callback)
    callback(this.lastStatus)
    void this.loadInitialStatus()
    return () => this.removeVPNStatusListener(callback)
  }

  removeVPNStatusListener(callback: StatusListener): void {
    this.statusListeners.delete(callback)
  }

  addVPNErrorListener(callback: ErrorListener): () => void {
    this.ensureSubscribed()
    this.errorListeners.add(callback)
    return () => this.removeVPNErrorListener(callback)
  }

  removeVPNErrorListener(callback: ErrorListener): void {
    this.errorListeners.delete(callback)
  }

  initialize(params: JsonObject): Promise<string> {
    return this.passThrough('initialize', () => this.methods.initialize(params))
  }

  connect(): Promise<string> {
    return this.passThrough('connect', this.methods.connect)
  }

  disconnect(): Promise<string> {
    return this.passThrough('disconnect', this.methods.disconnect)
  }

  async getCurrentVPNStatus(): Promise<ManagerStatus> {
    this.ensureSubscribed()
    try {
      return this.applyAnswer(this.statusEvents, await this.methods.status())
    } catch (err) {
      console.warn(`${this.name}: status query failed:`, err)
      return this.lastStatus
    }
  }

  refreshStatus(): Promise<ManagerStatus> {
    return this.getCurrentVPNStatus()
  }

  getLogs(): Promise<string> {
    return this.methods.logs()
  }

  getDataCounts(): Promise<DataCounts> {
    return this.methods.dataCounts()
  }

  getConnectDate(): Promise<string> {
    return this.methods.connectDate()
  }

  deleteLogs(): Promise<string> {
    return backend.DeleteLogs()
  }

  private async passThrough(operation: string, run: () => Promise<string>): Promise<string> {
    try {
      return await run()
    } catch (err) {
      console.error(`${this.name}: ${operation} failed:`, err)
      throw err
    }
  }

  // A status answer counts only when no event came in since the question was asked.
  private applyAnswer(eventsBefore: number, answer: string): ManagerStatus {
    if (this.statusEvents !== eventsBefore) return this.lastStatus
    const status = normalizeStatus(answer)
    this.setStatus(status)
    return status
  }

  private setStatus(status: ManagerStatus): void {
    if (status === this.lastStatus) return
    this.lastStatus = status
    for (const listener of [...this.statusListeners]) listener(status)
  }

  private ensureSubscribed(): void {
    if (this.subscribed) return
    this.subscribed = true
    void this.loadInitialStatus()
    backend.EventsOn('VPNStatusDidChange', (status) => {
      this.statusEvents += 1
      this.setStatus(normalizeStatus(status))
    })
    backend.EventsOn('VPNDidFail', (message) => {
      for (const listener of [...this.errorListeners]) listener(String(message))
    })
  }

  private loadInitialStatus(): Promise<void> {
    if (this.initialStatusLoaded) return Promise.resolve()
    const eventsBefore = this.statusEvents
    this.pendingInitialStatus ??= this.methods
      .status()
      .then((status) => void this.applyAnswer(eventsBefore, status))
      .catch(() => undefined)
      .finally(() => {
        this.initialStatusLoaded = true
        this.pendingInitialStatus = null
      })
    return this.pendingInitialStatus
  }
}

export function createWireGuardManager(): ProtocolManagerWrapper {
  return new ProtocolManagerWrapper('WireGuard', {
    status: backend.GetCurrentVPNStatus,
    initialize: backend.InitializeWireGuard,
    connect: backend.ConnectVPN,
    disconnect: backend.DisconnectVPN,
    logs: backend.GetLogs,
    dataCounts: backend.GetDataCounts,
    connectDate: backend.GetConnectDate,
  })
}

export function createShadowsocksManager(): ProtocolManagerWrapper {
  return new ProtocolManagerWrapper('Shadowsocks', {
    status: backend.GetShadowsocksStatus,
    initialize: backend.InitializeShadowsocks,
    connect: backend.ConnectShadowsocks,
    disconnect: backend.DisconnectShadowsocks,
    logs: backend.GetShadowsocksLogs,
    dataCounts: backend.GetShadowsocksDataCounts,
    connectDate: backend.GetShadowsocksConnectDate,
  })
}

export const WireGuardManagerWrapper = createWireGuardManager()
export const ShadowsocksManagerWrapper = createShadowsocksManager()
