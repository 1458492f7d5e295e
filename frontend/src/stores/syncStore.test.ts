import { describe, expect, it, vi } from 'vitest'
import { installFakeShell } from '../test/fakeShell'

describe('synchronisation', () => {
  it('without a stored session changes nothing', async () => {
    vi.resetModules()
    const { useSyncStore } = await import('./syncStore')
    const shell = installFakeShell()
    await useSyncStore.getState().synchronize()
    expect(useSyncStore.getState()).toMatchObject({ isSignedIn: false, error: null, authenticatedData: null })
    expect(shell.calls.map((c) => c.method)).toEqual(['LoadBoltJSON'])
  })

  it('a failure marks the user not synchronised with its text', async () => {
    vi.resetModules()
    const { useSyncStore } = await import('./syncStore')
    const shell = installFakeShell()
    shell.store.set('auth_session', JSON.stringify({ tokens: { accessToken: 'a' }, decoded: null }))
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    useSyncStore.setState({ isSignedIn: true })
    await useSyncStore.getState().synchronize()
    expect(useSyncStore.getState()).toMatchObject({
      isSignedIn: false,
      error: '❌ API not initialized. Call initializer() first.',
    })
    expect(error).toHaveBeenCalledWith('Synchronization failed:', expect.any(Error))
  })
})
