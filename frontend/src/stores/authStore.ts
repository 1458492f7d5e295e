import { create } from 'zustand'
import { ClearOAuthResult } from '../backend'
import { decodeClaims, type TokenClaims } from '../api/claims'
import { onSessionRejected } from '../api/client'
import { getApi } from '../api/initializer'
import type { AppleRecord, GoogleRecord, SessionRecord } from '../api/types'
import { APPLE_REDIRECT_URI, APPLE_SERVICES_ID, GOOGLE_CLIENT_ID, GOOGLE_CLIENT_SECRET } from '../config'
import { AUTH_SESSION } from '../lib/keys'
import { runProviderLoop, SIGN_IN_NOT_OPENED } from '../lib/oauth'
import { load, remove, save } from '../lib/storage'
import { useConnectStore } from './connectStore'
import { useSupportStore } from './supportStore'
import { useVpnStore } from './vpnStore'
import { useSyncStore } from './syncStore'

type Provider = 'google' | 'apple'

// One cancel flag per provider, beside the store.
const cancelFlags: Record<Provider, boolean> = { google: false, apple: false }

export const SESSION_EXPIRED_NOTICE = 'Your session has expired. Please sign in again.'

// Counts the sessions the service refused, so a sign-in or session load that was running
// meanwhile does not mark the user signed in afterwards.
let sessionRejections = 0

function isExpired(claims: TokenClaims | null | undefined, now = Date.now()): boolean {
  return typeof claims?.exp === 'number' && claims.exp * 1000 <= now
}

interface OAuthUser {
  email?: string
  name?: string
  picture?: string
}

interface AuthState {
  isAuthenticated: boolean | null
  user: SessionRecord | null
  authLoading: boolean
  loginWithGoogle: () => Promise<void>
  loginWithApple: () => Promise<void>
  cancelGoogleLogin: () => void
  cancelAppleLogin: () => void
  completeLogin: (session: SessionRecord) => Promise<void>
  logout: () => Promise<void>
  expireSession: () => Promise<void>
  loadSession: () => Promise<void>
  // Why the user was sent back to the sign-in screen, shown there; null when nothing to say.
  signInNotice: string | null
}

function claimsOrNull(token: string): TokenClaims | null {
  try {
    return decodeClaims(token)
  } catch (err) {
    console.warn('Access token could not be decoded:', err)
    return null
  }
}

function googleRecord(result: Record<string, unknown>): GoogleRecord {
  const user = (result.user ?? {}) as OAuthUser
  return {
    idToken: result.idToken as string,
    email: user.email as string,
    SubId: null,
    name: user.name as string,
    avatar: user.picture as string,
    channel: 'google',
    os: 'windows',
  }
}

function appleRecord(result: Record<string, unknown>): AppleRecord {
  const user = (result.user ?? {}) as OAuthUser
  const text = (value: unknown) => (value === undefined ? null : (value as string))
  return {
    provider: 'apple',
    platform: 'windows',
    accessToken: text(result.accessToken),
    refreshToken: text(result.refreshToken),
    idToken: text(result.idToken),
    expiry: text(result.expiry),
    email: text(user.email),
    name: text(user.name),
    avatar: text(user.picture),
    raw: result,
    redirectUri: APPLE_REDIRECT_URI,
  }
}

// Apple's client secret is signed on the service, which exchanges the code: the page holds no key.
function appleConfiguration(): string {
  return JSON.stringify({ redirectUri: APPLE_REDIRECT_URI })
}

export const useAuthStore = create<AuthState>()((set, get) => {
  async function providerLogin(
    provider: Provider,
    clientId: string,
    payload: string,
    buildRecord: (result: Record<string, unknown>) => GoogleRecord | AppleRecord,
  ): Promise<void> {
    set({ authLoading: true })
    cancelFlags[provider] = false
    try {
      const result = await runProviderLoop({
        provider,
        clientId,
        payload,
        windowName: `${provider}_oauth_popup`,
        isCancelled: () => cancelFlags[provider],
      })
      const record = buildRecord(result)
      const outcome = await getApi().LoginAuth2(record)
      if (outcome.kind !== 'ok') throw new Error('API login failed')
      const tokens = outcome.results
      await get().completeLogin({ tokens, decoded: claimsOrNull(tokens.accessToken), [provider]: record })
    } catch (err) {
      console.error(provider === 'google' ? '❌ Google login failed:' : '❌ Apple login failed:', err)
      await ClearOAuthResult().catch(() => undefined)
      // The one failure the user can act on; the others leave the three choices as they were.
      const notOpened = err instanceof Error && err.message === SIGN_IN_NOT_OPENED
      set({ isAuthenticated: false, user: null, signInNotice: notOpened ? SIGN_IN_NOT_OPENED : get().signInNotice })
    } finally {
      set({ authLoading: false })
    }
  }

  // Signs the user in with a stored session unless the service refused it while `run` ran.
  async function signInAfter(session: SessionRecord, run: () => Promise<void>): Promise<void> {
    const rejectionsBefore = sessionRejections
    await run()
    if (sessionRejections !== rejectionsBefore) return
    set({ isAuthenticated: true, user: session, signInNotice: null })
  }

  // Forgets everything that belongs to the signed-in account, in memory and stored.
  async function endSession(notice: string | null): Promise<void> {
    void ClearOAuthResult().catch(() => undefined)
    await remove(AUTH_SESSION)
    useSyncStore.getState().reset()
    useSupportStore.getState().reset()
    set({ isAuthenticated: false, user: null, signInNotice: notice })
  }

  return {
    isAuthenticated: null,
    user: null,
    authLoading: false,
    signInNotice: null,

    loginWithGoogle: () => providerLogin('google', GOOGLE_CLIENT_ID, GOOGLE_CLIENT_SECRET, googleRecord),
    loginWithApple: () => providerLogin('apple', APPLE_SERVICES_ID, appleConfiguration(), appleRecord),
    cancelGoogleLogin: () => {
      cancelFlags.google = true
    },
    cancelAppleLogin: () => {
      cancelFlags.apple = true
    },

    // Stores the session of a successful login, synchronises, and signs the user in.
    // Every request reads the stored session, so a session that could not be stored would
    // leave the user looking signed in with requests going out unauthenticated.
    completeLogin: async (session) => {
      if (!(await save(AUTH_SESSION, session))) throw new Error('Failed to save the session')
      await signInAfter(session, () => useSyncStore.getState().synchronize())
    },

    // A connection, a broken one or a block is ended first: nothing of the account's stays running
    // behind the sign-in screen.
    logout: async () => {
      const vpn = useVpnStore.getState()
      if (vpn.vpnStatus !== 'disconnected' || vpn.isConnectionLost()) await useConnectStore.getState().disconnectAndUnblock()
      await endSession(null)
    },

    // The service refused the session: back to the sign-in screen with a word why.
    expireSession: async () => {
      sessionRejections += 1
      if (get().isAuthenticated === false) return
      await endSession(SESSION_EXPIRED_NOTICE)
    },

    // Decides from the stored session alone, at once; the synchronisation runs in the background
    // (a session the service refuses meanwhile signs the user out). The storage wrappers never throw.
    loadSession: async () => {
      const session = await load<SessionRecord>(AUTH_SESSION)
      if (!session?.tokens?.accessToken) {
        set({ isAuthenticated: false, user: null })
        return
      }
      if (isExpired(session.decoded)) {
        await get().expireSession()
        return
      }
      set({ isAuthenticated: true, user: session, signInNotice: null })
    },
  }
})

onSessionRejected(() => void useAuthStore.getState().expireSession())
