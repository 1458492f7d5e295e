// A stored response with the time it was saved, fresh for a number of whole hours.
import { load, save } from './storage'

const HOUR_MS = 60 * 60 * 1000

interface CacheRecord<T> {
  response: T
  time: number
}

export class ResponseCache<T> {
  constructor(
    private readonly key: string,
    private readonly maxAgeHours = 2,
  ) {}

  validateCacheAge(time: number, now = Date.now()): boolean {
    return Math.trunc((now - time) / HOUR_MS) < this.maxAgeHours
  }

  async getCachedResponse(): Promise<T | null> {
    const record = await load<CacheRecord<T>>(this.key)
    if (!record || typeof record.time !== 'number' || !this.validateCacheAge(record.time)) return null
    return record.response ?? null
  }

  async setCachedResponse(value: T): Promise<boolean> {
    return save(this.key, { response: value, time: Date.now() })
  }
}
