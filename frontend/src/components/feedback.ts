import { AlertTriangle, CheckCircle2, Info, XCircle, type LucideIcon } from 'lucide-react'

export type FeedbackType = 'success' | 'error' | 'warning' | 'info'

// Icon and colours of each kind of toast and dialog.
export const FEEDBACK_STYLES: Record<FeedbackType, { icon: LucideIcon; box: string; iconColour: string }> = {
  success: { icon: CheckCircle2, box: 'border-green-500/50 bg-green-950/90', iconColour: 'text-green-400' },
  error: { icon: XCircle, box: 'border-red-500/50 bg-red-950/90', iconColour: 'text-red-400' },
  warning: { icon: AlertTriangle, box: 'border-yellow-500/50 bg-yellow-950/90', iconColour: 'text-yellow-400' },
  info: { icon: Info, box: 'border-blue-500/50 bg-blue-950/90', iconColour: 'text-blue-400' },
}
