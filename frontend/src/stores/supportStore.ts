import { create } from 'zustand'
import type { SupportTicket } from '../api/types'

// Support tickets; the actions come with the support screens.
interface SupportState {
  tickets: SupportTicket[]
  isLoading: boolean
  error: string | null
}

export const useSupportStore = create<SupportState>()(() => ({
  tickets: [],
  isLoading: false,
  error: null,
}))
