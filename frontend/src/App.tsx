import { useEffect, type ReactNode } from 'react'
import { Navigate, Route, Routes, useLocation } from 'react-router-dom'
import { initializer } from './api/initializer'
import { StartupOverlay } from './components/Overlays'
import { TabBar } from './components/TabBar'
import { LoginScreen } from './screens/LoginScreen'
import { PendingScreen } from './screens/PendingScreen'
import { ProfileScreen } from './screens/ProfileScreen'
import { useAuthStore } from './stores/authStore'
import { useSyncStore } from './stores/syncStore'

let started = false

// Runs once per page: choose the API host, load the stored session, synchronise.
export async function startUp(): Promise<void> {
  try {
    await initializer()
    await useAuthStore.getState().loadSession()
    await useSyncStore.getState().synchronize()
  } catch (err) {
    console.error('❌ App failed to initialize:', err)
  }
}

function RequireAuth({ children }: { children: ReactNode }) {
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated)
  const location = useLocation()
  if (!isAuthenticated) return <Navigate to="/login" replace state={{ from: location }} />
  return children
}

function HomeOrLogin() {
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated)
  return <Navigate to={isAuthenticated ? '/home' : '/login'} replace />
}

function LoginRoute() {
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated)
  return isAuthenticated ? <Navigate to="/home" replace /> : <LoginScreen />
}

// The routes once start-up has decided whether the user is signed in.
export function AppRoutes() {
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated)
  const guarded = (element: ReactNode) => <RequireAuth>{element}</RequireAuth>
  return (
    <>
      <Routes>
        <Route path="/" element={<HomeOrLogin />} />
        <Route path="/login" element={<LoginRoute />} />
        <Route path="/home" element={guarded(<PendingScreen title="Home" />)} />
        <Route path="/servers" element={guarded(<PendingScreen title="Servers" />)} />
        <Route path="/settings" element={guarded(<PendingScreen title="Settings" />)} />
        <Route path="/profile" element={guarded(<ProfileScreen />)} />
        <Route path="/devices" element={guarded(<PendingScreen title="Active Devices" />)} />
        <Route path="/logs" element={guarded(<PendingScreen title="Logs" />)} />
        <Route path="/about" element={guarded(<PendingScreen title="About" />)} />
        <Route path="/account-settings" element={guarded(<PendingScreen title="Account Settings" />)} />
        <Route path="/support" element={guarded(<PendingScreen title="Support" roomForTabBar />)} />
        <Route path="/support/view" element={guarded(<PendingScreen title="Ticket" roomForTabBar />)} />
        <Route path="/support/add" element={guarded(<PendingScreen title="New Ticket" roomForTabBar />)} />
        <Route path="*" element={<HomeOrLogin />} />
      </Routes>
      {isAuthenticated && <TabBar />}
    </>
  )
}

export function App() {
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated)
  useEffect(() => {
    if (started) return
    started = true
    void startUp()
  }, [])
  return isAuthenticated === null ? <StartupOverlay /> : <AppRoutes />
}
