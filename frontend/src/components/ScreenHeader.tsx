import type { ReactNode } from 'react'
import { ChevronLeft } from 'lucide-react'
import { useNavigate } from 'react-router-dom'

export function ScreenHeader({
  title,
  subtitle,
  showBack = false,
  backPath,
  right,
}: {
  title: string
  subtitle?: string
  showBack?: boolean
  backPath?: string
  right?: ReactNode
}) {
  const navigate = useNavigate()
  return (
    <div className="flex items-center gap-2 py-3">
      {showBack && (
        <button
          type="button"
          aria-label="Back"
          className="rounded-full p-1 text-gray-300 hover:bg-white/10"
          onClick={() => (backPath ? navigate(backPath) : navigate(-1))}
        >
          <ChevronLeft size={22} />
        </button>
      )}
      <div className="min-w-0 flex-1">
        <h1 className="truncate text-lg font-semibold">{title}</h1>
        {subtitle && <p className="truncate text-xs text-gray-400">{subtitle}</p>}
      </div>
      {right}
    </div>
  )
}
