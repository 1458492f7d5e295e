import { useState } from 'react'
import { Shield } from 'lucide-react'
import { ScreenFrame } from '../components/ScreenFrame'
import { ScreenHeader } from '../components/ScreenHeader'
import type { SessionRecord } from '../api/types'
import { useAuthStore } from '../stores/authStore'

function accountKind(user: SessionRecord | null): string {
  if (user?.google) return 'Google Account'
  if (user?.apple) return 'Apple Account'
  return 'Email Account'
}

function Avatar({ src }: { src: string | null }) {
  const [failed, setFailed] = useState(false)
  return (
    <div className="relative h-16 w-16 shrink-0">
      {src && !failed ? (
        <img src={src} alt="" onError={() => setFailed(true)} className="h-16 w-16 rounded-full border-2 border-blue-500 object-cover" />
      ) : (
        <div className="flex h-16 w-16 items-center justify-center rounded-full bg-blue-600/30">
          <Shield size={32} className="text-blue-300" />
        </div>
      )}
      <span className="absolute right-0.5 bottom-0.5 h-3.5 w-3.5 rounded-full border-2 border-[#101b3a] bg-green-500" />
    </div>
  )
}

// The signed-in user's card with sign-out.
export function ProfileScreen() {
  const user = useAuthStore((s) => s.user)
  const logout = useAuthStore((s) => s.logout)
  return (
    <ScreenFrame roomForTabBar>
      <ScreenHeader title="Profile" />
      <div className="flex items-center gap-4 rounded-2xl bg-white/5 p-4">
        <Avatar src={user?.google?.avatar ?? user?.apple?.avatar ?? null} />
        <div className="min-w-0 flex-1">
          <p className="truncate font-semibold">{user?.decoded?.Email ?? 'User'}</p>
          <p className="text-xs text-gray-400">{accountKind(user)}</p>
        </div>
        <button type="button" onClick={() => void logout()} className="rounded-lg bg-red-600 px-3 py-1.5 text-sm font-medium hover:bg-red-500">
          Logout
        </button>
      </div>
    </ScreenFrame>
  )
}
