import { cleanup, configure } from '@testing-library/react'
import { afterEach, beforeEach, vi } from 'vitest'
import { useAccountStore } from '../stores/accountStore'
import { useAuthStore } from '../stores/authStore'
import { useBeaconStore } from '../stores/beaconStore'
import { useConnectStore } from '../stores/connectStore'
import { useSupportStore } from '../stores/supportStore'
import { useSyncStore } from '../stores/syncStore'
import { useVpnStore } from '../stores/vpnStore'

// Components render as the page renders them: effects run, are cleaned up and run again.
configure({ reactStrictMode: true })

// Every test starts from the stores' initial state.
interface ResettableStore {
  getInitialState: () => object
  setState: (state: object, replace: true) => void
}
const STORES: ResettableStore[] = [useAccountStore, useAuthStore, useBeaconStore, useConnectStore, useSupportStore, useSyncStore, useVpnStore] as never

// A console error that a test did not expect (by replacing console.error itself) fails it.
let unexpectedErrors: unknown[][] = []
const realConsoleError = console.error

beforeEach(() => {
  unexpectedErrors = []
  console.error = (...args: unknown[]) => {
    unexpectedErrors.push(args)
    realConsoleError(...args)
  }
})

afterEach(() => {
  cleanup()
  delete window.veltranoShell
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
  vi.useRealTimers()
  for (const store of STORES) store.setState(store.getInitialState(), true)
  console.error = realConsoleError
  if (unexpectedErrors.length > 0) {
    const first = unexpectedErrors[0].map((arg) => (arg instanceof Error ? arg.message : String(arg))).join(' ')
    throw new Error(`unexpected console.error (${unexpectedErrors.length}): ${first}`)
  }
})
