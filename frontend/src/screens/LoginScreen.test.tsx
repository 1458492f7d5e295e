import { act, fireEvent, render, screen, waitFor } from '@testing-library/react'
import userEvent from '@testing-library/user-event'
import { describe, expect, it, vi } from 'vitest'
import { getApi } from '../api/initializer'
import { useAuthStore } from '../stores/authStore'
import { useSyncStore } from '../stores/syncStore'
import { makeToken } from '../test/tokens'
import { envelope, setUpApi, withEmptyLists, type Route } from '../test/fakeApi'
import { installFakeShell } from '../test/fakeShell'
import { LoginScreen } from './LoginScreen'

const SESSION = {
  tokens: { accessToken: makeToken({ Guid: 'g', Email: 'a@b.io', Uuid: 'u' }) },
  decoded: { Guid: 'g', Email: 'a@b.io', Uuid: 'u' },
}

async function openEmailForm(route: Route = () => ({ body: envelope(null) })) {
  installFakeShell()
  const requests = await setUpApi(route)
  useAuthStore.setState({ isAuthenticated: false, user: null, authLoading: false })
  render(<LoginScreen />)
  fireEvent.click(screen.getByRole('button', { name: 'Continue with Email' }))
  const field = screen.getByPlaceholderText('Enter your email') as HTMLInputElement
  return { requests, field }
}

const submit = () =>
  act(async () => {
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }))
  })

describe('sign-in screen', () => {
  it('offers the three choices, the tagline and the footer', () => {
    installFakeShell()
    useAuthStore.setState({ authLoading: false })
    render(<LoginScreen />)
    for (const name of ['Continue with Google', 'Continue with Apple', 'Continue with Email']) {
      expect((screen.getByRole('button', { name }) as HTMLButtonElement).disabled).toBe(false)
    }
    expect(screen.getByText('Protect your identity and enjoy private, secure browsing—anytime, anywhere.')).toBeTruthy()
    expect(screen.getByRole('link', { name: 'Terms of Service' }).getAttribute('target')).toBe('_blank')
    expect(screen.getByText(`© ${new Date().getFullYear()} Veltrano VPN • v0.1.0-prd`)).toBeTruthy()
  })

  it('disables the choices and shows the overlay while a provider sign-in runs', () => {
    installFakeShell()
    useAuthStore.setState({ authLoading: true })
    render(<LoginScreen />)
    expect((screen.getByRole('button', { name: 'Continue with Email' }) as HTMLButtonElement).disabled).toBe(true)
    expect(screen.getByText('Signing you in securely…')).toBeTruthy()
    expect(screen.getByText('Establishing a trusted session with Google')).toBeTruthy()
  })

  it('opens the e-mail form with the field focused', async () => {
    const { field } = await openEmailForm()
    expect(document.activeElement).toBe(field)
    expect(field.value).toBe('')
  })

  it('cleans what is typed and keeps the previous text on dangerous input', async () => {
    const { field } = await openEmailForm()
    fireEvent.change(field, { target: { value: ' a<b>@</b>b.io ' } })
    expect(field.value).toBe('a@b.io')
    fireEvent.change(field, { target: { value: 'a@b.io onload=x' } })
    expect(field.value).toBe('a@b.io')
    expect(screen.getByRole('alert').textContent).toBe('Invalid characters detected')
  })

  it('refuses an address with 65 characters before the @', async () => {
    const { requests, field } = await openEmailForm()
    fireEvent.change(field, { target: { value: `${'a'.repeat(65)}@example.com` } })
    await submit()
    expect(screen.getByRole('alert').textContent).toBe('Please enter a valid email address')
    expect(requests).toHaveLength(0)
  })

  it('sends the code and opens the code screen', async () => {
    const { requests, field } = await openEmailForm()
    fireEvent.change(field, { target: { value: 'user@example.com' } })
    await submit()
    expect(requests.map((r) => [r.url, r.body])).toEqual([
      ['/PublicArea/Auth/Otp/Generate', { Identifier: 'user@example.com', Otp: null, Secret: null }],
    ])
    expect(screen.getByText('Enter verification code')).toBeTruthy()
    expect(screen.getByText("We've sent a 6-digit code to your email")).toBeTruthy()
    fireEvent.click(screen.getByRole('button', { name: 'Back' }))
    expect((screen.getByPlaceholderText('Enter your email') as HTMLInputElement).value).toBe('user@example.com')
  })

  it('Enter in the field acts like the button', async () => {
    const { requests, field } = await openEmailForm()
    fireEvent.change(field, { target: { value: 'user@example.com' } })
    await act(async () => {
      fireEvent.submit(field.form!)
    })
    expect(requests).toHaveLength(1)
  })

  it('a refused send shows its message and focus returns to the field', async () => {
    const { field } = await openEmailForm(() => ({ status: 500 }))
    const user = userEvent.setup()
    await user.type(field, 'user@example.com{Enter}')
    expect(await screen.findByText('Failed to send verification email. Please try again.')).toBeTruthy()
    expect(document.activeElement).toBe(field)
  })

  it('the e-mail field has a label of its own', async () => {
    const { field } = await openEmailForm()
    expect(screen.getByLabelText('Email address')).toBe(field)
  })
})

