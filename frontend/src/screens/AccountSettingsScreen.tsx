import { useEffect, useRef, useState } from 'react'
import { AlertTriangle, Database, Trash2 } from 'lucide-react'
import { useNavigate } from 'react-router-dom'
import { useAlert } from '../components/Alert'
import { ScreenFrame } from '../components/ScreenFrame'
import { ScreenHeader } from '../components/ScreenHeader'
import { useAccountStore } from '../stores/accountStore'
import { useAuthStore } from '../stores/authStore'

function DeleteConfirmation({ onClose }: { onClose: () => void }) {
  const navigate = useNavigate()
  const isDeleting = useAccountStore((s) => s.isDeleting)
  const email = useAuthStore((s) => s.user?.decoded?.Email)
  const cancelButton = useRef<HTMLButtonElement | null>(null)
  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null
    cancelButton.current?.focus()
    return () => previous?.focus()
  }, [])
  const cancel = () => {
    useAccountStore.getState().resetError()
    onClose()
  }
  const confirm = async () => {
    if (!(await useAccountStore.getState().deleteAccount())) return
    await useAuthStore.getState().logout()
    navigate('/login', { replace: true })
  }
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 backdrop-blur-sm">
      <div
        role="dialog"
        aria-modal="true"
        aria-label="Delete Account?"
        onKeyDown={(event) => {
          if (event.key === 'Escape' && !isDeleting) cancel()
        }}
        className="w-[85%] rounded-2xl border border-red-500/40 bg-[#161b2e] p-5 text-white"
      >
        <AlertTriangle size={32} className="mx-auto text-red-500" aria-hidden="true" />
        <h2 className="mt-2 text-center text-lg font-semibold">Delete Account?</h2>
        <p className="text-center text-xs text-red-400">This action is permanent</p>
        <p className="mt-3 text-sm">
          Are you absolutely sure? This will <span className="font-semibold text-red-500">permanently delete</span>:
        </p>
        <ul className="mt-1 list-disc pl-5 text-sm text-gray-300">
          <li>Your account and profile information</li>
          <li>Connection history and preferences</li>
          <li>All connected devices</li>
        </ul>
        <p className="mt-3 text-sm text-gray-400">
          Account: <span className="text-white">{email ?? 'User'}</span>
        </p>
        <div className="mt-4 flex gap-2">
          <button ref={cancelButton} type="button" disabled={isDeleting} onClick={cancel} className="flex-1 rounded-lg bg-gray-700 py-2 text-sm disabled:opacity-50">
            Cancel
          </button>
          <button type="button" disabled={isDeleting} onClick={() => void confirm()} className="flex-1 rounded-lg bg-red-600 py-2 text-sm font-medium disabled:opacity-50">
            {isDeleting ? 'Deleting...' : 'Yes, Delete'}
          </button>
        </div>
      </div>
    </div>
  )
}

export function AccountSettingsScreen() {
  const { showAlert } = useAlert()
  const { isDeleting, deleteError, isClearingCache } = useAccountStore()
  const [confirming, setConfirming] = useState(false)

  const askClearCache = () =>
    showAlert({
      type: 'info',
      title: 'Clear Cache',
      message: "Are you sure you want to clear the app cache? This will remove temporary data but won't affect your account or settings.",
      confirmText: 'Clear Cache',
      onConfirm: () =>
        void useAccountStore
          .getState()
          .clearCache()
          .then(() => showAlert({ type: 'success', title: 'Cache Cleared', message: 'App cache has been cleared successfully.' })),
      onCancel: () => {},
    })

  return (
    <ScreenFrame roomForTabBar>
      <ScreenHeader title="Account Settings" showBack backPath="/home" />
      <h2 className="mt-2 mb-2 text-sm font-semibold text-gray-400">Cache Management</h2>
      <div className="rounded-2xl bg-white/5 p-4">
        <p className="flex items-center gap-2 font-medium">
          <Database size={18} className="text-blue-400" aria-hidden="true" /> Clear Application Cache
        </p>
        <p className="mt-1 text-xs text-gray-400">
          Remove temporary files, cached data, and stored preferences to free up space and resolve issues. Your login session will be preserved.
        </p>
        <button type="button" disabled={isClearingCache} onClick={askClearCache} className="mt-3 w-full rounded-lg bg-blue-600 py-2 text-sm font-medium disabled:opacity-50">
          {isClearingCache ? 'Clearing Cache...' : 'Clear Cache'}
        </button>
      </div>
      <h2 className="mt-5 mb-2 text-sm font-semibold text-red-400">Danger Zone</h2>
      <div className="rounded-2xl border border-red-500/40 bg-red-950/30 p-4">
        <p className="flex items-center gap-2 font-medium">
          <Trash2 size={18} className="text-red-400" aria-hidden="true" /> Delete Your Account
        </p>
        <p className="mt-1 text-xs text-gray-400">Permanently delete your account and all associated data. This action cannot be undone.</p>
        {deleteError && (
          <p role="alert" className="mt-2 text-sm text-red-400">
            {deleteError}
          </p>
        )}
        <button type="button" disabled={isDeleting} onClick={() => setConfirming(true)} className="mt-3 w-full rounded-lg bg-red-600 py-2 text-sm font-medium disabled:opacity-50">
          {isDeleting ? 'Deleting Account...' : 'Delete My Account'}
        </button>
      </div>
      {confirming && <DeleteConfirmation onClose={() => setConfirming(false)} />}
    </ScreenFrame>
  )
}
