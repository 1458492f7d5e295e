import { describe, expect, it } from 'vitest'
import { beacon } from '../test/beacons'
import { formatBytes, formatElapsed } from './format'
import { filterLogs } from '../screens/LogsScreen'
import { ticketProblem } from '../screens/support'
import { visibleServers } from './serverList'

describe('elapsed time', () => {
  const now = Date.parse('2026-12-15T12:00:00Z')
  it.each([
    [3725, '01:02:05'],
    [100 * 3600, '100:00:00'],
    [0, '00:00:00'],
    [-30, '00:00:00'],
  ])('%i seconds connected shows %s', (seconds, shown) => {
    expect(formatElapsed(new Date(now - seconds * 1000).toISOString(), now)).toBe(shown)
  })

  it.each([null, '', 'yesterday'])('%j shows 00:00:00', (date) => {
    expect(formatElapsed(date, now)).toBe('00:00:00')
  })
})

describe('byte counts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1048576, '1 MB'],
    [5 * 1024 ** 4, '5 TB'],
  ])('%i bytes shows %s', (count, shown) => {
    expect(formatBytes(count)).toBe(shown)
  })
})

describe('visible servers', () => {
  const paris = beacon(1, { City: 'Paris', Description: 'France', ping: 80 })
  const parma = beacon(2, { City: 'Rome', Description: 'Parma region', ping: 20 })
  const oslo = beacon(3, { City: 'Oslo', Description: 'Norway', ping: 5 })
  const free = beacon(4, { City: 'Berlin', Description: 'Germany', IsFreemium: true, ping: 50 })
  const all = [paris, parma, oslo, free]

  it('a search for par finds City and Description in any letter case', () => {
    expect(visibleServers(all, [], 'premium', 'PAR', 'ping').map((b) => b.City)).toEqual(['Rome', 'Paris'])
  })

  it.each([
    ['premium', 'ping', ['Oslo', 'Rome', 'Paris']],
    ['premium', 'alpha', ['Oslo', 'Paris', 'Rome']],
    ['free', 'ping', ['Berlin']],
  ] as const)('%s sorted by %s', (tab, sort, cities) => {
    expect(visibleServers(all, [], tab, '', sort).map((b) => b.City)).toEqual(cities)
  })

  it('the favourites tab filters the favourite list', () => {
    expect(visibleServers(all, [paris, oslo], 'favorites', 'os', 'ping').map((b) => b.City)).toEqual(['Oslo'])
  })
})

describe('log filter', () => {
  const text = 'info: started\nERROR: handshake failed\ndebug: retry after error'
  it.each([
    ['', text],
    ['ERR', 'ERROR: handshake failed\ndebug: retry after error'],
    ['warn', 'No matching logs found'],
  ])('filter %j', (filter, shown) => {
    expect(filterLogs(text, filter)).toBe(shown)
  })
})

describe('new ticket validation', () => {
  it.each([
    ['   ', 'text', 'Subject is required'],
    ['Slow', '  \n ', 'Description is required'],
    ['S'.repeat(100), 'text', null],
  ])('subject %j, description %j', (subject, description, problem) => {
    expect(ticketProblem(subject, description)).toBe(problem)
  })
})
