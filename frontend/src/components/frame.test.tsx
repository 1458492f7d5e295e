import { render } from '@testing-library/react'
import { describe, expect, it } from 'vitest'
import { LanguagePicker } from './LanguagePicker'
import { Logo } from './Logo'
import { ScreenFrame } from './ScreenFrame'
import { TitleBar } from './TitleBar'

describe('screen frame', () => {
  it('keeps room for the whole tab bar (64 px high, 24 px above the edge)', () => {
    const { container } = render(<ScreenFrame roomForTabBar>content</ScreenFrame>)
    const column = container.querySelector<HTMLElement>('.overflow-y-auto')!
    expect(Number.parseInt(column.style.paddingBottom, 10)).toBeGreaterThanOrEqual(64 + 24)
  })
})

describe('SVG identifiers', () => {
  it('are unique on a page with several logos and flags, and every reference finds its target', () => {
    const { container } = render(
      <>
        <TitleBar />
        <Logo size={80} />
        <LanguagePicker current="en" onSelect={() => {}} onBack={() => {}} />
      </>,
    )
    const ids = [...container.querySelectorAll('[id]')].map((element) => element.id)
    expect(ids.length).toBeGreaterThan(4)
    expect(new Set(ids).size).toBe(ids.length)
    const references = [...container.innerHTML.matchAll(/url\(#([^)]+)\)/g)].map((match) => match[1])
    expect(references.every((id) => ids.includes(id))).toBe(true)
  })
})
