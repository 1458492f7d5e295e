import { create } from 'zustand'
import { getApi } from '../api/initializer'
import {
  ACTIVE_ENVIRONMENT,
  APP_INSTANCE_SENT_KEY,
  CONNECTION_GUID,
  FAVORITES_KEY,
  LAST_FETCH_TIME_KEY,
  RESEND_ATTEMPTS,
  RESEND_TIMESTAMP,
  SELECTED_BEACON_KEY,
  SELECTED_PROTOCOL_KEY,
} from '../lib/keys'
import { clear } from '../lib/storage'

// Exactly the keys cache clearing deletes. The session, the server cache, the per-address
// resend records and the settings stay.
export const CACHE_KEYS = [
  LAST_FETCH_TIME_KEY,
  RESEND_ATTEMPTS,
  RESEND_TIMESTAMP,
  APP_INSTANCE_SENT_KEY,
  CONNECTION_GUID,
  ACTIVE_ENVIRONMENT,
  FAVORITES_KEY,
  SELECTED_BEACON_KEY,
  SELECTED_PROTOCOL_KEY,
]

interface AccountState {
  isDeleting: boolean
  deleteError: string | null
  isClearingCache: boolean
  // True when the service deleted the account.
  deleteAccount: () => Promise<boolean>
  clearCache: () => Promise<boolean>
  resetError: () => void
}

export const useAccountStore = create<AccountState>()((set) => ({
  isDeleting: false,
  deleteError: null,
  isClearingCache: false,

  deleteAccount: async () => {
    set({ isDeleting: true, deleteError: null })
    try {
      const outcome = await getApi().DeleteAccount()
      if (outcome.kind === 'ok') return true
      set({ deleteError: 'Failed to delete account. Please try again or contact support.' })
      return false
    } catch (err) {
      console.warn('Account deletion failed:', err)
      set({ deleteError: 'An unexpected error occurred. Please try again.' })
      return false
    } finally {
      set({ isDeleting: false })
    }
  },

  clearCache: async () => {
    set({ isClearingCache: true })
    try {
      await clear(CACHE_KEYS)
      return true
    } finally {
      set({ isClearingCache: false })
    }
  },

  resetError: () => set({ deleteError: null }),
}))
