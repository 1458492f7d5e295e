import { describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fakeShell'
import { getPublicIPv4, initializer } from './initializer'

// fetch that answers per address and records the order of the calls.
function stubFetch(answer: (url: string) => Response | Promise<Response>) {
  const urls: string[] = []
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      urls.push(url)
      return answer(url)
    }),
  )
  return urls
}

describe('host selection', () => {
  it.each([
    ['primary healthy', { primary: 200, alternate: 200 }, 'http://primary.test', 'Riro', ['primary']],
    ['primary down, alternate healthy', { primary: 503, alternate: 204 }, 'http://alternate.test', 'Net', ['primary', 'alternate']],
    ['primary unreachable, alternate healthy', { primary: 0, alternate: 200 }, 'http://alternate.test', 'Net', ['primary', 'alternate']],
    ['both down', { primary: 500, alternate: 0 }, 'http://primary.test', 'Riro', ['primary', 'alternate']],
  ])('%s', async (_, statuses, apiUrl, environment, order) => {
    const shell = installFakeShell()
    const urls = stubFetch((url) => {
      const status = url.startsWith('http://primary.test') ? statuses.primary : statuses.alternate
      if (status === 0) throw new TypeError('Failed to fetch')
      return new Response(null, { status })
    })
    const { config, api } = await initializer()
    expect(config.API_URL).toBe(apiUrl)
    expect(api.http.defaults.baseURL).toBe(apiUrl)
    expect(urls).toEqual(order.map((host) => `http://${host}.test/health/liveness`))
    expect(shell.store.get('active_environment')).toBe(environment)
  })

  it('gives up on a host that does not answer within 5 seconds', async () => {
    installFakeShell()
    vi.useFakeTimers()
    stubFetch(
      (url) =>
        new Promise<Response>((resolve, reject) => {
          if (url.startsWith('http://alternate.test')) resolve(new Response(null, { status: 200 }))
          const signal = (vi.mocked(fetch).mock.lastCall?.[1] as RequestInit).signal!
          signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))
        }),
    )
    const pending = initializer()
    await vi.advanceTimersByTimeAsync(4999)
    let settled = false
    void pending.then(() => (settled = true))
    await vi.advanceTimersByTimeAsync(0)
    expect(settled).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect((await pending).config.API_URL).toBe('http://alternate.test')
  })
})

describe('public IPv4 lookup', () => {
  it('asks for plain text and trims the answer', async () => {
    stubFetch(() => new Response(' 203.0.113.7\n', { status: 200 }))
    expect(await getPublicIPv4()).toEqual({ kind: 'ok', ip: '203.0.113.7' })
    const [url, init] = vi.mocked(fetch).mock.calls[0] as [string, RequestInit]
    expect(url).toBe('http://ip.test')
    expect(init.headers).toEqual({ Accept: 'text/plain' })
  })

  it('an empty answer is bad data', async () => {
    stubFetch(() => new Response('  ', { status: 200 }))
    expect(await getPublicIPv4()).toEqual({ kind: 'bad-data', reason: 'unreadable' })
  })

  it.each([
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch'))],
    ['an error status', () => new Response('nope', { status: 502 })],
  ])('%s falls back to 0.0.0.0', async (_, answer) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    stubFetch(answer)
    expect(await getPublicIPv4()).toEqual({ kind: 'ok', ip: '0.0.0.0' })
    expect(warn.mock.calls[0][0]).toBe('Failed to get public IP, using fallback:')
  })
})
