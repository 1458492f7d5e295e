import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react'
import { ChevronLeft } from 'lucide-react'
import { decodeClaims } from '../api/claims'
import { getApi } from '../api/initializer'
import type { Outcome } from '../api/types'
import { BrandHeader } from '../components/BrandHeader'
import { Footer } from '../components/Footer'
import { Logo } from '../components/Logo'
import { ScreenFrame } from '../components/ScreenFrame'
import { resendAttemptsKey } from '../lib/keys'
import {
  CODE_LENGTH,
  cooldownAfter,
  isDangerous,
  MAX_RESENDS,
  pastedDigits,
  remainingCooldown,
  resendBlockExpired,
  resendCountdownText,
  type ResendRecord,
} from '../lib/signinInput'
import { load, remove, save } from '../lib/storage'
import { useAuthStore } from '../stores/authStore'

const EMPTY_CELLS = Array<string>(CODE_LENGTH).fill('')
const MAX_REACHED_RETRY_LATER = `Maximum resend attempts (${MAX_RESENDS}) reached. Please try again later.`
export const UNREACHABLE_MESSAGE = 'Could not reach the server. Check your internet connection and try again.'
export const SERVICE_FAILED_MESSAGE = 'The server could not check the code right now. Please try again in a moment.'

// What a failed code sign-in tells the user: only a refusal means the code was wrong.
function loginFailureMessage(outcome: Exclude<Outcome, { kind: 'ok' }>): string {
  if (outcome.kind === 'rejected') return 'Invalid verification code. Please try again.'
  return outcome.reason === 'unreachable' ? UNREACHABLE_MESSAGE : SERVICE_FAILED_MESSAGE
}

type FocusTarget = number | 'verify'

