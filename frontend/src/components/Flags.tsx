// Round flags of the languages the picker offers.
import { useId, type ReactNode } from 'react'

function Round({ children }: { children: ReactNode }) {
  const clipId = useId()
  return (
    <svg width="28" height="28" viewBox="0 0 30 30" aria-hidden="true">
      <clipPath id={clipId}>
        <circle cx="15" cy="15" r="15" />
      </clipPath>
      <g clipPath={`url(#${clipId})`}>{children}</g>
    </svg>
  )
}

export function UnitedStatesFlag() {
  return (
    <Round>
      <rect width="30" height="30" fill="#fff" />
      {[0, 2, 4, 6, 8, 10, 12].map((stripe) => (
        <rect key={stripe} y={(stripe * 30) / 13} width="30" height={30 / 13} fill="#b22234" />
      ))}
      <rect width="14" height={(7 * 30) / 13} fill="#3c3b6e" />
    </Round>
  )
}

export function RussiaFlag() {
  return (
    <Round>
      <rect width="30" height="10" fill="#fff" />
      <rect y="10" width="30" height="10" fill="#0039a6" />
      <rect y="20" width="30" height="10" fill="#d52b1e" />
    </Round>
  )
}

export function SpainFlag() {
  return (
    <Round>
      <rect width="30" height="30" fill="#aa151b" />
      <rect y="7.5" width="30" height="15" fill="#f1bf00" />
    </Round>
  )
}

export function ChinaFlag() {
  return (
    <Round>
      <rect width="30" height="30" fill="#ee1c25" />
      <polygon points="9,5 10.8,10.2 16.3,10.2 11.9,13.5 13.5,18.7 9,15.5 4.5,18.7 6.1,13.5 1.7,10.2 7.2,10.2" fill="#ffff00" />
    </Round>
  )
}
