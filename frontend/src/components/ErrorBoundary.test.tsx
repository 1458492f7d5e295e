import { render, screen } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { describe, expect, it, vi } from 'vitest'
import { ErrorBoundary } from './ErrorBoundary'

describe('error boundary', () => {
  it('shows what happened instead of a blank window, and renders again on request', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    let broken = true
    function Screen() {
      if (broken) throw new Error('bad record')
      return <p>Servers</p>
    }
    render(
      <ErrorBoundary>
        <Screen />
      </ErrorBoundary>,
    )
    expect(screen.getByRole('alert').textContent).toContain('Something went wrong')
    broken = false
    await userEvent.setup().click(screen.getByRole('button', { name: 'Try again' }))
    expect(screen.getByText('Servers')).toBeTruthy()
  })
})
