/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_API_URL_PRIMARY?: string
  readonly VITE_API_URL_ALTERNATE?: string
  readonly VITE_PUBLIC_IP_URL?: string
  readonly VITE_GOOGLE_CLIENT_ID?: string
  readonly VITE_GOOGLE_CLIENT_SECRET?: string
  readonly VITE_APPLE_SERVICES_ID?: string
  readonly VITE_WEB_HOST?: string
  readonly VITE_SUPPORT_EMAIL?: string
}
