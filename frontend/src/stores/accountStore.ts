import { create } from 'zustand'

// Account deletion and cache clearing; the actions come with the account screens.
interface AccountState {
  isDeleting: boolean
  deleteError: string | null
  isClearingCache: boolean
}

export const useAccountStore = create<AccountState>()(() => ({
  isDeleting: false,
  deleteError: null,
  isClearingCache: false,
}))
