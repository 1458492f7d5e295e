import { describe, expect, it, vi } from 'vitest'
import { envelope, setUpApi } from '../test/fakeApi'
import { installFakeShell } from '../test/fakeShell'
import { useAccountStore } from './accountStore'
import { useSupportStore } from './supportStore'

describe('cache clearing', () => {
  it('deletes exactly the cache keys in one call', async () => {
    const shell = installFakeShell()
    const kept = ['auth_session', 'cachedBeacons', 'resend_attempts_a@b.io', 'killSwitch', 'disconnectsOnSleep', 'firstLaunch']
    const cleared = ['lastFetchTime', 'appInstanceSent', 'connection_guid', 'active_environment', 'favList', 'selectedBeacon', 'selectedProtocol']
    for (const key of [...kept, ...cleared]) shell.store.set(key, '{}')
    expect(await useAccountStore.getState().clearCache()).toBe(true)
    expect(shell.callsOf('ClearBolt')).toEqual([
      [['lastFetchTime', 'resend_attempts', 'resend_timestamp', 'appInstanceSent', 'connection_guid', 'active_environment', 'favList', 'selectedBeacon', 'selectedProtocol']],
    ])
    expect([...shell.store.keys()].sort()).toEqual([...kept].sort())
  })
})

describe('account deletion', () => {
  it.each([
    ['ok', { body: envelope(null) }, true, null],
    ['refused', { body: envelope(null, ['NOPE']) }, false, 'Failed to delete account. Please try again or contact support.'],
    ['failed', { status: 500 }, false, 'Failed to delete account. Please try again or contact support.'],
  ])('%s', async (_, reply, deleted, error) => {
    installFakeShell()
    await setUpApi(() => reply)
    expect(await useAccountStore.getState().deleteAccount()).toBe(deleted)
    expect(useAccountStore.getState()).toMatchObject({ isDeleting: false, deleteError: error })
  })
})

describe('support store', () => {
  const ticket = (n: number) => ({ Guid: `t${n}`, TicketNumber: String(n), Subject: `s${n}`, Status: { Code: 'New' }, CreatedOn: '2026-12-01T10:00:00Z', Chats: [] })

  it('a new ticket is at the top before the list is fetched again', async () => {
    installFakeShell()
    await setUpApi((request) =>
      request.url === '/TenantArea/Support/Tickets' ? { body: envelope(ticket(3)) } : { body: envelope({ Data: [ticket(2), ticket(1)] }) },
    )
    await useSupportStore.getState().getTickets()
    await useSupportStore.getState().postTicket({ message: 'It drops', subject: 'Drops' })
    expect(useSupportStore.getState().tickets.map((t) => t.Guid)).toEqual(['t3', 't2', 't1'])
  })

  it('a refused call fails with its kind and keeps it as the error', async () => {
    installFakeShell()
    await setUpApi(() => ({ body: envelope(null, ['CLOSED']) }))
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    await expect(useSupportStore.getState().cancelTicketMessage('t1')).rejects.toThrow('rejected')
    expect(useSupportStore.getState().error).toBe('rejected')
  })
})
