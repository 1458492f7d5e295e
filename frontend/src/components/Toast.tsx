import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import { X } from 'lucide-react'
import { FEEDBACK_STYLES, type FeedbackType } from './feedback'

export const DEFAULT_TOAST_DURATION_MS = 4000

interface Toast {
  id: string
  type: FeedbackType
  message: string
  duration: number
}

interface ToastApi {
  showToast: (type: FeedbackType, message: string, duration?: number) => string
  hideToast: (id: string) => void
}

const ToastContext = createContext<ToastApi | null>(null)

export function useToast(): ToastApi {
  const api = useContext(ToastContext)
  if (!api) throw new Error('useToast must be used inside ToastProvider')
  return api
}

function ToastItem({ toast, hideToast }: { toast: Toast; hideToast: (id: string) => void }) {
  const style = FEEDBACK_STYLES[toast.type]
  const Icon = style.icon
  const onClose = () => hideToast(toast.id)
  useEffect(() => {
    const timer = setTimeout(() => hideToast(toast.id), toast.duration)
    return () => clearTimeout(timer)
  }, [toast.id, toast.duration, hideToast])
  return (
    <div role={toast.type === 'error' ? 'alert' : 'status'} className={`toast-in flex items-start gap-2 rounded-xl border p-3 text-sm text-white shadow-lg ${style.box}`}>
      <Icon size={18} className={`mt-0.5 shrink-0 ${style.iconColour}`} />
      <span className="flex-1">{toast.message}</span>
      <button type="button" aria-label="Close notification" onClick={onClose} className="text-gray-300 hover:text-white">
        <X size={16} />
      </button>
    </div>
  )
}

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([])
  const lastId = useRef(0)

  const hideToast = useCallback((id: string) => {
    setToasts((current) => current.filter((toast) => toast.id !== id))
  }, [])

  const showToast = useCallback((type: FeedbackType, message: string, duration = DEFAULT_TOAST_DURATION_MS) => {
    // The current time in milliseconds, moved on by one when two toasts come in the same millisecond.
    const time = Math.max(Date.now(), lastId.current + 1)
    lastId.current = time
    const id = String(time)
    setToasts((current) => [...current, { id, type, message, duration }])
    return id
  }, [])

  const api = useMemo(() => ({ showToast, hideToast }), [showToast, hideToast])

  return (
    <ToastContext.Provider value={api}>
      {children}
      <div className="fixed top-4 left-1/2 z-50 flex w-[90%] -translate-x-1/2 flex-col gap-2">
        {toasts.map((toast) => (
          <ToastItem key={toast.id} toast={toast} hideToast={hideToast} />
        ))}
      </div>
    </ToastContext.Provider>
  )
}
