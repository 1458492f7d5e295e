import { Minus, X } from 'lucide-react'
import { Quit, WindowMinimise } from '../backend'
import { Logo } from './Logo'

// The window's title bar and drag region (the window itself is undecorated).
export function TitleBar() {
  return (
    <div
      data-drag-region
      className="drag-region fixed inset-x-0 top-0 z-40 flex h-10 items-center justify-between px-3 text-white select-none"
      style={{ background: 'linear-gradient(135deg, #0b0e1a 0%, #101b3a 100%, #0b0e1a 100%)' }}
    >
      <div className="flex items-center gap-2">
        <Logo size={24} />
        <span className="text-sm font-medium">Veltrano VPN — Fast &amp; Secure</span>
      </div>
      <div data-no-drag className="no-drag flex items-center gap-1">
        <button
          type="button"
          aria-label="Minimise"
          className="rounded p-1.5 text-gray-300 hover:bg-white/10"
          onClick={() => void WindowMinimise().catch((err) => console.error('Minimise failed:', err))}
        >
          <Minus size={16} />
        </button>
        <button
          type="button"
          aria-label="Close"
          className="rounded p-1.5 text-gray-300 hover:bg-red-500/80"
          onClick={() => void Quit().catch((err) => console.error('Quit failed:', err))}
        >
          <X size={16} />
        </button>
      </div>
    </div>
  )
}
