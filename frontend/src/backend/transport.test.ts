import { describe, expect, it, vi } from 'vitest'
import { createBrowserTransport } from './transport'

function stubFetch(status: number, body: unknown) {
  const fetch = vi.fn(async () => new Response(typeof body === 'string' ? body : JSON.stringify(body), { status }))
  vi.stubGlobal('fetch', fetch)
  return fetch
}

describe('browser shell transport', () => {
  it('posts the call with the bearer token and resolves with the result', async () => {
    const fetch = stubFetch(200, { result: { received: 1, sent: 2 } })
    const transport = createBrowserTransport('tok')
    expect(await transport.call('GetDataCounts', [])).toEqual({ received: 1, sent: 2 })
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit]
    expect(url).toBe('/bridge/call')
    expect(init.method).toBe('POST')
    expect(init.headers).toEqual({ Authorization: 'Bearer tok', 'Content-Type': 'application/json' })
    expect(JSON.parse(init.body as string)).toEqual({ method: 'GetDataCounts', args: [] })
  })

  it.each([
    ['a back-end error', 200, { error: 'key not found: auth_session' }, 'key not found: auth_session'],
    ['an unknown method', 404, { error: 'unknown method: Nope' }, 'unknown method: Nope'],
    ['a refused token without a body', 401, '', 'Nope: HTTP 401'],
  ])('rejects with the text of %s', async (_, status, body, text) => {
    stubFetch(status, body)
    await expect(createBrowserTransport('tok').call('Nope', [])).rejects.toBe(text)
  })

  it('resolves methods without a result to null', async () => {
    stubFetch(200, { result: null })
    expect(await createBrowserTransport('tok').call('RemoveBolt', ['k'])).toBeNull()
  })

  it('hands every event of the stream to the listener', () => {
    const sources: { url: string; onmessage: ((m: { data: string }) => void) | null }[] = []
    vi.stubGlobal(
      'EventSource',
      class {
        onmessage: ((m: { data: string }) => void) | null = null
        constructor(readonly url: string) {
          sources.push(this)
        }
      },
    )
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const listener = vi.fn()
    createBrowserTransport('a+b/c').subscribe(listener)
    expect(sources[0].url).toBe('/bridge/events?token=a%2Bb%2Fc')
    sources[0].onmessage!({ data: '{"name":"VPNStatusDidChange","args":["connected"]}' })
    sources[0].onmessage!({ data: 'not json' })
    sources[0].onmessage!({ data: '{"name":"VPNDidFail"}' })
    expect(listener.mock.calls).toEqual([
      ['VPNStatusDidChange', ['connected']],
      ['VPNDidFail', []],
    ])
  })
})

describe('browser shell token', () => {
  it('is taken from the address once and outlives a reload of the page', async () => {
    window.sessionStorage.clear()
    window.history.replaceState(null, '', '/#token=secret-1')
    vi.resetModules()
    const first = await import('./transport')
    expect(first.currentTransport()).not.toBeNull()
    expect(window.location.hash).toBe('')
    // A reload: the address no longer carries the token.
    vi.resetModules()
    const reloaded = await import('./transport')
    const fetch = stubFetch(200, { result: 'disconnected' })
    await reloaded.currentTransport()!.call('GetCurrentVPNStatus', [])
    const [, init] = fetch.mock.calls[0] as unknown as [string, RequestInit]
    expect((init.headers as Record<string, string>).Authorization).toBe('Bearer secret-1')
    window.sessionStorage.clear()
  })
})
