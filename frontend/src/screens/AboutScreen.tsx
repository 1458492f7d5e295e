import { useEffect, useState } from 'react'
import { Globe, Lock, Mail, Scale, Shield, ShieldCheck } from 'lucide-react'
import type { VersionInfo } from '../backend'
import { ScreenFrame } from '../components/ScreenFrame'
import { ScreenHeader } from '../components/ScreenHeader'
import { SUPPORT_EMAIL, WEB_SITE_URL } from '../config'
import { getVersionInfo } from '../lib/device'

const FEATURES = [
  'Military-grade AES-256 encryption',
  'Global server network in 50+ countries',
  'Strict no-logs policy',
  'Ultra-fast WireGuard & AmneziaWG protocols',
  'Up to 5 simultaneous device connections',
]

function Card({ title, icon, children }: { title: string; icon?: React.ReactNode; children: React.ReactNode }) {
  return (
    <section className="rounded-2xl bg-white/5 p-4">
      <h2 className="mb-1 flex items-center gap-2 font-semibold">
        {icon}
        {title}
      </h2>
      <div className="text-sm text-gray-300">{children}</div>
    </section>
  )
}

export function AboutScreen() {
  const [version, setVersion] = useState<VersionInfo | null>(null)
  useEffect(() => {
    void getVersionInfo().then(setVersion)
  }, [])
  return (
    <ScreenFrame roomForTabBar>
      <ScreenHeader title="About Veltrano VPN" showBack />
      <div className="flex flex-col gap-3">
        <Card title="Your Privacy Guardian" icon={<Shield size={18} className="text-blue-400" />}>
          Veltrano VPN is a secure, fast, and reliable VPN service designed to protect your online privacy and give you access to content from anywhere in the world.
        </Card>
        <div className="grid grid-cols-2 gap-3">
          <Card title="Encryption" icon={<Lock size={16} className="text-green-400" />}>Military-grade security protocols</Card>
          <Card title="Global Network" icon={<Globe size={16} className="text-blue-400" />}>Servers worldwide</Card>
        </div>
        <Card title="✨ Key Features">
          <ul className="list-disc pl-5">
            {FEATURES.map((feature) => (
              <li key={feature}>{feature}</li>
            ))}
          </ul>
        </Card>
        <Card title="Privacy & Security" icon={<ShieldCheck size={18} className="text-green-400" />}>
          Your privacy is our top priority. We use advanced encryption protocols to secure your data and maintain a strict no-logs policy. All traffic is encrypted end-to-end.
        </Card>
        <Card title="Legal Compliance" icon={<Scale size={18} className="text-yellow-400" />}>
          Veltrano VPN operates in full compliance with international data protection laws (GDPR, CCPA). We are committed to transparency and user rights.
        </Card>
        <Card title="Contact Us" icon={<Mail size={18} className="text-blue-400" />}>
          <a href={`mailto:${SUPPORT_EMAIL}`} className="text-blue-400 underline">
            {SUPPORT_EMAIL}
          </a>
        </Card>
        <a href={WEB_SITE_URL} target="_blank" rel="noopener noreferrer" className="rounded-xl bg-blue-600 py-3 text-center font-medium hover:bg-blue-500">
          Visit Our Website
        </a>
        <p className="pb-2 text-center text-xs text-gray-500">
          {version ? `Version ${version.fullVersion || '1.0.0'} • Made with care by the Veltrano team` : 'Loading version...'}
        </p>
      </div>
    </ScreenFrame>
  )
}
