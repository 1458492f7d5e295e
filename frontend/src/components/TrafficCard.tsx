import { useEffect, useId, useRef, useState } from 'react'
import { formatBytes } from '../lib/format'

const SAMPLES = 30

// Points of the traffic line in a 100 x 60 box for the last increases of a total.
export function trafficLinePoints(samples: number[], jitter: () => number = () => Math.random() * 3 - 1.5): string {
  const largest = Math.max(1, ...samples)
  return samples
    .map((sample, i) => {
      const ratio = sample / largest
      const y = 54 - 48 * ratio + (ratio > 0.1 ? jitter() : 0)
      return `${((i * 100) / (SAMPLES - 1)).toFixed(2)},${Math.min(55, Math.max(5, y)).toFixed(2)}`
    })
    .join(' ')
}

// A 140 x 140 card with a traffic total and the line of its last 30 increases.
export function TrafficCard({ title, total, colour }: { title: string; total: number; colour: string }) {
  const [samples, setSamples] = useState<number[]>([])
  const last = useRef<number | null>(null)
  const glowId = useId()
  useEffect(() => {
    if (last.current === total) return
    const increase = last.current === null ? total : Math.max(0, total - last.current)
    last.current = total
    setSamples((current) => [...current, increase].slice(-SAMPLES))
  }, [total])
  const points = samples.length >= 2 ? trafficLinePoints(samples) : null
  return (
    <div className="flex h-[140px] w-[140px] flex-col justify-between rounded-2xl border border-white/10 bg-white/5 p-3">
      <p className="text-xs text-gray-400">{title}</p>
      <p className="text-lg font-semibold" data-testid={`${title.toLowerCase()}-total`}>
        {formatBytes(total)}
      </p>
      <svg viewBox="0 0 100 60" className="h-12 w-full" aria-hidden="true">
        <defs>
          <filter id={glowId}>
            <feGaussianBlur stdDeviation="2" />
          </filter>
        </defs>
        {points && (
          <>
            <polyline points={points} fill="none" stroke={colour} strokeWidth="3" opacity="0.6" filter={`url(#${glowId})`} />
            <polyline points={points} fill="none" stroke={colour} strokeWidth="2" />
          </>
        )}
      </svg>
    </div>
  )
}
