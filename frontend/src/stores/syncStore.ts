import { create } from 'zustand'
import { getApi } from '../api/initializer'
import type { SessionRecord } from '../api/types'
import { buildAppInstance } from '../lib/device'
import { errorText } from '../lib/errors'
import { APP_INSTANCE_SENT_KEY, AUTH_SESSION } from '../lib/keys'
import { load, loadString, saveString } from '../lib/storage'
import { useBeaconStore } from './beaconStore'

interface SyncState {
  // A synchronisation runs; screens meanwhile show what they have.
  isSyncing: boolean
  isSignedIn: boolean
  authenticatedData: SessionRecord | null
  error: string | null
  activeDevicesCount: number
  synchronize: () => Promise<void>
  // False when the device list could not be fetched.
  getDevices: () => Promise<boolean>
  sendPublicAppInstance: () => Promise<void>
  sendPostTenantAppInstance: () => Promise<void>
  // Forgets the signed-in account's data (sign-out).
  reset: () => void
}

const SIGNED_OUT = { isSyncing: false, isSignedIn: false, authenticatedData: null, error: null, activeDevicesCount: 0 }

export const SYNC_FAILED = 'Could not reach the service'

export const useSyncStore = create<SyncState>()((set, get) => ({
  ...SIGNED_OUT,

  reset: () => set(SIGNED_OUT),

  synchronize: async () => {
    set({ isSyncing: true })
    try {
      const session = await load<SessionRecord>(AUTH_SESSION)
      if (!session) return
      const beacons = useBeaconStore.getState()
      await Promise.all([beacons.getBeacon(), beacons.loadSelectedBeacon()])
      let failed = useBeaconStore.getState().loadError !== null
      const { selectedBeacon, fastestBeacon, selectBeacon } = useBeaconStore.getState()
      if (!selectedBeacon && fastestBeacon) {
        console.info('No beacon selected, selecting fastest beacon as default')
        await selectBeacon(fastestBeacon)
      }
      if (!(await get().getDevices())) failed = true
      await get().sendPublicAppInstance()
      await get().sendPostTenantAppInstance()
      // The user may have signed out, or the service refused the session, meanwhile.
      if (!(await load<SessionRecord>(AUTH_SESSION))) return
      set({ authenticatedData: session, isSignedIn: true, error: failed ? SYNC_FAILED : null })
    } catch (err) {
      console.error('Synchronization failed:', err)
      set({ isSignedIn: false, error: errorText(err) })
    } finally {
      set({ isSyncing: false })
    }
  },

  getDevices: async () => {
    const outcome = await getApi().GetActiveDevices()
    if (outcome.kind === 'ok') set({ activeDevicesCount: outcome.devices.length })
    else console.warn('Device list not loaded:', outcome.kind)
    return outcome.kind === 'ok'
  },

  sendPublicAppInstance: async () => {
    if ((await loadString(APP_INSTANCE_SENT_KEY)) === 'true') return
    const outcome = await getApi().PostPublicAppInstance(await buildAppInstance())
    if (outcome.kind === 'ok') await saveString(APP_INSTANCE_SENT_KEY, 'true')
    else console.warn('Public app-instance registration failed:', outcome.kind)
  },

  sendPostTenantAppInstance: async () => {
    const outcome = await getApi().PostTenantAppInstance(await buildAppInstance())
    console.info('Tenant app-instance registration:', outcome.kind)
  },
}))
