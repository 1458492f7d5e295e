// Build settings (Vite environment variables, read at build time). Only the API hosts and the
// public-IPv4 lookup have defaults: the local service on this machine.
const LOCAL_SERVICE = 'http://127.0.0.1:8787'

function setting(value: string | undefined, fallback = ''): string {
  return value && value.trim() !== '' ? value.trim().replace(/\/+$/, '') : fallback
}

// Each setting is read by its own name: Vite then writes only the settings in use into the
// bundle, never the whole environment.
export interface HostConfig {
  API_URL: string
}

// The primary and the alternate API host.
export const RiroConfig: HostConfig = { API_URL: setting(import.meta.env.VITE_API_URL_PRIMARY, LOCAL_SERVICE) }
export const NetConfig: HostConfig = { API_URL: setting(import.meta.env.VITE_API_URL_ALTERNATE, LOCAL_SERVICE) }

export const PUBLIC_IP_URL = setting(import.meta.env.VITE_PUBLIC_IP_URL, `${LOCAL_SERVICE}/ip`)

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
