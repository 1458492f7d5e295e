import { describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fakeShell'
import { addConnectionGuid, clear, load, loadString, remove, save, saveString } from './storage'

describe('storage wrappers', () => {
  it('saves a list boxed and loads it back as the same list', async () => {
    const shell = installFakeShell()
    const list = [{ Id: 'a' }, { Id: 'b' }]
    expect(await save('favList', list)).toBe(true)
    expect(JSON.parse(shell.store.get('favList')!)).toEqual({ __boxed: 'array', v: 1, items: list })
    expect(await load('favList')).toEqual(list)
  })

  it.each([
    ['an object with an items list and no marker', { items: [1, 2] }, [1, 2]],
    ['an object whose items is not a list', { items: 'x', other: 1 }, { items: 'x', other: 1 }],
    ['a plain object', { value: true }, { value: true }],
  ])('loads %s', async (_, stored, expected) => {
    const shell = installFakeShell()
    shell.store.set('k', JSON.stringify(stored))
    expect(await load('k')).toEqual(expected)
  })

  it.each([
    ['save with text', () => save('k', 'text'), 'save expected object/array, but got string. Use saveString() instead.'],
    ['saveString with a number', () => saveString('k', 42), 'saveString expected a string, got number'],
    ['saveString with an object', () => saveString('k', { a: 1 }), 'saveString expected a string, got object'],
  ])('refuses %s: saves nothing and returns false', async (_, run, message) => {
    const shell = installFakeShell()
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(await run()).toBe(false)
    expect(shell.store.size).toBe(0)
    expect(error).toHaveBeenCalledWith(message)
  })

  it('round-trips text', async () => {
    installFakeShell()
    expect(await saveString('lastFetchTime', '1700000000000')).toBe(true)
    expect(await loadString('lastFetchTime')).toBe('1700000000000')
  })

  it('answers null for a key never written, without logging', async () => {
    installFakeShell()
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(await loadString('nothing')).toBeNull()
    expect(await load('nothing')).toBeNull()
    expect(error).not.toHaveBeenCalled()
  })

  it('treats "Not Found" in any letter case as absent', async () => {
    installFakeShell({ LoadBoltJSON: () => Promise.reject('Record NOT FOUND') })
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(await load('k')).toBeNull()
    expect(error).not.toHaveBeenCalled()
  })

  it.each([
    ['loadString', () => loadString('k'), null, 'loadString failed:'],
    ['load', () => load('k'), null, 'load (JSON) failed:'],
    ['saveString', () => saveString('k', 'v'), false, 'saveString failed:'],
    ['save', () => save('k', {}), false, 'save (JSON) failed:'],
    ['remove', () => remove('k'), undefined, 'remove failed:'],
    ['clear', () => clear(['k']), undefined, 'clear failed:'],
  ])('%s logs any other error and gives the empty result', async (_, run, empty, message) => {
    const fail = () => Promise.reject('database is closed')
    installFakeShell({
      LoadBoltString: fail,
      LoadBoltJSON: fail,
      SaveBoltString: fail,
      SaveBoltJSON: fail,
      RemoveBolt: fail,
      ClearBolt: fail,
    })
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(await run()).toBe(empty)
    expect(error).toHaveBeenCalledWith(message, 'database is closed')
  })

  it('warns and gives the empty result when no shell is there', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(await loadString('auth_session')).toBeNull()
    expect(await save('favList', [])).toBe(false)
    expect(warn).toHaveBeenCalledWith('loadString: back end not available for key "auth_session"')
    expect(warn).toHaveBeenCalledWith('save: back end not available for key "favList"')
  })

  it('clear deletes exactly the listed keys', async () => {
    const shell = installFakeShell()
    for (const key of ['favList', 'selectedBeacon', 'auth_session']) shell.store.set(key, '{}')
    await clear(['favList', 'selectedBeacon'])
    expect([...shell.store.keys()]).toEqual(['auth_session'])
    expect(shell.callsOf('ClearBolt')).toEqual([[['favList', 'selectedBeacon']]])
  })

  it('adds a grant identifier once and keeps the list boxed', async () => {
    const shell = installFakeShell()
    await addConnectionGuid('g1')
    await addConnectionGuid('g2')
    await addConnectionGuid('g1')
    expect(JSON.parse(shell.store.get('connection_guid')!)).toEqual({ __boxed: 'array', v: 1, items: ['g1', 'g2'] })
  })
})
