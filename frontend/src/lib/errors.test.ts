import { describe, expect, it } from 'vitest'
import { withServiceHint } from './errors'

describe('withServiceHint', () => {
  it.each([
    ['the Veltrano service is not running', 'the Veltrano service is not running. Start it with: sudo systemctl start veltrano-manager'],
    ['busy: another client drives the connections', 'busy: another client drives the connections'],
    ['handshake did not complete', 'handshake did not complete'],
  ])('%s', (text, shown) => {
    expect(withServiceHint(text)).toBe(shown)
  })
})
