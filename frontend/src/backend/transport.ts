// How the front end reaches the back end. Two shells exist:
// - the desktop shell injects `window.veltranoShell` before any page script runs;
// - the browser shell serves the page over HTTP and hands the page a token in the
//   address fragment (`#token=...`); calls go to POST /bridge/call, events come from
//   the server-sent event stream GET /bridge/events.

export type EventListener = (name: string, args: unknown[]) => void

export interface ShellTransport {
  // Resolves with the method's result; rejects with the back end's error text.
  call(method: string, args: unknown[]): Promise<unknown>
  // Delivers every back-end event to the listener, for the life of the page.
  subscribe(listener: EventListener): void
}

declare global {
  interface Window {
    veltranoShell?: ShellTransport
  }
}

function tokenFromFragment(hash: string): string | null {
  const params = new URLSearchParams(hash.replace(/^#/, ''))
  const token = params.get('token')
  return token ? token : null
}

const TOKEN_KEY = 'veltrano.bridgeToken'

// The browser shell's token: taken from the address once, then kept in the tab's session
// storage for the page's life, so a reload still reaches the back end. It is removed from
// the visible address.
function browserShellToken(): string | null {
  if (typeof window === 'undefined') return null
  const fromAddress = tokenFromFragment(window.location.hash)
  if (fromAddress) {
    window.sessionStorage.setItem(TOKEN_KEY, fromAddress)
    window.history.replaceState(window.history.state, '', window.location.pathname + window.location.search)
    return fromAddress
  }
  return window.sessionStorage.getItem(TOKEN_KEY)
}

const browserToken = browserShellToken()

export function createBrowserTransport(token: string): ShellTransport {
  return {
    async call(method, args) {
      const response = await fetch('/bridge/call', {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ method, args }),
      })
      let body: unknown = null
      try {
        body = await response.json()
      } catch {
        // a body that is not JSON is reported through the status below
      }
      const record = (body ?? {}) as { result?: unknown; error?: unknown }
      if (typeof record.error === 'string') throw record.error
      if (!response.ok) throw `${method}: HTTP ${response.status}`
      return record.result ?? null
    },
    subscribe(listener) {
      const source = new EventSource(`/bridge/events?token=${encodeURIComponent(token)}`)
      source.onmessage = (message) => {
        try {
          const event = JSON.parse(message.data) as { name?: unknown; args?: unknown }
          if (typeof event.name === 'string') {
            listener(event.name, Array.isArray(event.args) ? event.args : [])
          }
        } catch (err) {
          console.error('Malformed back-end event:', err)
        }
      }
    },
  }
}

let browserTransport: ShellTransport | null = null

// The shell that injected itself, or null while none has.
export function currentTransport(): ShellTransport | null {
  if (typeof window !== 'undefined' && window.veltranoShell) return window.veltranoShell
  if (browserToken) {
    browserTransport ??= createBrowserTransport(browserToken)
    return browserTransport
  }
  return null
}
