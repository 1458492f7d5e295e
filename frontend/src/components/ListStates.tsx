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