describe('provider sign-in', () => {
  const OAUTH_RESULT = JSON.stringify({
    accessToken: 'ga',
    refreshToken: 'gr',
    expiry: '2026-12-15T10:00:00Z',
    idToken: 'gid',
    provider: 'google',
    user: { email: 'a@b.io', name: 'Ann', picture: 'https://pic.test/a.png' },
  })

  function setUp() {
    const shell = installFakeShell({
      ClearOAuthResult: () => null,
      StartOAuth: () => 'https://accounts.test/auth',
      GetOAuthResult: () => OAUTH_RESULT,
    })
    vi.stubGlobal('open', vi.fn(() => ({ closed: false, close: vi.fn() })))
    return shell
  }

  // What window.open answered, and what the sign-in screen then says.
  it.each([
    ['nothing opened: the screen says so at once', null, 'The sign-in page could not be opened. Please try again.'],
  ])('%s', async (_, opened, notice) => {
    setUp()
    vi.stubGlobal('open', vi.fn(() => opened))
    vi.spyOn(console, 'error').mockImplementation(() => {})
    useAuthStore.setState({ isAuthenticated: false })
    await useAuthStore.getState().loginWithGoogle()
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, authLoading: false, signInNotice: notice })
    render(<LoginScreen />)
    expect(screen.getByRole('status').textContent).toBe(notice)
  })

  it('Google: logs in with the provider record and stores the session', async () => {
    const shell = setUp()
    const requests = await setUpApi(withEmptyLists(() => ({ body: envelope({ AccessToken: 'not-a-jwt', Channel: 'google' }) })))
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    await useAuthStore.getState().loginWithGoogle()
    const login = requests.find((r) => r.url === '/PublicArea/Auth/Mobile/Login')
    expect(login?.body).toEqual({
      IdToken: 'gid',
      Email: 'a@b.io',
      SubId: null,
      Name: 'Ann',
      Avatar: 'https://pic.test/a.png',
      Channel: 'google',
      Os: 'windows',
    })
    const state = useAuthStore.getState()
    expect(state.isAuthenticated).toBe(true)
    expect(state.authLoading).toBe(false)
    const session = JSON.parse(shell.store.get('auth_session')!)
    expect(session.decoded).toBeNull()
    expect(session.google.avatar).toBe('https://pic.test/a.png')
    expect(state.user).toEqual(session)
  })

  it('Apple: sends the configuration text and the Apple record', async () => {
    const shell = setUp()
    const requests = await setUpApi(withEmptyLists(() => ({ body: envelope({ AccessToken: 'x' }) })))
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    await useAuthStore.getState().loginWithApple()
    const [provider, , configuration] = shell.callsOf('StartOAuth')[0] as string[]
    expect(provider).toBe('apple')
    expect(JSON.parse(configuration)).toEqual({ redirectUri: 'http://primary.test/signin-apple' })
    expect(Object.keys(requests[0].body as object)).toEqual([
      'Provider', 'Platform', 'AccessToken', 'RefreshToken', 'IdToken', 'Expiry', 'Email', 'Name', 'Avatar', 'Raw', 'RedirectUri',
    ])
    expect(JSON.parse(shell.store.get('auth_session')!).apple.raw).toEqual(JSON.parse(OAUTH_RESULT))
  })

  it('a refused login leaves the user signed out and clears the OAuth result', async () => {
    const shell = setUp()
    await setUpApi(() => ({ body: envelope(null, ['USER_BLOCKED']) }))
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    useAuthStore.setState({ isAuthenticated: null })
    await useAuthStore.getState().loginWithGoogle()
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, user: null, authLoading: false })
    expect(shell.store.has('auth_session')).toBe(false)
    expect(error.mock.calls[0][0]).toBe('❌ Google login failed:')
    expect(shell.callsOf('ClearOAuthResult').length).toBe(3)
  })

  it('the overlay follows a Google sign-in and its Cancel button ends it', async () => {
    const shell = installFakeShell({
      ClearOAuthResult: () => null,
      StartOAuth: () => 'https://accounts.test/auth',
      GetOAuthResult: () => '',
    })
    vi.stubGlobal('open', vi.fn(() => ({ closed: false, close: vi.fn() })))
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await setUpApi(() => ({ body: envelope(null) }))
    useAuthStore.setState({ isAuthenticated: false, authLoading: false })
    render(<LoginScreen />)
    fireEvent.click(screen.getByRole('button', { name: 'Continue with Google' }))
    expect(await screen.findByText('Signing you in securely…')).toBeTruthy()
    expect((screen.getByRole('button', { name: 'Continue with Apple' }) as HTMLButtonElement).disabled).toBe(true)
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))
    await waitFor(() => expect(screen.queryByText('Signing you in securely…')).toBeNull(), { timeout: 3000 })
    expect((screen.getByRole('button', { name: 'Continue with Apple' }) as HTMLButtonElement).disabled).toBe(false)
    expect(shell.store.has('auth_session')).toBe(false)
    expect(useAuthStore.getState().isAuthenticated).toBe(false)
  })

  it('logout deletes only the stored session and forgets the account in memory', async () => {
    const shell = installFakeShell({ ClearOAuthResult: () => null })
    shell.store.set('auth_session', '{}')
    shell.store.set('selectedBeacon', '{}')
    useAuthStore.setState({ isAuthenticated: true })
    useSyncStore.setState({ isSignedIn: true, authenticatedData: SESSION as never, activeDevicesCount: 3, error: 'x' })
    await useAuthStore.getState().logout()
    expect([...shell.store.keys()]).toEqual(['selectedBeacon'])
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, user: null, signInNotice: null })
    expect(useSyncStore.getState()).toMatchObject({ isSignedIn: false, authenticatedData: null, activeDevicesCount: 0, error: null })
  })

  it('a session that cannot be stored fails the sign-in', async () => {
    const shell = setUp()
    shell.handlers.SaveBoltJSON = () => Promise.reject('database is closed')
    await setUpApi(() => ({ body: envelope({ AccessToken: 'x' }) }))
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    useAuthStore.setState({ isAuthenticated: false })
    await useAuthStore.getState().loginWithGoogle()
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, user: null })
    expect(error).toHaveBeenCalledWith('❌ Google login failed:', new Error('Failed to save the session'))
  })
})

