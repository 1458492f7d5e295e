import { Database, Lock, Shield } from 'lucide-react'
import type { ReactNode } from 'react'

// The shield with a small badge on it, inside three expanding rings and an orbit of three dots.
function PulsingShield({ children }: { children: ReactNode }) {
  return (
    <div className="relative flex h-32 w-32 items-center justify-center">
      {[0, 0.8, 1.6].map((delay) => (
        <span
          key={delay}
          className="ring-expand absolute inset-4 rounded-full border-2 border-blue-400/60"
          style={{ animationDelay: `${delay}s` }}
        />
      ))}
      <div className="orbit absolute inset-0">
        {[0, 120, 240].map((angle) => (
          <span
            key={angle}
            className="absolute top-1/2 left-1/2 h-2 w-2 rounded-full bg-blue-300"
            style={{ transform: `rotate(${angle}deg) translate(60px) translate(-50%, -50%)` }}
          />
        ))}
      </div>
      <div className="relative">
        <Shield size={56} className="text-blue-400" strokeWidth={1.5} />
        {children}
      </div>
    </div>
  )
}

// Shown until start-up has decided whether the user is signed in; a start-up that failed
// offers to run it again.
export function StartupOverlay({ onRetry }: { onRetry?: () => void }) {
  return (
    <div role="status" aria-label="Starting" className="frame-gradient fixed inset-0 z-30 flex flex-col items-center justify-center text-white">
      <PulsingShield>
        <Database size={22} className="draw-on absolute top-[15px] left-[17px] text-blue-200" />
      </PulsingShield>
      <p className="mt-6 text-lg font-semibold">Syncing with backend…</p>
      <p className="mt-1 text-sm text-gray-400">Fetching latest account &amp; data</p>
      {onRetry && (
        <>
          <p className="mt-4 text-sm text-red-300">Start-up failed. Check your connection and try again.</p>
          <button type="button" onClick={onRetry} className="mt-3 rounded-lg bg-blue-600 px-5 py-2 text-sm font-medium hover:bg-blue-500">
            Retry
          </button>
        </>
      )}
    </div>
  )
}

export function SignInOverlay({ subtext, onCancel }: { subtext: string; onCancel: () => void }) {
  return (
    <div role="dialog" aria-label="Signing in" className="fixed inset-0 z-30 flex flex-col items-center justify-center bg-black/70 text-white backdrop-blur-sm">
      <PulsingShield>
        <Lock size={20} className="absolute top-[17px] left-[18px] text-blue-200" />
      </PulsingShield>
      <p className="mt-6 text-lg font-semibold">Signing you in securely…</p>
      <p className="mt-1 text-sm text-gray-400">{subtext}</p>
      <button type="button" onClick={onCancel} className="mt-6 rounded-lg border border-gray-500 px-5 py-2 text-sm hover:bg-white/10">
        Cancel
      </button>
    </div>
  )
}