export function CodeScreen({ email, onBack }: { email: string; onBack: () => void }) {
  const [cells, setCells] = useState<string[]>(EMPTY_CELLS)
  const [error, setError] = useState<string | null>(null)
  const [verifying, setVerifying] = useState(false)
  const [resending, setResending] = useState(false)
  const [resendCount, setResendCount] = useState(0)
  const [cooldown, setCooldown] = useState(0)
  const [blocked, setBlocked] = useState(false)
  // Where focus goes once the cells are enabled again (they are disabled while verifying).
  const [focusTarget, setFocusTarget] = useState<FocusTarget | null>(0)
  const inputs = useRef<(HTMLInputElement | null)[]>([])
  const verifyButton = useRef<HTMLButtonElement | null>(null)

  const focusCell = (index: number) => inputs.current[index]?.focus()

  useEffect(() => {
    if (verifying || focusTarget === null) return
    if (focusTarget === 'verify') verifyButton.current?.focus()
    else focusCell(focusTarget)
    setFocusTarget(null)
  }, [verifying, focusTarget])

  const resetCells = () => {
    setCells(EMPTY_CELLS)
    setFocusTarget(0)
  }

  // The resend record of this address: how many resends were made and the cool-down left.
  useEffect(() => {
    let current = true
    void load<ResendRecord>(resendAttemptsKey(email)).then((record) => {
      if (!current || !record) return
      if (record.attempts >= MAX_RESENDS && resendBlockExpired(record, Date.now())) {
        void remove(resendAttemptsKey(email))
        return
      }
      setResendCount(record.attempts)
      setCooldown(remainingCooldown(record, Date.now()))
      if (record.attempts >= MAX_RESENDS) {
        setBlocked(true)
        setError(MAX_REACHED_RETRY_LATER)
      }
    })
    return () => {
      current = false
    }
  }, [email])

  useEffect(() => {
    if (cooldown <= 0) return
    const timer = setTimeout(() => setCooldown(cooldown - 1), 1000)
    return () => clearTimeout(timer)
  }, [cooldown])

  const submit = async (code: string) => {
      const digits = code.replace(/\D/g, '')
      if (digits.length !== CODE_LENGTH) {
        setError('Please enter a valid 6-digit code')
        return
      }
      if (isDangerous(code)) {
        setError('Invalid code format')
        return
      }
      setError(null)
      setVerifying(true)
      try {
        const outcome = await getApi().OTPLogin(email, digits)
        if (outcome.kind !== 'ok') {
          setError(loginFailureMessage(outcome))
          // A code the service never judged is kept, to be sent again with the button.
          if (outcome.kind === 'rejected') resetCells()
          else setFocusTarget('verify')
          return
        }
        const tokens = outcome.results
        await useAuthStore.getState().completeLogin({ tokens, decoded: decodeClaims(tokens.accessToken) })
      } catch (err) {
        console.error('Code sign-in failed:', err)
        setError('Verification failed. Please try again.')
        resetCells()
      } finally {
        setVerifying(false)
      }
  }

  const typeInCell = (index: number, value: string) => {
    const digit = value.replace(/\D/g, '')
    if (digit.length > 1) return
    const next = [...cells]
    next[index] = digit
    setCells(next)
    setError(null)
    if (!digit) return
    if (index < CODE_LENGTH - 1) focusCell(index + 1)
    else if (next.every(Boolean)) void submit(next.join(''))
  }

  const keyDown = (index: number, event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Delete') {
      event.preventDefault()
      setCells(cells.map((cell, i) => (i === index ? '' : cell)))
    } else if (event.key === 'Home') {
      event.preventDefault()
      focusCell(0)
    } else if (event.key === 'End') {
      event.preventDefault()
      focusCell(CODE_LENGTH - 1)
    } else if (event.key === 'Backspace') {
      event.preventDefault()
      const next = [...cells]
      if (next[index]) {
        next[index] = ''
      } else if (index > 0) {
        next[index - 1] = ''
        focusCell(index - 1)
      }
      setCells(next)
    } else if (event.key === 'ArrowLeft' && index > 0) {
      event.preventDefault()
      focusCell(index - 1)
    } else if (event.key === 'ArrowRight' && index < CODE_LENGTH - 1) {
      event.preventDefault()
      focusCell(index + 1)
    }
  }

  const paste = (event: ClipboardEvent<HTMLInputElement>) => {
    event.preventDefault()
    const digits = pastedDigits(event.clipboardData.getData('text'))
    if (digits === null) {
      setError('Invalid content detected')
      return
    }
    const next = EMPTY_CELLS.map((_, index) => digits[index] ?? '')
    setCells(next)
    setError(null)
    if (digits.length === CODE_LENGTH) void submit(next.join(''))
    else focusCell(digits.length)
  }

  const resend = async () => {
    if (cooldown > 0 || blocked || resending) return
    if (resendCount >= MAX_RESENDS) {
      setBlocked(true)
      setError(MAX_REACHED_RETRY_LATER)
      return
    }
    setResending(true)
    try {
      const outcome = await getApi().verifyOTP(email)
      if (outcome.kind !== 'ok') {
        setError('Failed to resend code. Please try again.')
        return
      }
      const attempts = resendCount + 1
      const cooldownDuration = cooldownAfter(attempts)
      await save(resendAttemptsKey(email), { attempts, lastResendTime: Date.now(), cooldownDuration })
      setResendCount(attempts)
      setCooldown(cooldownDuration)
      setError(null)
      resetCells()
      if (attempts >= MAX_RESENDS) {
        setBlocked(true)
        setError('Maximum resend attempts reached. Please try again later.')
      }
    } catch (err) {
      console.error('Resending the sign-in code failed:', err)
      setError('Failed to resend code. Please try again.')
    } finally {
      setResending(false)
    }
  }

  const complete = cells.every(Boolean)

  return (
    <ScreenFrame>
      <div className="flex h-8 items-center">
        <button type="button" onClick={onBack} className="flex items-center gap-1 text-sm text-gray-300 hover:text-white">
          <ChevronLeft size={18} /> Back
        </button>
      </div>
      <div className="flex flex-col items-center">
        <Logo size={64} />
        <div className="mt-2">
          <BrandHeader />
        </div>
        <h2 className="mt-4 text-lg font-semibold">Enter verification code</h2>
        <p className="mt-1 text-sm text-gray-400">We've sent a 6-digit code to your email</p>

        <div role="group" aria-label="Verification code" className="mt-5 flex gap-2">
          {cells.map((cell, index) => (
            <input
              key={index}
              ref={(element) => {
                inputs.current[index] = element
              }}
              aria-label={`Digit ${index + 1}`}
              inputMode="numeric"
              autoComplete="one-time-code"
              maxLength={1}
              value={cell}
              disabled={verifying}
              onFocus={(event) => event.target.select()}
              onChange={(event) => typeInCell(index, event.target.value)}
              onKeyDown={(event) => keyDown(index, event)}
              onPaste={paste}
              className={`h-12 w-11 rounded-lg border-2 bg-white/5 text-center text-xl text-white outline-none focus:bg-white/10 focus:ring-2 focus:ring-blue-400/60 ${
                error ? 'border-red-500' : cell ? 'border-blue-500' : 'border-gray-600'
              }`}
            />
          ))}
        </div>

        {error && <p role="alert" className="mt-3 text-center text-sm text-red-400">{error}</p>}

        <button
          ref={verifyButton}
          type="button"
          disabled={verifying || !complete}
          onClick={() => void submit(cells.join(''))}
          className="mt-5 h-12 w-[288px] rounded-xl bg-blue-600 font-medium text-white hover:bg-blue-500 disabled:opacity-50"
        >
          {verifying ? 'Verifying...' : 'Verify Code'}
        </button>

        <div className="mt-4 text-center text-sm">
          {blocked ? (
            <p className="text-red-400">Maximum resend attempts reached</p>
          ) : (
            <p className="text-gray-400">
              Didn't receive the code?{' '}
              {cooldown > 0 ? (
                <span>{resendCountdownText(cooldown)}</span>
              ) : (
                <button type="button" disabled={resending} onClick={() => void resend()} className="font-medium text-blue-400 hover:underline">
                  {resending ? 'Sending...' : 'Resend Code'}
                </button>
              )}
            </p>
          )}
          {resendCount > 0 && !blocked && (
            <p className="mt-1 text-xs text-gray-400">
              {`${resendCount} of ${MAX_RESENDS} resend attempts used`}
            </p>
          )}
          {!blocked && <p className="mt-1 text-xs text-yellow-400/80">{`⚠️ After ${MAX_RESENDS} tries, resend will be blocked`}</p>}
        </div>
      </div>
      <Footer />
    </ScreenFrame>
  )
}
