// The service addresses the page talks to, with their defaults, and the Content-Security-Policy
// built from them. Both the page (config.ts) and its build (vite.config.ts, which writes the policy
// into index.html) read the addresses here, so the policy always names exactly the hosts the page
// uses.

// The local service on this machine: the default of every address.
export const LOCAL_SERVICE = 'http://127.0.0.1:8787'

export function setting(value: string | undefined, fallback = ''): string {
  return value && value.trim() !== '' ? value.trim().replace(/\/+$/, '') : fallback
}

export interface ServiceAddresses {
  primary: string // the primary API host
  alternate: string // the alternate API host
  publicIp: string // the plain-text public-IPv4 lookup
}

// The addresses from their build settings, each defaulting to the local service.
export function serviceAddresses(raw: Partial<Record<keyof ServiceAddresses, string>>): ServiceAddresses {
  return {
    primary: setting(raw.primary, LOCAL_SERVICE),
    alternate: setting(raw.alternate, LOCAL_SERVICE),
    publicIp: setting(raw.publicIp, `${LOCAL_SERVICE}/ip`),
  }
}

// Scripts and styles only from the page's own files (no inline script, no eval); connections only
// to the page's own origin (the browser shell's bridge) and the service; images also as data:
// (server flags) and over https (an account's avatar); no plugins, no <base>, no form posts.
export function contentSecurityPolicy(addresses: ServiceAddresses): string {
  const origins = new Set(Object.values(addresses).map((address) => new URL(address).origin))
  return [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self'",
    `connect-src 'self' ${[...origins].join(' ')}`,
    "img-src 'self' data: https:",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ')
}
