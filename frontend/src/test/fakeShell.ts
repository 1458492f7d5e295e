// An injected shell for tests: an in-memory store with the back end's error texts, canned
// answers for other methods, a record of every call, and a way to emit back-end events.
import type { EventListener, ShellTransport } from '../backend/transport'

type Handler = (...args: unknown[]) => unknown

export interface FakeShell extends ShellTransport {
  store: Map<string, string>
  calls: { method: string; args: unknown[] }[]
  handlers: Record<string, Handler>
  emit: (name: string, ...args: unknown[]) => void
  callsOf: (method: string) => unknown[][]
}

export function installFakeShell(handlers: Record<string, Handler> = {}): FakeShell {
  const store = new Map<string, string>()
  const listeners: EventListener[] = []
  const missing = (key: unknown) => {
    throw `key not found: ${String(key)}`
  }
  const storeMethods: Record<string, Handler> = {
    SaveBoltString: (key, value) => void store.set(String(key), String(value)),
    LoadBoltString: (key) => store.get(String(key)) ?? missing(key),
    SaveBoltJSON: (key, value) => void store.set(String(key), JSON.stringify(value)),
    LoadBoltJSON: (key) => JSON.parse(store.get(String(key)) ?? missing(key)),
    RemoveBolt: (key) => void store.delete(String(key)),
    ClearBolt: (keys) => (keys as string[]).forEach((key) => store.delete(key)),
  }
  // Answers of an idle back end.
  const deviceMethods: Record<string, Handler> = {
    GetActiveProtocol: () => 'wireguard',
    GetKillSwitchState: () => ({ engaged: false, reason: '' }),
    GetCurrentVPNStatus: () => 'disconnected',
    GetShadowsocksStatus: () => 'disconnected',
    GetConnectDate: () => '',
    GetDataCounts: () => ({ received: 0, sent: 0 }),
    PingHost: () => ({ success: false, error: 'unreachable' }),
    GetFullVersion: () => '1.4.0',
    GetDeviceInfo: () => ({
      platform: 'linux',
      os: 'debian',
      osVersion: '12',
      deviceModel: 'Test PC',
      uuid: 'device-uuid-1',
      appVersion: '1.4.0',
      lastUpdated: '2026-12-15T10:00:00Z',
    }),
  }
  const shell: FakeShell = {
    store,
    calls: [],
    handlers: { ...storeMethods, ...deviceMethods, ...handlers },
    async call(method, args) {
      shell.calls.push({ method, args })
      const handler = shell.handlers[method]
      if (!handler) throw `unknown method: ${method}`
      return (await handler(...args)) ?? null
    },
    subscribe(listener) {
      listeners.push(listener)
    },
    emit(name, ...args) {
      listeners.forEach((listener) => listener(name, args))
    },
    callsOf(method) {
      return shell.calls.filter((call) => call.method === method).map((call) => call.args)
    },
  }
  window.veltranoShell = shell
  return shell
}
