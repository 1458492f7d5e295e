import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react'
import { BedDouble, Check, ChevronDown, ChevronRight, Power, ScrollText, ShieldAlert } from 'lucide-react'
import { useLocation, useNavigate } from 'react-router-dom'
import { GetStartup, SetStartup } from '../backend'
import { useAlert } from '../components/Alert'
import { ScreenFrame } from '../components/ScreenFrame'
import { ScreenHeader } from '../components/ScreenHeader'
import { Switch } from '../components/Switch'
import { Tabs, type TabOption } from '../components/Tabs'
import { DISCONNECTS_ON_SLEEP, KILL_SWITCH } from '../lib/keys'
import { getAvailableProtocols, type ProtocolEntry } from '../lib/protocols'
import { loadConnectionSettings, saveSwitch, type ConnectionSettings } from '../lib/settings'
import { useConnectStore } from '../stores/connectStore'
import { useVpnStore } from '../stores/vpnStore'

function SettingRow({ icon, title, description, control }: { icon: ReactNode; title: string; description: string; control: ReactNode }) {
  return (
    <div className="flex items-center gap-3 rounded-2xl bg-white/5 p-4">
      <span className="text-blue-400">{icon}</span>
      <div className="min-w-0 flex-1">
        <p className="font-medium">{title}</p>
        <p className="text-xs text-gray-400">{description}</p>
      </div>
      {control}
    </div>
  )
}

// The switches show what the connection uses: the stored records, or their defaults when there is
// none (the kill switch on). Viewing writes nothing; a switch stays disabled until its value is
// known, so a press cannot be overwritten by the load.
function GeneralTab() {
  const navigate = useNavigate()
  const { showAlert } = useAlert()
  const [launch, setLaunch] = useState<boolean | null>(null)
  const [settings, setSettings] = useState<ConnectionSettings | null>(null)

  useEffect(() => {
    let shown = true
    void loadConnectionSettings().then((loaded) => shown && setSettings(loaded))
    GetStartup().then(
      (enabled) => shown && setLaunch(enabled),
      (err) => {
        console.warn('Failed to load startup setting:', err)
        if (shown) setLaunch(false)
      },
    )
    return () => {
      shown = false
    }
  }, [])

  const changeLaunch = async (value: boolean) => {
    try {
      await SetStartup(value)
      setLaunch(value)
    } catch (err) {
      console.warn('Failed to set startup:', err)
    }
  }
  // The connection takes these settings when it starts: a running one keeps its own until it is
  // made again, which the user may do at once.
  const changeSetting = (field: keyof ConnectionSettings, key: string) => (value: boolean) => {
    setSettings((current) => current && { ...current, [field]: value })
    void saveSwitch(key, value)
    if (useVpnStore.getState().vpnStatus !== 'connected') return
    showAlert({
      type: 'info',
      title: 'Applies at the next connection',
      message: 'The VPN connected before this change keeps its old setting until it reconnects.',
      confirmText: 'Reconnect now',
      onConfirm: () => void useConnectStore.getState().reconnect(),
      cancelText: 'Later',
      onCancel: () => {},
    })
  }

  return (
    <div className="flex flex-col gap-3">
      <SettingRow
        icon={<Power size={22} />}
        title="Launch at Startup"
        description="Automatically start Veltrano VPN when Windows starts"
        control={<Switch checked={launch ?? false} disabled={launch === null} label="Launch at Startup" onChange={(value) => void changeLaunch(value)} />}
      />
      <SettingRow
        icon={<BedDouble size={22} />}
        title="Disconnect on Sleep"
        description="Automatically disconnect VPN when device goes to sleep"
        control={
          <Switch
            checked={settings?.disconnectOnSleep ?? false}
            disabled={settings === null}
            label="Disconnect on Sleep"
            onChange={changeSetting('disconnectOnSleep', DISCONNECTS_ON_SLEEP)}
          />
        }
      />
      <SettingRow
        icon={<ShieldAlert size={22} />}
        title="Kill Switch"
        description="Block all internet if VPN disconnects unexpectedly"
        control={
          <Switch checked={settings?.killSwitch ?? false} disabled={settings === null} label="Kill Switch" onChange={changeSetting('killSwitch', KILL_SWITCH)} />
        }
      />
      <button type="button" onClick={() => navigate('/logs')} className="flex items-center gap-3 rounded-2xl bg-white/5 p-4 text-left hover:bg-white/10">
        <span className="text-blue-400">
          <ScrollText size={22} />
        </span>
        <span className="min-w-0 flex-1">
          <span className="block font-medium">View logs</span>
          <span className="block text-xs text-gray-400">What the app recorded about its connections</span>
        </span>
        <ChevronRight size={18} className="text-gray-400" aria-hidden="true" />
      </button>
    </div>
  )
}

