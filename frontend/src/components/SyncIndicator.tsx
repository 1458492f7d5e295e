import { LoaderCircle, RefreshCw } from 'lucide-react'
import { useSyncStore } from '../stores/syncStore'

// A quiet note above the tab bar while the background synchronisation runs, and a retry when it
// failed; the screens meanwhile show what they already have.
export function SyncIndicator({ onRetry }: { onRetry: () => void }) {
  const isSyncing = useSyncStore((s) => s.isSyncing)
  const error = useSyncStore((s) => s.error)
  const place = 'fixed bottom-[94px] left-1/2 z-20 flex -translate-x-1/2 items-center gap-2 rounded-full px-3 py-1 text-xs'
  if (isSyncing) {
    return (
      <div role="status" className={`${place} bg-white/10 text-gray-300`}>
        <LoaderCircle size={12} className="animate-spin" aria-hidden="true" />
        Syncing…
      </div>
    )
  }
  if (!error) return null
  return (
    <div role="alert" className={`${place} bg-red-500/20 text-red-200`}>
      {error}
      <button type="button" onClick={onRetry} className="flex items-center gap-1 font-semibold underline">
        <RefreshCw size={12} aria-hidden="true" />
        Retry
      </button>
    </div>
  )
}
