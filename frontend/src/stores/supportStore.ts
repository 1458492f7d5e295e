import { create } from 'zustand'
import { getApi } from '../api/initializer'
import type { Outcome, SupportTicket } from '../api/types'
import { errorText } from '../lib/errors'

interface SupportState {
  tickets: SupportTicket[]
  isLoading: boolean
  error: string | null
  getTickets: () => Promise<void>
  postTicket: (ticket: { message: string; subject: string }) => Promise<SupportTicket>
  postTicketMessage: (guid: string, text: string) => Promise<boolean>
  cancelTicketMessage: (guid: string) => Promise<boolean>
  // Forgets the signed-in account's tickets (sign-out).
  reset: () => void
}

export const useSupportStore = create<SupportState>()((set) => {
  // Runs a call: clears the error first; an outcome other than "ok" fails with its kind,
  // which is kept in `error`.
  async function call<T extends object>(request: () => Promise<Outcome<T>>): Promise<{ kind: 'ok' } & T> {
    set({ error: null })
    try {
      const outcome = await request()
      if (outcome.kind !== 'ok') throw new Error(outcome.kind)
      return outcome
    } catch (err) {
      set({ error: errorText(err) })
      console.warn('Support request failed:', errorText(err))
      throw err
    }
  }

  return {
    tickets: [],
    isLoading: false,
    error: null,

    getTickets: async () => {
      set({ isLoading: true })
      try {
        const outcome = await call(() => getApi().GetSupportTickets())
        set({ tickets: outcome.results })
      } finally {
        set({ isLoading: false })
      }
    },

    postTicket: async (ticket) => {
      const outcome = await call(() => getApi().PostSupportTickets(ticket))
      set((state) => ({ tickets: [outcome.result, ...state.tickets] }))
      return outcome.result
    },

    postTicketMessage: async (guid, text) => {
      await call(() => getApi().PostTicketMessage(guid, text))
      return true
    },

    cancelTicketMessage: async (guid) => {
      await call(() => getApi().CancleTicketMessage(guid))
      return true
    },

    reset: () => set({ tickets: [], isLoading: false, error: null }),
  }
})
