import { describe, expect, it } from 'vitest'
import { withLogs } from './ticketLogs'

const numbered = (count: number) => Array.from({ length: count }, (_, i) => `line ${i + 1}`).join('\n')

describe('logs attached to a ticket', () => {
  it.each([
    ['no log: the description alone', '', 'It drops.'],
    ['a short log whole', 'a\nb\n', 'It drops.\n\n--- App logs (last 2 lines) ---\na\nb'],
    ['a long log: its last 200 lines', numbered(250), `It drops.\n\n--- App logs (last 200 lines) ---\n${numbered(250).split('\n').slice(50).join('\n')}`],
  ])('%s', (_, logs, message) => {
    expect(withLogs('It drops.', logs)).toBe(message)
  })
})