describe('a session the service no longer accepts', () => {
  it('a 401 on an account call leads back to the sign-in screen with a message', async () => {
    const shell = installFakeShell({ ClearOAuthResult: () => null })
    shell.store.set('auth_session', JSON.stringify(SESSION))
    await setUpApi(() => ({ status: 401, body: envelope(null) }))
    useAuthStore.setState({ isAuthenticated: true, user: SESSION as never })
    render(<LoginScreen />)
    await act(async () => {
      await getApi().GetActiveDevices()
    })
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, user: null })
    expect(shell.store.has('auth_session')).toBe(false)
    expect(screen.getByRole('status').textContent).toBe('Your session has expired. Please sign in again.')
  })

  it('an expired stored token is not loaded, and no call is made with it', async () => {
    const shell = installFakeShell({ ClearOAuthResult: () => null })
    const expired = { ...SESSION, decoded: { ...SESSION.decoded, exp: Math.floor(Date.now() / 1000) - 60 } }
    shell.store.set('auth_session', JSON.stringify(expired))
    const requests = await setUpApi(() => ({ body: envelope(null) }))
    useAuthStore.setState({ isAuthenticated: null })
    await useAuthStore.getState().loadSession()
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, signInNotice: 'Your session has expired. Please sign in again.' })
    expect(requests).toHaveLength(0)
  })

  it('the session load decides at once; a 401 from the synchronisation after it signs the user out', async () => {
    const shell = installFakeShell({ ClearOAuthResult: () => null, PingHost: () => ({ success: false }) })
    shell.store.set('auth_session', JSON.stringify(SESSION))
    await setUpApi(() => ({ status: 401, body: envelope(null) }))
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    useAuthStore.setState({ isAuthenticated: null })
    await useAuthStore.getState().loadSession()
    expect(useAuthStore.getState().isAuthenticated).toBe(true)
    await useSyncStore.getState().synchronize()
    expect(useAuthStore.getState()).toMatchObject({ isAuthenticated: false, signInNotice: 'Your session has expired. Please sign in again.' })
    expect(useSyncStore.getState().isSignedIn).toBe(false)
  })
})
