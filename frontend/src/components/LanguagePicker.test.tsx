import { fireEvent, render, screen } from '@testing-library/react'
import { describe, expect, it, vi } from 'vitest'
import { LanguagePicker } from './LanguagePicker'

describe('language picker', () => {
  it('lists the four languages in order, marks the current one and reports a choice', () => {
    const onSelect = vi.fn()
    const onBack = vi.fn()
    render(<LanguagePicker current="es" onSelect={onSelect} onBack={onBack} />)
    const entries = screen.getAllByRole('listitem')
    expect(entries.map((entry) => entry.textContent)).toEqual(['English', 'Русский', 'Español', '中文'])
    expect(entries.map((entry) => entry.querySelector('[aria-label="Current language"]') !== null)).toEqual([false, false, true, false])
    expect(screen.getByText('Language changes will be applied throughout the app')).toBeTruthy()
    fireEvent.click(screen.getByText('中文'))
    expect(onSelect).toHaveBeenCalledWith('zh')
    fireEvent.click(screen.getByRole('button', { name: 'Back' }))
    expect(onBack).toHaveBeenCalledOnce()
  })
})
