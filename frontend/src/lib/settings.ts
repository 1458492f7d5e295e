// The user's switches, kept as JSON records with one boolean `value`.
import { DISCONNECTS_ON_SLEEP, KILL_SWITCH } from './keys'
import { load, save } from './storage'

export async function loadSwitch(key: string): Promise<boolean | null> {
  const record = await load<{ value?: unknown }>(key)
  return record && typeof record.value === 'boolean' ? record.value : null
}

export function saveSwitch(key: string, value: boolean): Promise<boolean> {
  return save(key, { value })
}

export interface ConnectionSettings {
  killSwitch: boolean
  disconnectOnSleep: boolean
}

// Without a record the kill switch counts as on and disconnect on sleep as off.
export async function loadConnectionSettings(): Promise<ConnectionSettings> {
  const [killSwitch, disconnectOnSleep] = await Promise.all([loadSwitch(KILL_SWITCH), loadSwitch(DISCONNECTS_ON_SLEEP)])
  return { killSwitch: killSwitch ?? true, disconnectOnSleep: disconnectOnSleep ?? false }
}
