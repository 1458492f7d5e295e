// End-to-end test: builds the front end against a fake service, serves it from a fake browser
// shell, and drives Debian's Chromium through start-up, e-mail code sign-in, the server list,
// connecting and disconnecting, the settings across a reload, a support ticket and sign-out.
// Everything listens on 127.0.0.1 and is stopped before exit.
//
//   node e2e/run.mjs [--screenshots DIR]
import assert from 'node:assert/strict'
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import { launchChromium } from './chromium.mjs'
import { startFakeService } from './fakeService.mjs'
import { startFakeShell } from './fakeShell.mjs'

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..')
const EMAIL = 'e2e@example.com'
const UNUSED_SETTING_VALUE = 'unused-setting-4f1c9a'

const screenshotArg = process.argv.indexOf('--screenshots')
const screenshotDir = screenshotArg > 0 ? process.argv[screenshotArg + 1] : null

function log(message) {
  console.log(`e2e: ${message}`)
}

async function buildFor(serviceUrl, outDir) {
  process.env.VITE_API_URL_PRIMARY = serviceUrl
  process.env.VITE_API_URL_ALTERNATE = serviceUrl
  process.env.VITE_PUBLIC_IP_URL = `${serviceUrl}/ip`
  // A setting the page never reads must not reach the bundle.
  process.env.VITE_UNUSED_SETTING = UNUSED_SETTING_VALUE
  await build({ root: ROOT, logLevel: 'warn', build: { outDir, emptyOutDir: true } })
  delete process.env.VITE_UNUSED_SETTING
  for (const name of await readdir(join(outDir, 'assets'))) {
    const text = await readFile(join(outDir, 'assets', name), 'latin1')
    assert.ok(!text.includes(UNUSED_SETTING_VALUE), `${name} holds a build setting the page never reads`)
  }
}

async function screenshot(page, name) {
  if (screenshotDir) await page.screenshot({ path: join(screenshotDir, `veltrano-${name}.png`), animations: 'disabled' })
}

const rowIds = (page) => page.getByTestId('server-row').evaluateAll((rows) => rows.map((row) => row.dataset.id))

async function serverList(page, shell) {
  await page.getByRole('link', { name: 'Servers' }).click()
  await page.getByTestId('server-row').first().waitFor()
  // Premium servers by latency; the unreachable one last.
  assert.deepEqual(await rowIds(page), ['2', '1', '4'])
  assert.equal(await page.getByTestId('server-row').filter({ hasText: 'FASTEST' }).getAttribute('data-id'), '2')
  assert.equal(await page.getByTestId('server-row').nth(2).getByText('N/A').count(), 1)
  await page.getByRole('button', { name: 'Sorted by Ping' }).click()
  assert.deepEqual(await rowIds(page), ['4', '2', '1'])
  await page.getByRole('tab', { name: 'Free' }).click()
  assert.deepEqual(await rowIds(page), ['3'])
  await page.getByRole('tab', { name: 'Premium' }).click()
  await page.getByPlaceholder('Search servers by city or location...').fill('par')
  assert.deepEqual(await rowIds(page), ['1'])
  await page.getByRole('button', { name: 'Toggle favorite' }).click()
  await page.getByRole('button', { name: 'Clear search' }).click()
  await page.getByRole('tab', { name: 'Favorites' }).click()
  assert.deepEqual(await rowIds(page), ['1'])
  assert.deepEqual(JSON.parse(shell.store.get('favList')).items.map((b) => b.Id), ['1'])
  log('servers: sorted by latency with the unmeasured last, A-Z, tabs, search and a favourite')
  await page.getByRole('tab', { name: 'Premium' }).click()
  await page.getByRole('button', { name: 'Sorted A–Z' }).click()
  await screenshot(page, 'servers')
  await page.getByTestId('server-row').filter({ hasText: 'Oslo' }).getByRole('button').first().click()
  await page.getByRole('button', { name: 'Select server' }).filter({ hasText: 'Oslo' }).waitFor()
  log('choosing a server returns to Home with it')
}

async function connectAndDisconnect(page, shell, service) {
  const status = page.locator('p', { hasText: 'Status:' })
  await page.getByRole('button', { name: 'Connect VPN' }).click()
  await status.getByText('Connecting', { exact: true }).waitFor()
  assert.equal(await page.getByRole('button', { name: 'Connect VPN' }).isDisabled(), true)
  log('connect pressed: Connecting, button busy')
  await shell.finishConnect()
  await status.getByText('Connected', { exact: true }).waitFor()
  await page.getByTestId('upload-total').getByText('1.5 KB').waitFor()
  await page.getByTestId('download-total').getByText('1 MB').waitFor()
  assert.match(await page.getByTestId('elapsed').textContent(), /^01:02:0\d$/)
  const params = shell.tunnel.params
  assert.equal(params.title, 'VeltranoVPN')
  assert.equal(params.serverPort, '51820')
  assert.equal(params.killSwitch, true)
  assert.equal(params.Jc, 4)
  const connect = service.requests.find((r) => r.path.endsWith('/Connect'))
  assert.equal(connect.path, '/TenantArea/Beacons/oslo-1/amnezia/Connect')
  assert.equal(connect.body.SourceIp, '127.0.0.1')
  log('connected: AmneziaWG map handed over, Connected with elapsed time and traffic counters')
  await screenshot(page, 'home-connected')

  const report = page.waitForResponse((response) => response.url().endsWith('/TenantArea/Beacons/Disconnect/grant-0001'))
  await page.getByRole('button', { name: 'Disconnect VPN' }).click()
  await status.getByText('Disconnected', { exact: true }).waitFor()
  assert.equal((await report).status(), 200)
  log('disconnected: Disconnected, the grant reported as ended')
}

