import { useEffect, useState, type ReactNode } from 'react'
import { Navigate, Route, Routes, useLocation } from 'react-router-dom'
import { createApiOnLastHost, initializer } from './api/initializer'
import { StartupOverlay } from './components/Overlays'
import { SyncIndicator } from './components/SyncIndicator'
import { TabBar } from './components/TabBar'
import { AboutScreen } from './screens/AboutScreen'
import { AccountSettingsScreen } from './screens/AccountSettingsScreen'
import { DevicesScreen } from './screens/DevicesScreen'
import { HomeScreen } from './screens/HomeScreen'
import { LoginScreen } from './screens/LoginScreen'
import { LogsScreen } from './screens/LogsScreen'
import { ProfileScreen } from './screens/ProfileScreen'
import { ServersScreen } from './screens/ServersScreen'
import { SettingsScreen } from './screens/SettingsScreen'
import { NewTicketScreen, SupportScreen, TicketViewScreen } from './screens/support'
import { useAuthStore } from './stores/authStore'
import { useSyncStore } from './stores/syncStore'

let started = false

// Chooses the API host by its health and synchronises; neither blocks a screen.
export async function synchronizeInBackground(): Promise<void> {
  useSyncStore.setState({ isSyncing: true })
  try {
    await initializer()
  } catch (err) {
    console.error('❌ API host not chosen:', err)
  }
  await useSyncStore.getState().synchronize()
}

// Runs once per page: decides from the stored session alone whether the user is signed in, then
// synchronises in the background. False when a step threw.
export async function startUp(): Promise<boolean> {
  try {
    await createApiOnLastHost()
    await useAuthStore.getState().loadSession()
  } catch (err) {
    console.error('❌ App failed to initialize:', err)
    return false
  }
  void synchronizeInBackground()
  return true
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
        <Route path="/home" element={guarded(<HomeScreen />)} />
        <Route path="/servers" element={guarded(<ServersScreen />)} />
        <Route path="/settings" element={guarded(<SettingsScreen />)} />
        <Route path="/profile" element={guarded(<ProfileScreen />)} />
        <Route path="/devices" element={guarded(<DevicesScreen />)} />
        <Route path="/logs" element={guarded(<LogsScreen />)} />
        <Route path="/about" element={guarded(<AboutScreen />)} />
        <Route path="/account-settings" element={guarded(<AccountSettingsScreen />)} />
        <Route path="/support" element={guarded(<SupportScreen />)} />
        <Route path="/support/view" element={guarded(<TicketViewScreen />)} />
        <Route path="/support/add" element={guarded(<NewTicketScreen />)} />
        <Route path="*" element={<HomeOrLogin />} />
      </Routes>
      {isAuthenticated && <SyncIndicator onRetry={() => void synchronizeInBackground()} />}
      {isAuthenticated && <TabBar />}
    </>
  )
}

export function App() {
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated)
  const [failed, setFailed] = useState(false)
  const run = () => {
    setFailed(false)
    void startUp().then((ok) => setFailed(!ok))
  }
  useEffect(() => {
    if (started) return
    started = true
    run()
  }, [])
  if (isAuthenticated !== null) return <AppRoutes />
  return <StartupOverlay onRetry={failed ? run : undefined} />
}
