import { useEffect, useState, type ReactNode } from 'react'
import { ChevronRight, FileText, Globe, Info, LifeBuoy, MonitorSmartphone, Settings, Shield, ShieldCheck, Tag } from 'lucide-react'
import { useNavigate } from 'react-router-dom'
import { LanguagePicker, LANGUAGES, type LanguageCode } from '../components/LanguagePicker'
import { ScreenFrame } from '../components/ScreenFrame'
import { ScreenHeader } from '../components/ScreenHeader'
import { useToast } from '../components/Toast'
import { useAlert } from '../components/Alert'
import type { SessionRecord } from '../api/types'
import { PRIVACY_URL, TERMS_URL } from '../config'
import { getFullVersion } from '../lib/device'
import { useAuthStore } from '../stores/authStore'
import { useSyncStore } from '../stores/syncStore'

export const DEVICE_LIMIT = 5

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

function Row({ icon, label, value, onClick }: { icon: ReactNode; label: string; value?: string; onClick: () => void }) {
  return (
    <button type="button" onClick={onClick} className="flex w-full items-center gap-3 border-b border-white/5 px-4 py-3 text-left last:border-0 hover:bg-white/10">
      <span className="text-blue-400">{icon}</span>
      <span className="flex-1">{label}</span>
      {value !== undefined && <span className="text-sm text-gray-400">{value}</span>}
      <ChevronRight size={16} className="text-gray-500" aria-hidden="true" />
    </button>
  )
}

const Card = ({ children }: { children: ReactNode }) => <div className="overflow-hidden rounded-2xl bg-white/5">{children}</div>

// Without "noopener", which would make window.open answer null even when it opened the page: the
// answer tells whether anything opened, and the opener is dropped by hand.
function openPage(url: string): boolean {
  const opened = window.open(url, '_blank')
  if (opened) opened.opener = null
  return opened !== null
}

// The signed-in user, account pages, language, legal pages and version.
export function ProfileScreen() {
  const navigate = useNavigate()
  const user = useAuthStore((s) => s.user)
  const logout = useAuthStore((s) => s.logout)
  const devices = useSyncStore((s) => s.activeDevicesCount)
  const [language, setLanguage] = useState<LanguageCode>('en')
  const [picking, setPicking] = useState(false)
  const [version, setVersion] = useState('...')
  const { showToast } = useToast()
  const { showAlert } = useAlert()
  const confirmLogout = () =>
    showAlert({
      type: 'warning',
      title: 'Log out?',
      message: 'Logging out disconnects the VPN first and lifts any block it holds.',
      confirmText: 'Log out',
      onConfirm: () => void logout(),
      onCancel: () => {},
    })
  const openOrSay = (url: string) => {
    if (!openPage(url)) showToast('error', 'The page could not be opened')
  }
  useEffect(() => {
    void getFullVersion().then(setVersion)
  }, [])

  if (picking) {
    return (
      <LanguagePicker
        current={language}
        onSelect={(code) => {
          setLanguage(code)
          setPicking(false)
        }}
        onBack={() => setPicking(false)}
      />
    )
  }

  return (
    <ScreenFrame roomForTabBar>
      <ScreenHeader title="Profile" />
      <div className="flex flex-col gap-3">
        <div className="flex items-center gap-4 rounded-2xl bg-white/5 p-4">
          <Avatar src={user?.google?.avatar ?? user?.apple?.avatar ?? null} />
          <div className="min-w-0 flex-1">
            <p className="truncate font-semibold">{user?.decoded?.Email ?? 'User'}</p>
            <p className="text-xs text-gray-400">{accountKind(user)}</p>
          </div>
          <button type="button" onClick={confirmLogout} className="rounded-lg bg-red-600 px-3 py-1.5 text-sm font-medium hover:bg-red-500">
            Logout
          </button>
        </div>
        <Card>
          <Row icon={<Settings size={18} />} label="Account Settings" onClick={() => navigate('/account-settings')} />
          <Row icon={<MonitorSmartphone size={18} />} label="Active Devices" value={`${devices}/${DEVICE_LIMIT}`} onClick={() => navigate('/devices')} />
        </Card>
        <Card>
          <Row icon={<Globe size={18} />} label="Language" value={LANGUAGES.find((entry) => entry.code === language)?.name} onClick={() => setPicking(true)} />
          <Row icon={<LifeBuoy size={18} />} label="Support" onClick={() => navigate('/support')} />
        </Card>
        <Card>
          <Row icon={<FileText size={18} />} label="Terms of Service" onClick={() => openOrSay(TERMS_URL)} />
          <Row icon={<ShieldCheck size={18} />} label="Privacy Policy" onClick={() => openOrSay(PRIVACY_URL)} />
          <Row icon={<Info size={18} />} label="About Us" onClick={() => navigate('/about')} />
          <Row icon={<Tag size={18} />} label="App Version" value={version} onClick={() => {}} />
        </Card>
      </div>
    </ScreenFrame>
  )
}
