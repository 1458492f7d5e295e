import { useEffect, useState } from 'react'

const BRAND = 'VeltranoVPN'
const BOUNCING = 3
const TAGLINE = 'Secure Your Digital Life ✨'
const TYPING_INTERVAL_MS = 100

export function BrandHeader() {
  // Counted in code points so the sparkle is typed as one character.
  const tagline = Array.from(TAGLINE)
  const [typed, setTyped] = useState(0)
  useEffect(() => {
    if (typed >= tagline.length) return
    const timer = setTimeout(() => setTyped(typed + 1), TYPING_INTERVAL_MS)
    return () => clearTimeout(timer)
  }, [typed, tagline.length])

  const fixed = BRAND.slice(0, BRAND.length - BOUNCING)
  const bouncing = BRAND.slice(BRAND.length - BOUNCING).split('')
  return (
    <div className="text-center">
      <h1 aria-label={BRAND} className="text-[30px] font-bold tracking-[2px] text-white">
        {fixed}
        {bouncing.map((letter, index) => (
          <span key={index} className="letter-bounce" style={{ animationDelay: `${index * 0.2}s` }}>
            {letter}
          </span>
        ))}
      </h1>
      <p className="mt-1 h-5 text-sm text-gray-300">{tagline.slice(0, typed).join('')}</p>
    </div>
  )
}
