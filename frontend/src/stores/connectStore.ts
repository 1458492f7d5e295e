import { create } from 'zustand'

// State of the connect action; its actions come with the connection flow.
interface ConnectState {
  isConnecting: boolean
  connectionError: string | null
}

export const useConnectStore = create<ConnectState>()(() => ({
  isConnecting: false,
  connectionError: null,
}))
