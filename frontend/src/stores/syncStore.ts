import { create } from 'zustand'
import { getApi } from '../api/initializer'
import type { SessionRecord } from '../api/types'
import { buildAppInstance } from '../lib/device'
import { errorText } from '../lib/errors'
import { APP_INSTANCE_SENT_KEY, AUTH_SESSION } from '../lib/keys'
import { load, loadString, saveString } from '../lib/storage'
import { useBeaconStore } from './beaconStore'

interface SyncState {
  isSignedIn: boolean
  authenticatedData: SessionRecord | null
  error: string | null
  activeDevicesCount: number
  synchronize: () => Promise<void>
  getDevices: () => Promise<void>
  sendPublicAppInstance: () => Promise<void>
  sendPostTenantAppInstance: () => Promise<void>
  // Forgets the signed-in account's data (sign-out).
  reset: () => void
}

const SIGNED_OUT = { isSignedIn: false, authenticatedData: null, error: null, activeDevicesCount: 0 }

export const useSyncStore = create<SyncState>()((set, get) => ({
  ...SIGNED_OUT,

  reset: () => set(SIGNED_OUT),

  synchronize: async () => {
    try {
      const session = await load<SessionRecord>(AUTH_SESSION)
      if (!session) return
      const beacons = useBeaconStore.getState()
      await Promise.all([beacons.getBeacon(), beacons.loadSelectedBeacon()])
      const { selectedBeacon, fastestBeacon, selectBeacon } = useBeaconStore.getState()
      if (!selectedBeacon && fastestBeacon) {
        console.info('No beacon selected, selecting fastest beacon as default')
        await selectBeacon(fastestBeacon)
      }
      await get().getDevices()
      await get().sendPublicAppInstance()
      await get().sendPostTenantAppInstance()
      // The user may have signed out, or the service refused the session, meanwhile.
      if (!(await load<SessionRecord>(AUTH_SESSION))) return
      set({ authenticatedData: session, isSignedIn: true })
    } catch (err) {
      console.error('Synchronization failed:', err)
      set({ isSignedIn: false, error: errorText(err) })
    }
  },

  getDevices: async () => {
    const outcome = await getApi().GetActiveDevices()
    if (outcome.kind === 'ok') set({ activeDevicesCount: outcome.devices.length })
    else console.warn('Device list not loaded:', outcome.kind)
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
