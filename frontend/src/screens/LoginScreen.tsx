import { useEffect, useRef, useState, type FormEvent } from 'react'
import { Apple, ChevronLeft, Mail } from 'lucide-react'
import { getApi } from '../api/initializer'
import { BrandHeader } from '../components/BrandHeader'
import { Footer } from '../components/Footer'
import { Logo } from '../components/Logo'
import { SignInOverlay } from '../components/Overlays'
import { ScreenFrame } from '../components/ScreenFrame'
import { cleanEmailInput, emailError, isDangerous } from '../lib/signinInput'
import { useAuthStore } from '../stores/authStore'
import { CodeScreen } from './CodeScreen'

type View = 'choices' | 'email' | 'code'
type Provider = 'google' | 'apple'

const CHOICE = 'flex h-12 w-[288px] items-center justify-center gap-3 rounded-xl font-medium disabled:opacity-50'

function GoogleMark() {
  return (
    <svg width="20" height="20" viewBox="0 0 48 48" aria-hidden="true">
      <path fill="#4285F4" d="M45 24.5c0-1.6-.1-3.1-.4-4.5H24v8.5h11.8c-.5 2.7-2.1 5-4.4 6.6v5.5h7.1C42.6 36.8 45 31.2 45 24.5z" />
      <path fill="#34A853" d="M24 46c5.9 0 10.9-2 14.5-5.3l-7.1-5.5c-2 1.3-4.5 2.1-7.4 2.1-5.7 0-10.5-3.8-12.2-9H4.5v5.7C8.1 41.1 15.5 46 24 46z" />
      <path fill="#FBBC05" d="M11.8 28.3c-.4-1.3-.7-2.8-.7-4.3s.3-3 .7-4.3V14H4.5C3 17 2 20.4 2 24s1 7 2.5 10l7.3-5.7z" />
      <path fill="#EA4335" d="M24 10.7c3.2 0 6.1 1.1 8.4 3.3l6.3-6.3C34.9 4.2 29.9 2 24 2 15.5 2 8.1 6.9 4.5 14l7.3 5.7c1.7-5.2 6.5-9 12.2-9z" />
    </svg>
  )
}

export function LoginScreen() {
  const [view, setView] = useState<View>('choices')
  const [email, setEmail] = useState('')
  const [error, setError] = useState<string | null>(null)
  const [sending, setSending] = useState(false)
  const [provider, setProvider] = useState<Provider | null>(null)
  const authLoading = useAuthStore((s) => s.authLoading)
  const signInNotice = useAuthStore((s) => s.signInNotice)
  const emailField = useRef<HTMLInputElement | null>(null)
  // The field is disabled while the code is being sent; focus returns to it afterwards.
  const [refocusField, setRefocusField] = useState(false)
  useEffect(() => {
    if (sending || !refocusField) return
    emailField.current?.focus()
    setRefocusField(false)
  }, [sending, refocusField])
  const { loginWithGoogle, loginWithApple, cancelGoogleLogin, cancelAppleLogin } = useAuthStore.getState()
  const appleRunning = provider === 'apple'
  const busy = authLoading || appleRunning

  if (view === 'code') {
    return <CodeScreen email={email} onBack={() => setView('email')} />
  }

  const startProvider = async (which: Provider) => {
    setProvider(which)
    try {
      await (which === 'google' ? loginWithGoogle() : loginWithApple())
    } finally {
      setProvider(null)
    }
  }

  const changeEmail = (raw: string) => {
    const cleaned = cleanEmailInput(raw)
    if (isDangerous(cleaned)) {
      setError('Invalid characters detected')
      return
    }
    setError(null)
    setEmail(cleaned)
  }

  const sendCode = async (event?: FormEvent) => {
    event?.preventDefault()
    const problem = emailError(email)
    if (problem) {
      setError(problem)
      return
    }
    setError(null)
    setSending(true)
    try {
      const outcome = await getApi().verifyOTP(email)
      if (outcome.kind === 'ok') {
        setView('code')
        return
      }
      setError('Failed to send verification email. Please try again.')
      setRefocusField(true)
    } catch (err) {
      console.error('Sending the sign-in code failed:', err)
      setError('An error occurred. Please try again.')
      setRefocusField(true)
    } finally {
      setSending(false)
    }
  }

  return (
    <ScreenFrame>
      <div className="flex h-8 items-center">
        {view === 'email' && (
          <button
            type="button"
            onClick={() => {
              setError(null)
              setView('choices')
            }}
            className="flex items-center gap-1 text-sm text-gray-300 hover:text-white"
          >
            <ChevronLeft size={18} /> Back
          </button>
        )}
      </div>
      <div className="flex flex-col items-center">
        <Logo size={80} />
        <div className="mt-3">
          <BrandHeader />
        </div>
        <p className="mt-4 px-6 text-center text-sm text-gray-300">
          Protect your identity and enjoy private, secure browsing—anytime, anywhere.
        </p>

        {signInNotice && (
          <p role="status" className="mt-4 rounded-lg border border-yellow-500/50 bg-yellow-950/60 px-3 py-2 text-center text-sm text-yellow-200">
            {signInNotice}
          </p>
        )}

        {view === 'choices' ? (
          <div className="mt-8 flex flex-col items-center gap-3">
            <button type="button" disabled={busy} onClick={() => void startProvider('google')} className={`${CHOICE} bg-white text-gray-900`}>
              <GoogleMark /> Continue with Google
            </button>
            <button type="button" disabled={busy} onClick={() => void startProvider('apple')} className={`${CHOICE} bg-white text-gray-900`}>
              <Apple size={20} /> Continue with Apple
            </button>
            <button
              type="button"
              disabled={busy}
              onClick={() => {
                setEmail('')
                setError(null)
                setView('email')
              }}
              className={`${CHOICE} bg-blue-600 text-white hover:bg-blue-500`}
            >
              <Mail size={20} /> Continue with Email
            </button>
          </div>
        ) : (
          <form onSubmit={(event) => void sendCode(event)} className="mt-8 flex w-[288px] flex-col gap-2">
            <input
              ref={emailField}
              type="email"
              autoFocus
              aria-label="Email address"
              autoComplete="email"
              placeholder="Enter your email"
              maxLength={254}
              value={email}
              disabled={sending || busy}
              onChange={(event) => changeEmail(event.target.value)}
              aria-invalid={error !== null}
              className={`h-12 rounded-xl border bg-white/5 px-4 text-white outline-none placeholder:text-gray-500 focus:border-blue-500 ${error ? 'border-red-500' : 'border-gray-600'}`}
            />
            {error && <p role="alert" className="text-sm text-red-400">{error}</p>}
            <button type="submit" disabled={sending || busy} className={`${CHOICE} mt-2 bg-blue-600 text-white hover:bg-blue-500`}>
              {sending ? 'Sending...' : 'Continue'}
            </button>
          </form>
        )}
      </div>
      <Footer />
      {authLoading && (
        <SignInOverlay
          subtext={
            provider === 'apple' ? 'Establishing a trusted session with Apple' : 'Establishing a trusted session with Google'
          }
          onCancel={provider === 'apple' ? cancelAppleLogin : cancelGoogleLogin}
        />
      )}
    </ScreenFrame>
  )
}
