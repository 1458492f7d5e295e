// Build settings (Vite environment variables, read at build time). Only the service's addresses
// have defaults: the local service on this machine (lib/contentPolicy.ts, which the page's
// Content-Security-Policy is built from).
import { serviceAddresses, setting } from './lib/contentPolicy'

// Each setting is read by its own name: Vite then writes only the settings in use into the
// bundle, never the whole environment.
const SERVICE = serviceAddresses({
  primary: import.meta.env.VITE_API_URL_PRIMARY,
  alternate: import.meta.env.VITE_API_URL_ALTERNATE,
  publicIp: import.meta.env.VITE_PUBLIC_IP_URL,
})

export interface HostConfig {
  API_URL: string
}

// The primary and the alternate API host.
export const RiroConfig: HostConfig = { API_URL: SERVICE.primary }
export const NetConfig: HostConfig = { API_URL: SERVICE.alternate }

export const PUBLIC_IP_URL = SERVICE.publicIp

export const GOOGLE_CLIENT_ID = setting(import.meta.env.VITE_GOOGLE_CLIENT_ID)
export const GOOGLE_CLIENT_SECRET = setting(import.meta.env.VITE_GOOGLE_CLIENT_SECRET)
export const APPLE_SERVICES_ID = setting(import.meta.env.VITE_APPLE_SERVICES_ID)
export const APPLE_REDIRECT_URI = `${RiroConfig.API_URL}/signin-apple`

export const WEB_HOST = setting(import.meta.env.VITE_WEB_HOST)
export const TERMS_URL = `${WEB_HOST}/serviceterms`
export const PRIVACY_URL = `${WEB_HOST}/privacypolicy`

export const WEB_SITE_URL = WEB_HOST
export const SUPPORT_EMAIL = setting(import.meta.env.VITE_SUPPORT_EMAIL)

export const FRONTEND_VERSION = '0.1.0'
export const BUILD_TAG = `v${FRONTEND_VERSION}-prd`

// Application-group identifier passed with every WireGuard connection.
export const APP_GROUP = 'group.com.veltrano.vpn'
