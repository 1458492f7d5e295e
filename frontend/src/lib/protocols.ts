// The protocols the user can choose from. "amnezia" is AmneziaWG; the keys "wireguard",
// "amnezia" and "shadowsocks" are also the service's protocol codes.
export interface ProtocolEntry {
  key: string
  enabled: boolean
  label: string
  description: string
  icon: string
  isDefault: boolean
  comingSoon: boolean
}

const entry = (key: string, label: string, description: string, icon: string, flags: Partial<ProtocolEntry> = {}): ProtocolEntry => ({
  key,
  enabled: true,
  label,
  description,
  icon,
  isDefault: false,
  comingSoon: false,
  ...flags,
})

export const PROTOCOLS: readonly ProtocolEntry[] = [
  entry('automatic', 'Automatic', 'Automatically selects the best available protocol for optimal performance and security', '🔄', { isDefault: true }),
  entry('wireguard', 'WireGuard', 'Modern, fast, and secure VPN protocol with excellent performance and battery efficiency', '⚡'),
  entry('amnezia', 'Veltrano Porotocal', 'Enhancedprotocol with advanced obfuscation for bypassing censorship', '🛡️'),
  entry('shadowsocks', 'Shadowsocks', 'Lightweight SOCKS5 proxy protocol designed to circumvent internet censorship', '👤'),
  entry('openvpn', 'OpenVPN', 'Established open-source VPN protocol with strong security and wide compatibility', '🔐', { comingSoon: true }),
  entry('ikev2', 'IKEv2', 'Fast and secure protocol with excellent mobile support and automatic reconnection', '📱', { comingSoon: true }),
]

export function getAvailableProtocols(): ProtocolEntry[] {
  return PROTOCOLS.filter((protocol) => protocol.enabled)
}

export function defaultProtocol(): ProtocolEntry {
  return PROTOCOLS.find((protocol) => protocol.isDefault) ?? PROTOCOLS[0]
}

export function protocolLabel(key: string): string {
  return PROTOCOLS.find((protocol) => protocol.key === key)?.label ?? key
}
