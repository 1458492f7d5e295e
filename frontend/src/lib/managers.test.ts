import { describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fakeShell'
import { createShadowsocksManager, createWireGuardManager, normalizeStatus } from './managers'

// Lets pending promise callbacks run.
const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('status normalisation', () => {
  it.each([
    ['connected', 'connected'],
    ['connecting', 'connecting'],
    ['disconnected', 'disconnected'],
    ['disconnecting', 'disconnecting'],
    ['switching', 'switching'],
    ['error', 'error'],
    ['Connected', 'disconnected'],
    ['', 'disconnected'],
    [null, 'disconnected'],
    [42, 'disconnected'],
  ])('%j becomes %s', (input, expected) => {
    expect(normalizeStatus(input)).toBe(expected)
  })
})

describe('protocol manager wrappers', () => {
  it('calls listeners only when the status changes, and normalises events', async () => {
    const shell = installFakeShell({ GetCurrentVPNStatus: () => 'disconnected' })
    const manager = createWireGuardManager()
    const seen: string[] = []
    manager.addVPNStatusListener((status) => seen.push(status))
    await settle()
    shell.emit('VPNStatusDidChange', 'connecting')
    shell.emit('VPNStatusDidChange', 'connecting')
    shell.emit('VPNStatusDidChange', 'connected')
    shell.emit('VPNStatusDidChange', 'error')
    shell.emit('VPNStatusDidChange', 'bogus')
    expect(seen).toEqual(['disconnected', 'connecting', 'connected', 'error', 'disconnected'])
  })

  it('calls a late listener at once with the last known status', async () => {
    const shell = installFakeShell({ GetShadowsocksStatus: () => 'disconnected' })
    const manager = createShadowsocksManager()
    manager.addVPNStatusListener(() => {})
    await settle()
    shell.emit('VPNStatusDidChange', 'connected')
    const late = vi.fn()
    manager.addVPNStatusListener(late)
    expect(late).toHaveBeenCalledExactlyOnceWith('connected')
  })

  it('asks the back end for the initial status once, however many callers wait for it', async () => {
    let answer: (status: string) => void = () => {}
    const shell = installFakeShell({
      GetCurrentVPNStatus: () => new Promise<string>((resolve) => (answer = resolve)),
    })
    const manager = createWireGuardManager()
    const first = vi.fn()
    const second = vi.fn()
    manager.addVPNStatusListener(first)
    manager.addVPNStatusListener(second)
    manager.addVPNErrorListener(() => {})
    answer('connected')
    await settle()
    manager.addVPNStatusListener(() => {})
    await settle()
    expect(shell.callsOf('GetCurrentVPNStatus')).toHaveLength(1)
    expect(first.mock.calls).toEqual([['disconnected'], ['connected']])
    expect(second.mock.calls).toEqual([['disconnected'], ['connected']])
  })

  it('keeps the last known status when the initial load or a query fails', async () => {
    const shell = installFakeShell({ GetCurrentVPNStatus: () => Promise.reject('service not ready') })
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const manager = createWireGuardManager()
    const listener = vi.fn()
    manager.addVPNStatusListener(listener)
    await settle()
    shell.emit('VPNStatusDidChange', 'connected')
    expect(await manager.getCurrentVPNStatus()).toBe('connected')
    expect(listener.mock.calls).toEqual([['disconnected'], ['connected']])
  })

  it('getCurrentVPNStatus normalises, notifies and returns the back end status', async () => {
    installFakeShell({ GetShadowsocksStatus: () => 'disconnecting' })
    const manager = createShadowsocksManager()
    const listener = vi.fn()
    manager.addVPNStatusListener(listener)
    expect(await manager.getCurrentVPNStatus()).toBe('disconnecting')
    expect(listener).toHaveBeenLastCalledWith('disconnecting')
  })

  it('passes failure messages to error listeners until they are removed', async () => {
    const shell = installFakeShell({ GetCurrentVPNStatus: () => 'disconnected' })
    const manager = createWireGuardManager()
    const errors: string[] = []
    const remove = manager.addVPNErrorListener((message) => errors.push(message))
    shell.emit('VPNDidFail', 'tunnel start failed: timeout')
    remove()
    shell.emit('VPNDidFail', 'ignored')
    expect(errors).toEqual(['tunnel start failed: timeout'])
  })

  it('a removed status listener hears nothing more', async () => {
    const shell = installFakeShell({ GetCurrentVPNStatus: () => 'disconnected' })
    const manager = createWireGuardManager()
    const listener = vi.fn()
    const remove = manager.addVPNStatusListener(listener)
    await settle()
    remove()
    shell.emit('VPNStatusDidChange', 'connected')
    expect(listener.mock.calls).toEqual([['disconnected']])
  })

  it.each([
    ['WireGuard', createWireGuardManager, ['InitializeWireGuard', 'ConnectVPN', 'DisconnectVPN']],
    ['Shadowsocks', createShadowsocksManager, ['InitializeShadowsocks', 'ConnectShadowsocks', 'DisconnectShadowsocks']],
  ])('%s passes results through and re-throws failures', async (_, create, [init, connect, disconnect]) => {
    const shell = installFakeShell({
      [init]: () => 'initialized',
      [connect]: () => Promise.reject('tunnel not initialized'),
      [disconnect]: () => 'disconnected',
    })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const manager = create()
    expect(await manager.initialize({ tunnelIdentifier: 'tunnel' })).toBe('initialized')
    await expect(manager.connect()).rejects.toBe('tunnel not initialized')
    expect(await manager.disconnect()).toBe('disconnected')
    expect(shell.callsOf(init)).toEqual([[{ tunnelIdentifier: 'tunnel' }]])
  })
})

describe('a status answer overtaken by an event', () => {
  it.each([
    ['the initial status load', (manager: ReturnType<typeof createWireGuardManager>) => manager.addVPNStatusListener(() => {})],
    ['a status query', (manager: ReturnType<typeof createWireGuardManager>) => manager.getCurrentVPNStatus()],
  ])('%s does not overwrite the newer event', async (_, ask) => {
    let answer: (status: string) => void = () => {}
    const pending = new Promise<string>((resolve) => (answer = resolve))
    const shell = installFakeShell({ GetCurrentVPNStatus: () => pending })
    const manager = createWireGuardManager()
    const seen: string[] = []
    const asked = ask(manager)
    manager.addVPNStatusListener((status) => seen.push(status))
    shell.emit('VPNStatusDidChange', 'connected')
    answer('connecting')
    await asked
    await settle()
    expect(seen.at(-1)).toBe('connected')
  })
})
