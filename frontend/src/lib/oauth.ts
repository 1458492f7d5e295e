// The provider sign-in loop: start the back end's OAuth sign-in, open the provider's page,
// then poll the back end for the result until it comes, the user gives up, or time runs out.
import { ClearOAuthResult, GetOAuthResult, StartOAuth } from '../backend'

export const POLL_INTERVAL_MS = 700
export const SIGN_IN_LIMIT_MS = 90_000
// Focus regained this soon after the start is the page itself settling, not the user returning.
export const FOCUS_GRACE_MS = 600
export const POPUP_FEATURES = 'width=500,height=700,resizable=yes,scrollbars=yes'

export interface ProviderLoopOptions {
  provider: 'google' | 'apple'
  clientId: string
  payload: string
  windowName: string
  isCancelled: () => boolean
}

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))

function parseResult(text: string): Record<string, unknown> {
  let parsed: unknown
  try {
    parsed = JSON.parse(text)
  } catch {
    parsed = null
  }
  if (parsed === null || typeof parsed !== 'object') throw new Error('Malformed OAuth result.')
  return parsed as Record<string, unknown>
}

export const SIGN_IN_NOT_OPENED = 'The sign-in page could not be opened. Please try again.'

export async function runProviderLoop(options: ProviderLoopOptions): Promise<Record<string, unknown>> {
  const startedAt = Date.now()
  let signInWindow: Window | null = null
  let completed = false
  let closedByUser = false
  // Only the sign-in window may report that it has finished.
  const onMessage = (event: MessageEvent) => {
    if (signInWindow === null || event.source !== signInWindow) return
    if ((event.data as { type?: unknown } | null)?.type === 'oauth-complete') completed = true
  }
  const onFocus = () => {
    if (Date.now() - startedAt > FOCUS_GRACE_MS && !completed) closedByUser = true
  }
  window.addEventListener('message', onMessage)
  window.addEventListener('focus', onFocus)
  try {
    await ClearOAuthResult().catch(() => undefined)
    const address = await StartOAuth(options.provider, options.clientId, options.payload)
    if (!address) throw new Error('Failed to get OAuth URL')
    signInWindow = window.open(address, options.windowName, POPUP_FEATURES)
    // Nothing opened (a blocked popup, a shell that refused): waiting 90 s would help no one.
    if (!signInWindow) throw new Error(SIGN_IN_NOT_OPENED)

    const pollingSince = Date.now()
    for (;;) {
      // A result that is already waiting wins over the user's return, a cancel or the time limit.
      const result = await GetOAuthResult(options.provider)
      if (result) {
        const parsed = parseResult(result)
        await ClearOAuthResult().catch(() => undefined)
        return parsed
      }
      if (options.isCancelled()) throw new Error('Sign-in cancelled by user.')
      if (closedByUser) throw new Error('Sign-in window closed by user.')
      if (Date.now() - pollingSince > SIGN_IN_LIMIT_MS) throw new Error('Sign-in timed out. Please try again.')
      await wait(POLL_INTERVAL_MS)
    }
  } finally {
    window.removeEventListener('message', onMessage)
    window.removeEventListener('focus', onFocus)
    if (signInWindow && !signInWindow.closed) signInWindow.close()
  }
}
