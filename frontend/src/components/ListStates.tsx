import type { ReactNode } from 'react'
import { Loader2 } from 'lucide-react'

// What a list screen shows while its first load runs.
export function LoadingState({ text }: { text: string }) {
  return (
    <div className="mt-10 flex flex-col items-center gap-2 text-gray-400">
      <Loader2 className="animate-spin" aria-hidden="true" />
      <p>{text}</p>
    </div>
  )
}

// What a list screen shows when there is nothing to list.
export function EmptyState({ icon, title, text, children }: { icon?: ReactNode; title: string; text: string; children?: ReactNode }) {
  return (
    <div className="mt-10 flex flex-col items-center gap-1 text-center text-gray-400">
      {icon}
      <p className="font-medium text-white">{title}</p>
      <p className="text-sm">{text}</p>
      {children}
    </div>
  )
}

// What a list screen shows when its list could not be loaded: not an empty list, and a retry.
export function FailedState({ title, onRetry, retrying = false }: { title: string; onRetry: () => void; retrying?: boolean }) {
  return (
    <EmptyState title={title} text="Check your connection and try again.">
      <button type="button" disabled={retrying} onClick={onRetry} className="mt-3 rounded-lg bg-blue-600 px-4 py-2 text-sm font-medium text-white disabled:opacity-50">
        Retry
      </button>
    </EmptyState>
  )
}
