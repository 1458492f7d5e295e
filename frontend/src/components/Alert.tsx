import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react'
import { X } from 'lucide-react'
import { FEEDBACK_STYLES, type FeedbackType } from './feedback'

export interface AlertOptions {
  type: FeedbackType
  title: string
  itemName?: string
  message?: string
  onConfirm?: () => void
  onCancel?: () => void
  confirmText?: string
  cancelText?: string
  duration?: number
}

interface AlertApi {
  showAlert: (options: AlertOptions) => void
  hideAlert: () => void
}

const AlertContext = createContext<AlertApi | null>(null)

export function useAlert(): AlertApi {
  const api = useContext(AlertContext)
  if (!api) throw new Error('useAlert must be used inside AlertProvider')
  return api
}

function AlertDialog({ options, onClose }: { options: AlertOptions; onClose: () => void }) {
  const style = FEEDBACK_STYLES[options.type]
  const Icon = style.icon
  const hasHandler = Boolean(options.onConfirm || options.onCancel)

  useEffect(() => {
    if (hasHandler || options.duration === undefined) return
    const timer = setTimeout(onClose, options.duration)
    return () => clearTimeout(timer)
  }, [hasHandler, options.duration, onClose])

  const run = (handler: () => void) => () => {
    handler()
    onClose()
  }

  // Focus moves into the dialog (its main button, else the close button) and goes back to
  // where it was when the dialog closes.
  const dialog = useRef<HTMLDivElement | null>(null)
  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null
    const buttons = dialog.current?.querySelectorAll<HTMLButtonElement>('button') ?? []
    buttons[buttons.length - 1]?.focus()
    return () => previous?.focus()
  }, [])

  // Escape closes like the close button; Tab stays inside the dialog.
  const keyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === 'Escape') {
      event.stopPropagation()
      onClose()
      return
    }
    if (event.key !== 'Tab') return
    const buttons = [...(dialog.current?.querySelectorAll<HTMLButtonElement>('button:not(:disabled)') ?? [])]
    const first = buttons[0]
    const last = buttons[buttons.length - 1]
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault()
      last?.focus()
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault()
      first?.focus()
    }
  }

  return (
    <div
      data-testid="alert-backdrop"
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/60 backdrop-blur-sm"
      onClick={(event) => {
        if (event.target === event.currentTarget && !hasHandler) onClose()
      }}
    >
      <div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-label={options.title}
        onKeyDown={keyDown}
        className="relative w-[85%] rounded-2xl border border-gray-700 bg-[#161b2e] p-5 text-center text-white"
      >
        <button type="button" aria-label="Close dialog" onClick={onClose} className="absolute top-3 right-3 text-gray-400 hover:text-white">
          <X size={18} />
        </button>
        <Icon size={36} className={`mx-auto mb-2 ${style.iconColour}`} />
        <h2 className="text-lg font-semibold">{options.title}</h2>
        {options.itemName !== undefined && <p className="mt-1 text-sm text-gray-300">"{options.itemName}"</p>}
        {options.message && <p className="mt-2 text-sm text-gray-400">{options.message}</p>}
        {hasHandler && (
          <div className="mt-4 flex justify-center gap-2">
            {options.onCancel && (
              <button type="button" onClick={run(options.onCancel)} className="rounded-lg bg-gray-700 px-4 py-2 text-sm">
                {options.cancelText ?? 'Cancel'}
              </button>
            )}
            {options.onConfirm && (
              <button type="button" onClick={run(options.onConfirm)} className="rounded-lg bg-blue-600 px-4 py-2 text-sm">
                {options.confirmText ?? 'Confirm'}
              </button>
            )}
          </div>
        )}
      </div>
    </div>
  )
}

export function AlertProvider({ children }: { children: ReactNode }) {
  const [options, setOptions] = useState<AlertOptions | null>(null)
  const hideAlert = useCallback(() => setOptions(null), [])
  const showAlert = useCallback((next: AlertOptions) => setOptions(next), [])
  const api = useMemo(() => ({ showAlert, hideAlert }), [showAlert, hideAlert])
  return (
    <AlertContext.Provider value={api}>
      {children}
      {options && <AlertDialog options={options} onClose={hideAlert} />}
    </AlertContext.Provider>
  )
}
