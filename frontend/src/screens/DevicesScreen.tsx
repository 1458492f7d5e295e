import { useCallback, useEffect, useState } from 'react'
import { Info, Monitor, RefreshCw, Smartphone, Tablet, Trash2 } from 'lucide-react'
import { getApi } from '../api/initializer'
import type { Device } from '../api/types'
import { useAlert } from '../components/Alert'
import { EmptyState, FailedState, LoadingState } from '../components/ListStates'
import { ScreenFrame } from '../components/ScreenFrame'
import { ScreenHeader } from '../components/ScreenHeader'
import { formatDateTime } from '../lib/dates'
import { DEVICE_LIMIT } from './ProfileScreen'

const DIALOG_MS = 3000

function DeviceIcon({ type }: { type: string | undefined }) {
  const kind = (type ?? '').toLowerCase()
  if (kind.includes('phone') || kind.includes('mobile')) return <Smartphone size={22} aria-label="Phone" />
  if (kind.includes('tablet') || kind.includes('ipad')) return <Tablet size={22} aria-label="Tablet" />
  return <Monitor size={22} aria-label="Computer" />
}

const deviceName = (device: Device) => device.DeviceName || device.DeviceModel || 'Unknown Device'

export function DevicesScreen() {
  const { showAlert } = useAlert()
  const [devices, setDevices] = useState<Device[]>([])
  const [loading, setLoading] = useState(true)
  const [failed, setFailed] = useState(false)
  const [removing, setRemoving] = useState<string | null>(null)

  const loadDevices = useCallback(async () => {
    setLoading(true)
    const outcome = await getApi().GetActiveDevices()
    if (outcome.kind === 'ok') setDevices(outcome.devices)
    else console.warn('Device list not loaded:', outcome.kind)
    setFailed(outcome.kind !== 'ok')
    setLoading(false)
  }, [])

  useEffect(() => {
    void loadDevices()
  }, [loadDevices])

  const remove = async (device: Device) => {
    setRemoving(device.Guid)
    const outcome = await getApi().DeleteActiveDevice(device.Guid)
    setRemoving(null)
    if (outcome.kind === 'ok') {
      setDevices((current) => current.filter((entry) => entry.Guid !== device.Guid))
      showAlert({ type: 'success', title: 'Device Removed', itemName: device.DeviceName || device.DeviceModel || 'Device', message: 'Successfully removed from your account.', duration: DIALOG_MS })
    } else {
      showAlert({ type: 'error', title: 'Failed to Remove Device', message: 'Something went wrong. Please try again later.', duration: DIALOG_MS })
    }
  }

  const askRemove = (device: Device) =>
    showAlert({
      type: 'warning',
      title: 'Remove Device',
      itemName: deviceName(device),
      message: 'Are you sure you want to remove this device? This action cannot be undone.',
      confirmText: 'Remove',
      onConfirm: () => void remove(device),
      onCancel: () => {},
    })

  return (
    <ScreenFrame roomForTabBar>
      <ScreenHeader
        title="Active Devices"
        subtitle={`${devices.length}/${DEVICE_LIMIT} devices connected`}
        showBack
        backPath="/profile"
        right={
          <button type="button" aria-label="Refresh devices" disabled={loading} onClick={() => void loadDevices()} className="rounded-full p-2 text-gray-300 hover:bg-white/10 disabled:opacity-50">
            <RefreshCw size={18} className={loading ? 'animate-spin' : ''} />
          </button>
        }
      />
      {loading && devices.length === 0 ? (
        <LoadingState text="Loading devices..." />
      ) : devices.length === 0 && failed ? (
        <FailedState title="The device list could not be loaded" onRetry={() => void loadDevices()} />
      ) : devices.length === 0 ? (
        <EmptyState icon={<Monitor size={32} aria-hidden="true" />} title="No active devices" text="You don't have any active devices connected.">
          <button type="button" onClick={() => void loadDevices()} className="mt-2 rounded-lg bg-blue-600 px-4 py-2 text-sm text-white">
            Refresh
          </button>
        </EmptyState>
      ) : (
        <div className="flex flex-col gap-3">
          <div className="flex gap-2 rounded-xl border border-blue-500/30 bg-blue-500/10 p-3 text-sm">
            <Info size={18} className="shrink-0 text-blue-400" aria-hidden="true" />
            <div>
              <p className="font-medium">Device Limit</p>
              <p className="text-xs text-gray-300">You can connect up to 5 devices. Remove unused devices to add new ones.</p>
            </div>
          </div>
          {devices.map((device) => (
            <div key={device.Guid} data-testid="device-card" className={`flex items-start gap-3 rounded-2xl bg-white/5 p-4 ${device.IsCurrentDevice ? 'border-2 border-green-500' : 'border border-white/10'}`}>
              <span className="text-blue-400">
                <DeviceIcon type={device.DeviceType} />
              </span>
              <div className="min-w-0 flex-1">
                <p className="flex items-center gap-2 font-semibold">
                  <span className="truncate">{deviceName(device)}</span>
                  {device.IsCurrentDevice && <span className="rounded bg-green-600 px-1.5 text-[10px] font-bold">THIS DEVICE</span>}
                </p>
                <p className="text-xs text-gray-400">{`${device.OS || 'Unknown OS'} • ${device.DeviceType || 'Unknown Type'}`}</p>
                {device.LastConnectedDate && <p className="mt-1 text-xs text-gray-500">Last active: {formatDateTime(device.LastConnectedDate)}</p>}
              </div>
              {!device.IsCurrentDevice && (
                <button
                  type="button"
                  title="Remove device"
                  aria-label="Remove device"
                  disabled={removing === device.Guid}
                  onClick={() => askRemove(device)}
                  className="rounded-full p-2 text-red-400 hover:bg-white/10 disabled:opacity-50"
                >
                  <Trash2 size={18} />
                </button>
              )}
            </div>
          ))}
        </div>
      )}
    </ScreenFrame>
  )
}
