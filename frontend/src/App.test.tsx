import { render, screen } from '@testing-library/react'
import { MemoryRouter, useLocation } from 'react-router-dom'
import { describe, expect, it } from 'vitest'
import { AppRoutes } from './App'
import { useAuthStore } from './stores/authStore'
import { installFakeShell } from './test/fakeShell'

function Where() {
  const location = useLocation()
  return <output data-testid="where" data-state={JSON.stringify(location.state)}>{location.pathname}</output>
}

function renderAt(path: string, signedIn: boolean) {
  installFakeShell()
  useAuthStore.setState({ isAuthenticated: signedIn, user: null })
  render(
    <MemoryRouter initialEntries={[path]}>
      <AppRoutes />
      <Where />
    </MemoryRouter>,
  )
  return screen.getByTestId('where')
}

describe('routes and their guard', () => {
  it.each([
    ['/', false, '/login'],
    ['/', true, '/home'],
    ['/login', true, '/home'],
    ['/login', false, '/login'],
    ['/devices', false, '/login'],
    ['/logs', false, '/login'],
    ['/support/view', false, '/login'],
    ['/devices', true, '/devices'],
    ['/logs', true, '/logs'],
    ['/nowhere', false, '/login'],
    ['/nowhere', true, '/home'],
  ])('%s while signed %s lands on %s', (path, signedIn, landing) => {
    expect(renderAt(path, signedIn).textContent).toBe(landing)
  })

  it('passes the attempted location on to the sign-in screen', () => {
    const where = renderAt('/devices', false)
    expect(JSON.parse(where.dataset.state!).from.pathname).toBe('/devices')
  })

  it('shows the tab bar only while signed in, marking the current entry', () => {
    renderAt('/servers', true)
    const links = screen.getAllByRole('link')
    expect(links.map((link) => link.getAttribute('href'))).toEqual(['/home', '/servers', '/settings', '/profile'])
    expect(screen.getByRole('link', { name: 'Servers' }).querySelector('svg')!.getAttribute('class')).toContain('text-blue-500')
    expect(screen.getByRole('link', { name: 'Home' }).querySelector('svg')!.getAttribute('class')).toContain('text-gray-400')
  })

  it('has no tab bar while signed out', () => {
    renderAt('/login', false)
    expect(screen.queryByRole('navigation')).toBeNull()
  })

  it('signing out moves any screen to the sign-in screen', async () => {
    const where = renderAt('/profile', true)
    screen.getByRole('button', { name: 'Logout' }).click()
    expect(await screen.findByText('Continue with Email')).toBeTruthy()
    expect(where.textContent).toBe('/login')
  })
})
