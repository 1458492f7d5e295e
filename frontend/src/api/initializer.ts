// Chooses the API host at start-up and holds the single API client of the page.
import { NetConfig, PUBLIC_IP_URL, RiroConfig, type HostConfig } from '../config'
import { ACTIVE_ENVIRONMENT } from '../lib/keys'
import { loadString, saveString } from '../lib/storage'
import { ApiClient } from './client'
import type { Outcome } from './types'

export const HEALTH_TIMEOUT_MS = 5000
export const PUBLIC_IP_TIMEOUT_MS = 5000

export async function checkHealth(apiUrl: string): Promise<boolean> {
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), HEALTH_TIMEOUT_MS)
  try {
    const response = await fetch(`${apiUrl}/health/liveness`, { signal: controller.signal })
    return response.ok
  } catch {
    return false
  } finally {
    clearTimeout(timer)
  }
}

// The primary host when healthy, else the alternate when healthy, else the primary.
export async function selectHost(): Promise<HostConfig> {
  if (await checkHealth(RiroConfig.API_URL)) {
    await saveString(ACTIVE_ENVIRONMENT, 'Riro')
    return RiroConfig
  }
  if (await checkHealth(NetConfig.API_URL)) {
    await saveString(ACTIVE_ENVIRONMENT, 'Net')
    return NetConfig
  }
  await saveString(ACTIVE_ENVIRONMENT, 'Riro')
  return RiroConfig
}

let instance: ApiClient | null = null

// A client on the host chosen last time (the primary at first), so that nothing waits for the
// health checks, which take seconds when a host drops packets; `initializer` then picks anew.
export async function createApiOnLastHost(): Promise<ApiClient> {
  const last = await loadString(ACTIVE_ENVIRONMENT)
  instance = new ApiClient((last === 'Net' ? NetConfig : RiroConfig).API_URL)
  return instance
}

export async function initializer(): Promise<{ config: HostConfig; api: ApiClient }> {
  const config = { ...(await selectHost()) }
  if (!config.API_URL) throw new Error('API_URL is not defined in config')
  instance = new ApiClient(config.API_URL)
  return { config, api: instance }
}

export function getApi(): ApiClient {
  if (!instance) throw new Error('❌ API not initialized. Call initializer() first.')
  return instance
}

// The machine's public IPv4 address, asked of the lookup service without the API client's hooks.
export async function getPublicIPv4(): Promise<Outcome<{ ip: string }>> {
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(), PUBLIC_IP_TIMEOUT_MS)
  try {
    const response = await fetch(PUBLIC_IP_URL, { headers: { Accept: 'text/plain' }, signal: controller.signal })
    if (!response.ok) throw new Error(`HTTP ${response.status}`)
    const ip = (await response.text()).trim()
    return ip ? { kind: 'ok', ip } : { kind: 'bad-data', reason: 'unreadable' }
  } catch (err) {
    console.warn('Failed to get public IP, using fallback:', err)
    return { kind: 'ok', ip: '0.0.0.0' }
  } finally {
    clearTimeout(timer)
  }
}
