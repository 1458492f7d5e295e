import { screen } from '@testing-library/react'
import { useLocation } from 'react-router-dom'
import { describe, expect, it } from 'vitest'
import { AppRoutes } from './App'
import { useAuthStore } from './stores/authStore'
import { envelope, settle, setUpApi, withEmptyLists } from './test/fakeApi'
import { installFakeShell } from './test/fakeShell'
import { renderPage } from './test/renderPage'

function Where() {
  const location = useLocation()
  return <output data-testid="where" data-state={JSON.stringify(location.state)}>{location.pathname}</output>
}

async function renderAt(path: string, signedIn: boolean) {
  installFakeShell({ GetStartup: () => true })
  await setUpApi(withEmptyLists(() => ({ body: envelope(null) })))
  useAuthStore.setState({ isAuthenticated: signedIn, user: null })
  renderPage(
    <>
      <AppRoutes />
      <Where />
    </>,
    path,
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
  ])('%s while signed %s lands on %s', async (path, signedIn, landing) => {
    expect((await renderAt(path, signedIn)).textContent).toBe(landing)
    await settle()
  })

  it('passes the attempted location on to the sign-in screen', async () => {
    const where = await renderAt('/devices', false)
    expect(JSON.parse(where.dataset.state!).from.pathname).toBe('/devices')
  })

  it('shows the tab bar only while signed in, marking the current entry', async () => {
    await renderAt('/servers', true)
    await screen.findByText('No servers found')
    const links = screen.getAllByRole('link')
    expect(links.map((link) => link.getAttribute('href'))).toEqual(['/home', '/servers', '/settings', '/profile'])
    expect(screen.getByRole('link', { name: 'Servers' }).querySelector('svg')!.getAttribute('class')).toContain('text-blue-500')
    expect(screen.getByRole('link', { name: 'Home' }).querySelector('svg')!.getAttribute('class')).toContain('text-gray-400')
  })

  it('has no tab bar while signed out', async () => {
    await renderAt('/login', false)
    expect(screen.queryByRole('navigation')).toBeNull()
  })

  it('signing out moves any screen to the sign-in screen', async () => {
    const where = await renderAt('/profile', true)
    screen.getByRole('button', { name: 'Logout' }).click()
    const confirm = await screen.findByRole('button', { name: 'Log out' })
    confirm.click()
    expect(await screen.findByText('Continue with Email')).toBeTruthy()
    expect(where.textContent).toBe('/login')
  })
})
