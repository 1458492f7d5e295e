import { describe, expect, it } from 'vitest'
import { contentSecurityPolicy, serviceAddresses } from './contentPolicy'

describe('content security policy', () => {
  it('allows only the local service by default', () => {
    expect(contentSecurityPolicy(serviceAddresses({}))).toBe(
      "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self' http://127.0.0.1:8787; " +
        "img-src 'self' data: https:; object-src 'none'; base-uri 'none'; form-action 'none'",
    )
  })

  // Connections go to each service origin once: no path, no query, the port only when it is not
  // the scheme's own.
  it.each([
    [{ primary: 'https://api.example.test', alternate: 'https://api2.example.test/' }, "'self' https://api.example.test https://api2.example.test http://127.0.0.1:8787"],
    [{ primary: 'https://api.example.test:443/v1/', alternate: 'https://API.example.test', publicIp: 'https://ip.example.test/plain?x=1' }, "'self' https://api.example.test https://ip.example.test"],
    [{ primary: ' http://127.0.0.1:41234 ', alternate: 'http://127.0.0.1:41234', publicIp: 'http://127.0.0.1:41234/ip' }, "'self' http://127.0.0.1:41234"],
    [{ primary: 'http://[::1]:8787/', alternate: '' }, "'self' http://[::1]:8787 http://127.0.0.1:8787"],
  ])('%j connects to %s', (raw, sources) => {
    const connect = contentSecurityPolicy(serviceAddresses(raw)).split('; ').find((d) => d.startsWith('connect-src '))
    expect(connect).toBe(`connect-src ${sources}`)
  })

  it('refuses to build with an address that is not one', () => {
    expect(() => contentSecurityPolicy(serviceAddresses({ primary: 'api.example.test' }))).toThrow()
  })
})