function ProtocolDropDown({ current, locked, onChoose }: { current: string; locked: boolean; onChoose: (entry: ProtocolEntry) => void }) {
  const [open, setOpen] = useState(false)
  const box = useRef<HTMLDivElement | null>(null)
  const toggle = useRef<HTMLButtonElement | null>(null)
  // Arrow keys move between the entries that can be chosen; Escape closes the list.
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (!open) return
    if (event.key === 'Escape') {
      event.preventDefault()
      setOpen(false)
      toggle.current?.focus()
      return
    }
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return
    event.preventDefault()
    const choices = [...(box.current?.querySelectorAll<HTMLButtonElement>('[role="option"] button:not(:disabled)') ?? [])]
    if (choices.length === 0) return
    const at = choices.indexOf(document.activeElement as HTMLButtonElement)
    const step = event.key === 'ArrowDown' ? 1 : -1
    const next = at === -1 ? (step === 1 ? 0 : choices.length - 1) : (at + step + choices.length) % choices.length
    choices[next].focus()
  }
  const entries = getAvailableProtocols()
  const shown = entries.find((entry) => entry.key === current)
  useEffect(() => {
    if (!open) return
    const outside = (event: MouseEvent) => {
      if (!box.current?.contains(event.target as Node)) setOpen(false)
    }
    document.addEventListener('mousedown', outside)
    return () => document.removeEventListener('mousedown', outside)
  }, [open])
  return (
    <div ref={box} className="relative mt-3" onKeyDown={onKeyDown}>
      <button
        ref={toggle}
        type="button"
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={locked}
        onClick={() => setOpen(!open)}
        className="flex w-full items-center gap-3 rounded-xl border border-gray-600 bg-white/5 p-3 text-left disabled:opacity-50"
      >
        <span className="text-xl" aria-hidden="true">{shown?.icon ?? '🔄'}</span>
        <span className="min-w-0 flex-1">
          <span className="block font-medium">{shown?.label ?? 'Unknown Protocol'}</span>
          <span className="block truncate text-xs text-gray-400">{shown?.description ?? 'No description available'}</span>
        </span>
        <ChevronDown size={18} className={`transition-transform ${open ? 'rotate-180' : ''}`} aria-hidden="true" />
      </button>
      {open && (
        <ul role="listbox" aria-label="VPN Protocol" className="absolute z-10 mt-1 max-h-64 w-full overflow-y-auto rounded-xl border border-gray-600 bg-[#161b2e]">
          {entries.map((entry) => (
            <li key={entry.key} role="option" aria-selected={entry.key === current} aria-disabled={entry.comingSoon}>
              <button
                type="button"
                disabled={entry.comingSoon}
                onClick={() => {
                  setOpen(false)
                  onChoose(entry)
                }}
                className={`flex w-full items-start gap-3 p-3 text-left hover:bg-white/10 ${entry.comingSoon ? 'opacity-50' : ''}`}
              >
                <span className="text-xl" aria-hidden="true">{entry.icon}</span>
                <span className="min-w-0 flex-1">
                  <span className="flex items-center gap-2 font-medium">
                    {entry.label}
                    {entry.comingSoon && <span className="text-xs text-orange-400">Coming Soon</span>}
                    {entry.key === current && <Check size={16} className="text-blue-400" aria-label="Current protocol" />}
                  </span>
                  <span className="line-clamp-2 text-xs text-gray-400">{entry.description}</span>
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  )
}

function AdvancedTab() {
  const navigate = useNavigate()
  const { showAlert } = useAlert()
  const selectedProtocol = useVpnStore((s) => s.selectedProtocol)
  // While a connection starts, stops or is held broken, only the protocol that made it can end it.
  const locked = useVpnStore((s) => (s.vpnStatus !== 'disconnected' && s.vpnStatus !== 'connected') || s.killSwitchEngaged)
  const choose = (entry: ProtocolEntry) => {
    navigate('/home')
    const vpn = useVpnStore.getState()
    if (vpn.vpnStatus !== 'connected') {
      void vpn.setSelectedProtocol(entry.key)
      return
    }
    showAlert({
      type: 'warning',
      title: 'Protocol Change',
      message: 'Switching protocol will disconnect your current VPN connection. Do you want to continue?',
      confirmText: 'OK',
      onConfirm: () =>
        void (async () => {
          await useVpnStore.getState().disconnectVPN()
          await useConnectStore.getState().handleDisconnect()
          await useVpnStore.getState().setSelectedProtocol(entry.key)
        })(),
      onCancel: () => {},
    })
  }
  return (
    <div className="rounded-2xl bg-white/5 p-4">
      <p className="font-medium">VPN Protocol</p>
      <p className="text-xs text-gray-400">Choose your preferred VPN protocol</p>
      <ProtocolDropDown current={selectedProtocol || 'automatic'} locked={locked} onChoose={choose} />
      {locked && <p className="mt-2 text-xs text-orange-300">The protocol can be changed once the VPN is disconnected.</p>}
    </div>
  )
}

const SETTINGS_TABS: TabOption<'general' | 'advanced'>[] = [
  { key: 'general', label: 'General', selectedClass: 'bg-blue-600 text-white' },
  { key: 'advanced', label: 'Advanced', selectedClass: 'bg-blue-600 text-white' },
]

export function SettingsScreen() {
  const location = useLocation()
  const [tab, setTab] = useState<'general' | 'advanced'>((location.state as { tab?: number } | null)?.tab === 2 ? 'advanced' : 'general')
  useEffect(() => {
    void useVpnStore.getState().loadSelectedProtocol()
  }, [])
  return (
    <ScreenFrame roomForTabBar>
      <ScreenHeader title="Settings" subtitle="Configure your VPN" showBack backPath="/home" />
      <Tabs tabs={SETTINGS_TABS} current={tab} onChange={setTab} className="mb-4 flex rounded-xl bg-white/5 p-1" />
      {tab === 'general' ? <GeneralTab /> : <AdvancedTab />}
    </ScreenFrame>
  )
}
