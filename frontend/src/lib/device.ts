// Device description and version sent with registrations and connect requests.
import { GetDeviceInfo, GetFullVersion, GetVersionInfo, type DeviceInfo, type VersionInfo } from '../backend'
import type { AppInstance } from '../api/types'

export async function getFullVersion(): Promise<string> {
  try {
    return await GetFullVersion()
  } catch (err) {
    console.error('Failed to get full version:', err)
    return '1.0.0'
  }
}

export async function getDeviceInfo(): Promise<DeviceInfo> {
  try {
    return await GetDeviceInfo()
  } catch (err) {
    console.error('Failed to get device info:', err)
    return {
      platform: 'windows',
      os: 'windows',
      osVersion: '11',
      deviceModel: 'Desktop',
      uuid: 'dd96dec43fb81c97',
      appVersion: await getFullVersion(),
      lastUpdated: new Date().toISOString(),
    }
  }
}

export async function buildAppInstance(): Promise<AppInstance> {
  const [info, version] = await Promise.all([getDeviceInfo(), getFullVersion()])
  return {
    deviceToken: null,
    platform: 'google',
    os: info.os,
    osVersion: info.osVersion,
    deviceModel: info.deviceModel,
    uuid: info.uuid,
    AppVersion: version,
    email: null,
  }
}

export async function getVersionInfo(): Promise<VersionInfo> {
  try {
    return await GetVersionInfo()
  } catch (err) {
    console.warn('Failed to get version info:', err)
    return { version: '1.0.0', buildNumber: '0', fullVersion: '1.0.0', appName: 'Veltrano VPN', appDisplayName: 'Veltrano VPN - Fast & Secure' }
  }
}
