import { House, Server, Settings, User, type LucideIcon } from 'lucide-react'
import { NavLink } from 'react-router-dom'

const TABS: { path: string; label: string; icon: LucideIcon }[] = [
  { path: '/home', label: 'Home', icon: House },
  { path: '/servers', label: 'Servers', icon: Server },
  { path: '/settings', label: 'Settings', icon: Settings },
  { path: '/profile', label: 'Profile', icon: User },
]

export function TabBar() {
  return (
    <nav
      aria-label="Main"
      className="fixed bottom-6 left-1/2 z-30 flex h-16 w-[90%] max-w-[480px] -translate-x-1/2 items-center justify-around rounded-2xl border border-gray-600 bg-[#272539]"
    >
      {TABS.map(({ path, label, icon: Icon }) => (
        <NavLink key={path} to={path} aria-label={label} className="p-2">
          {({ isActive }) => (
            <Icon
              size={24}
              className={isActive ? 'text-blue-500' : 'text-gray-400'}
              fill={isActive ? 'currentColor' : 'none'}
              fillOpacity={isActive ? 0.35 : 0}
            />
          )}
        </NavLink>
      ))}
    </nav>
  )
}