async function settingsAcrossReload(page, shell) {
  await page.getByRole('link', { name: 'Settings' }).click()
  const launch = page.getByRole('switch', { name: 'Launch at Startup' })
  const killSwitch = page.getByRole('switch', { name: 'Kill Switch' })
  const sleep = page.getByRole('switch', { name: 'Disconnect on Sleep' })
  // With no stored record the kill switch shows on, as the connection uses it; viewing changes nothing.
  await page.waitForFunction(() => document.querySelector('[aria-label="Kill Switch"]')?.getAttribute('aria-checked') === 'true')
  assert.equal(await launch.getAttribute('aria-checked'), 'false')
  assert.equal(shell.tunnel.startup, false, 'viewing Settings switches launch at login on')
  await killSwitch.click()
  await sleep.click()
  await screenshot(page, 'settings')
  await page.reload()
  await page.getByRole('navigation', { name: 'Main' }).waitFor()
  await page.getByRole('link', { name: 'Settings' }).click()
  await page.waitForFunction(() => document.querySelector('[aria-label="Disconnect on Sleep"]')?.getAttribute('aria-checked') === 'true')
  assert.equal(await killSwitch.getAttribute('aria-checked'), 'false')
  assert.equal(await launch.getAttribute('aria-checked'), 'false')
  log('settings: the kill switch shows on with no record, changes are kept across a reload, viewing switched nothing on')
}

async function supportTicket(page) {
  await page.getByRole('link', { name: 'Home' }).click()
  await page.getByRole('button', { name: 'Support' }).click()
  await page.getByText('Ticket #1001').waitFor()
  await page.getByRole('button', { name: 'New Ticket' }).click()
  await page.getByPlaceholder('Brief summary of your issue').fill('Slow in the evening')
  await page.getByPlaceholder('Please describe your issue in detail...').fill('Speeds drop after 8 pm on Oslo.')
  await page.getByRole('button', { name: 'Create Ticket' }).click()
  await page.getByRole('heading', { name: 'Support' }).waitFor()
  const first = page.getByTestId('ticket').first()
  await first.getByText('Ticket #1002').waitFor()
  await first.getByText('Slow in the evening').waitFor()
  log('support: a new ticket is created and shown at the top')
  await screenshot(page, 'support')
}

// The page's own policy, as its build wrote it: connections only to itself and the service. A
// script element made by the page's code and a connection elsewhere are both refused and reported.
async function contentPolicyHolds(page, service, violations) {
  const policy = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content')
  assert.match(policy, /^default-src 'self'; script-src 'self'; /)
  assert.ok(policy.includes(`; connect-src 'self' ${service.url}; `), policy)
  assert.deepEqual(violations, [], 'the page broke its own policy')
  const consoleSays = (text) => page.waitForEvent('console', (message) => message.text().includes(text))
  const told = Promise.all([consoleSays('inline script'), consoleSays('127.0.0.1:9/elsewhere')])
  const refused = await page.evaluate(async () => {
    const reported = []
    const bothReported = new Promise((resolve) =>
      document.addEventListener('securitypolicyviolation', (event) => {
        reported.push(event.effectiveDirective)
        if (reported.length === 2) resolve()
      }),
    )
    const script = document.createElement('script')
    script.textContent = 'window.inlineScriptRan = true'
    document.body.append(script)
    const fetched = await fetch('http://127.0.0.1:9/elsewhere').then(() => 'fetched', () => 'refused')
    await bothReported
    return { ran: window.inlineScriptRan === true, fetched, reported: reported.sort() }
  })
  assert.deepEqual(refused, { ran: false, fetched: 'refused', reported: ['connect-src', 'script-src-elem'] })
  await told
  log('content policy: nothing refused while the page worked; an inline script and a foreign connection refused')
}

