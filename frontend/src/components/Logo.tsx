import { useId } from 'react'

// The application's mark: a shield with a V.
export function Logo({ size, white = false }: { size: number; white?: boolean }) {
  const gradientId = useId()
  const fill = white ? '#ffffff' : `url(#${gradientId})`
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" role="img" aria-label="Veltrano VPN">
      <defs>
        <linearGradient id={gradientId} x1="0" y1="0" x2="1" y2="1">
          <stop offset="0%" stopColor="#3b82f6" />
          <stop offset="100%" stopColor="#8b5cf6" />
        </linearGradient>
      </defs>
      <path d="M32 4 8 13v17c0 15 10.3 26.4 24 30 13.7-3.6 24-15 24-30V13L32 4z" fill={fill} />
      <path
        d="M21 22l11 22 11-22"
        fill="none"
        stroke={white ? '#101b3a' : '#ffffff'}
        strokeWidth="5"
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  )
}
