// Storage wrappers over the back end's encrypted store. None of them ever throws:
// a missing key and a failure both give the empty result.
import {
  ClearBolt,
  isBackendAvailable,
  LoadBoltJSON,
  LoadBoltString,
  RemoveBolt,
  SaveBoltJSON,
  SaveBoltString,
  type JsonObject,
} from '../backend'
import { errorText } from './errors'
import { CONNECTION_GUID } from './keys'

// The store's JSON methods take objects only, so a list travels boxed.
interface BoxedList {
  __boxed: 'array'
  v: 1
  items: unknown[]
}

function box(items: unknown[]): BoxedList {
  return { __boxed: 'array', v: 1, items }
}

function unbox(value: unknown): unknown {
  if (value !== null && typeof value === 'object' && Array.isArray((value as { items?: unknown }).items)) {
    return (value as { items: unknown[] }).items
  }
  return value
}

function isNotFound(err: unknown): boolean {
  return errorText(err).toLowerCase().includes('not found')
}

function backendMissing(operation: string, key: string): boolean {
  if (isBackendAvailable()) return false
  console.warn(`${operation}: back end not available for key "${key}"`)
  return true
}

export async function loadString(key: string): Promise<string | null> {
  if (backendMissing('loadString', key)) return null
  try {
    const value = await LoadBoltString(key)
    return typeof value === 'string' ? value : null
  } catch (err) {
    if (!isNotFound(err)) console.error('loadString failed:', err)
    return null
  }
}

export async function saveString(key: string, value: unknown): Promise<boolean> {
  if (backendMissing('saveString', key)) return false
  if (typeof value !== 'string') {
    console.error(`saveString expected a string, got ${typeof value}`)
    return false
  }
  try {
    await SaveBoltString(key, value)
    return true
  } catch (err) {
    console.error('saveString failed:', err)
    return false
  }
}

export async function load<T = unknown>(key: string): Promise<T | null> {
  if (backendMissing('load', key)) return null
  try {
    const value = await LoadBoltJSON(key)
    return (value === undefined ? null : unbox(value)) as T | null
  } catch (err) {
    if (!isNotFound(err)) console.error('load (JSON) failed:', err)
    return null
  }
}

export async function save(key: string, value: unknown): Promise<boolean> {
  if (backendMissing('save', key)) return false
  if (typeof value === 'string') {
    console.error('save expected object/array, but got string. Use saveString() instead.')
    return false
  }
  try {
    await SaveBoltJSON(key, (Array.isArray(value) ? box(value) : value) as JsonObject)
    return true
  } catch (err) {
    console.error('save (JSON) failed:', err)
    return false
  }
}

export async function remove(key: string): Promise<void> {
  if (backendMissing('remove', key)) return
  try {
    await RemoveBolt(key)
  } catch (err) {
    if (!isNotFound(err)) console.error('remove failed:', err)
  }
}

export async function clear(keys: string[]): Promise<void> {
  if (backendMissing('clear', keys.join(', '))) return
  try {
    await ClearBolt(keys)
  } catch (err) {
    if (!isNotFound(err)) console.error('clear failed:', err)
  }
}

async function loadGuids(): Promise<string[]> {
  const list = await load<unknown>(CONNECTION_GUID)
  return Array.isArray(list) ? list.filter((item): item is string => typeof item === 'string') : []
}

// Connection grants not yet reported as ended.
export async function addConnectionGuid(guid: string): Promise<void> {
  const list = await loadGuids()
  if (!list.includes(guid)) list.push(guid)
  if (!(await save(CONNECTION_GUID, list))) console.error('Failed to add guid to storage:', guid)
}

export async function removeConnectionGuid(guid: string): Promise<void> {
  const list = (await loadGuids()).filter((item) => item !== guid)
  if (!(await save(CONNECTION_GUID, list))) console.error('Failed to remove guid from storage:', guid)
}