async function signInAndOut(page, shell, service, releaseHealth) {
  const pageErrors = []
  const foreignRequests = []
  const violations = []
  page.on('pageerror', (err) => pageErrors.push(err.message))
  page.on('console', (message) => {
    if (message.text().includes('Content Security Policy')) violations.push(message.text())
  })
  page.on('request', (request) => {
    if (new URL(request.url()).hostname !== '127.0.0.1') foreignRequests.push(request.url())
  })

  await page.goto(shell.url)
  // Start-up decides sign-in from the stored session alone: with none, the sign-in screen comes
  // while the service's health check is still held.
  await page.getByRole('button', { name: 'Continue with Email' }).waitFor()
  assert.equal(await page.getByText('Syncing with backend…').count(), 0)
  assert.equal(new URL(page.url()).hash, '', 'the bridge token is not left in the address')
  log('sign-in screen at once, while the API host is still being checked')
  const ringAnimation = () =>
    page.evaluate(() => {
      const ring = document.createElement('span')
      ring.className = 'ring-expand'
      document.body.append(ring)
      const name = getComputedStyle(ring).animationName
      ring.remove()
      return name
    })
  assert.equal(await ringAnimation(), 'ring-expand')
  await page.emulateMedia({ reducedMotion: 'reduce' })
  assert.equal(await ringAnimation(), 'none')
  await page.emulateMedia({ reducedMotion: 'no-preference' })
  log('endless animations stop when the user asks for reduced motion')
  releaseHealth()
  for (let i = 0; i < 100 && shell.store.get('active_environment') !== 'Riro'; i++) await new Promise((r) => setTimeout(r, 100))
  assert.equal(shell.store.get('active_environment'), 'Riro')
  log('the API host chosen in the background once the service answered')
  await page.getByText('Secure Your Digital Life ✨').waitFor()
  await screenshot(page, 'signin')

  await page.getByRole('button', { name: 'Continue with Email' }).click()
  await page.getByPlaceholder('Enter your email').fill(EMAIL)
  await page.getByRole('button', { name: 'Continue' }).click()
  await page.getByText('Enter verification code').waitFor()
  assert.deepEqual(
    service.requests.filter((r) => r.path === '/PublicArea/Auth/Otp/Generate').map((r) => r.body),
    [{ Identifier: EMAIL, Otp: null, Secret: null }],
  )
  log('code requested, code screen shown')
  await page.getByText('Secure Your Digital Life ✨').waitFor()
  await screenshot(page, 'code')

  await page.getByLabel('Digit 1').pressSequentially('000000')
  await page.getByRole('navigation', { name: 'Main' }).waitFor()
  const session = JSON.parse(shell.store.get('auth_session'))
  assert.equal(session.decoded.Email, EMAIL)
  assert.ok(session.tokens.accessToken)
  const tenantCalls = service.requests.filter((r) => r.path.startsWith('/TenantArea/'))
  assert.ok(tenantCalls.length > 0, 'the synchronisation reached the service')
  assert.ok(tenantCalls.every((r) => r.authorization === `Bearer ${session.tokens.accessToken}`))
  log('signed in: home with the tab bar, session stored, tenant calls carry the token')

  await page.reload()
  await page.getByRole('navigation', { name: 'Main' }).waitFor()
  log('a reload starts again, reaches the back end and finds the session')

  await serverList(page, shell)
  await connectAndDisconnect(page, shell, service)
  await settingsAcrossReload(page, shell)
  await supportTicket(page)

  await page.getByRole('link', { name: 'Profile' }).click()
  await page.getByText(EMAIL).waitFor()
  await page.getByRole('button', { name: 'Logout' }).click()
  await page.getByRole('button', { name: 'Log out', exact: true }).click()  // the confirmation
  await page.getByRole('button', { name: 'Continue with Email' }).waitFor()
  assert.equal(await page.getByRole('navigation', { name: 'Main' }).count(), 0)
  assert.equal(shell.store.has('auth_session'), false)
  log('signed out after confirming: back on the sign-in screen, tab bar gone, session deleted')

  assert.deepEqual(pageErrors, [])
  assert.deepEqual(foreignRequests, [], 'the page only talks to loopback')
  await contentPolicyHolds(page, service, violations)
}

async function main() {
  const work = await mkdtemp(join(tmpdir(), 'veltrano-e2e-'))
  let releaseHealth = () => {}
  const healthGate = new Promise((resolve) => (releaseHealth = resolve))
  const stops = []
  try {
    const service = await startFakeService({ healthGate })
    stops.push(() => service.close())
    const distDir = join(work, 'dist')
    await buildFor(service.url, distDir)
    log(`built against the fake service at ${service.url}`)
    const shell = await startFakeShell(distDir)
    stops.push(() => shell.close())

    const { context, page } = await launchChromium(join(work, 'profile'))
    stops.push(() => context.close())
    await signInAndOut(page, shell, service, releaseHealth)
    log('passed')
  } finally {
    releaseHealth()
    for (const stop of stops.reverse()) await stop().catch((err) => console.error('e2e: clean-up failed:', err))
    await rm(work, { recursive: true, force: true })
  }
}

main().catch((err) => {
  console.error('e2e: FAILED:', err)
  process.exitCode = 1
})
