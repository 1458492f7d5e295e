// End-to-end test of the sign-in flow: builds the front end against a fake service, serves it
// from a fake browser shell, and drives Debian's Chromium through start-up, e-mail code sign-in
// and sign-out. Everything listens on 127.0.0.1 and is stopped before exit.
//
//   node e2e/run.mjs [--screenshots DIR]
import assert from 'node:assert/strict'
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { build } from 'vite'
import { startFakeService } from './fakeService.mjs'
import { startFakeShell } from './fakeShell.mjs'

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..')
const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium'
const EMAIL = 'e2e@example.com'
const STEP_TIMEOUT_MS = 15_000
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

async function signInAndOut(page, shell, service, releaseHealth) {
  const pageErrors = []
  const foreignRequests = []
  page.on('pageerror', (err) => pageErrors.push(err.message))
  page.on('request', (request) => {
    if (new URL(request.url()).hostname !== '127.0.0.1') foreignRequests.push(request.url())
  })

  await page.goto(shell.url)
  await page.getByText('Syncing with backend…').waitFor()
  log('start-up overlay shown while the API host is checked')
  const ringAnimation = () => page.locator('.ring-expand').first().evaluate((ring) => getComputedStyle(ring).animationName)
  assert.equal(await ringAnimation(), 'ring-expand')
  await page.emulateMedia({ reducedMotion: 'reduce' })
  assert.equal(await ringAnimation(), 'none')
  await page.emulateMedia({ reducedMotion: 'no-preference' })
  log('endless animations stop when the user asks for reduced motion')
  releaseHealth()

  await page.getByRole('button', { name: 'Continue with Email' }).waitFor()
  assert.equal(await page.getByText('Syncing with backend…').count(), 0)
  assert.equal(shell.store.get('active_environment'), 'Riro')
  assert.equal(new URL(page.url()).hash, '', 'the bridge token is not left in the address')
  log('overlay gave way to the sign-in screen')
  await page.getByText('Secure Your Digital Life ✨').waitFor()
  if (screenshotDir) await page.screenshot({ path: join(screenshotDir, 'veltrano-signin.png') })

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
  if (screenshotDir) await page.screenshot({ path: join(screenshotDir, 'veltrano-code.png') })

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

  await page.getByRole('link', { name: 'Profile' }).click()
  await page.getByText(EMAIL).waitFor()
  await page.getByRole('button', { name: 'Logout' }).click()
  await page.getByRole('button', { name: 'Continue with Email' }).waitFor()
  assert.equal(await page.getByRole('navigation', { name: 'Main' }).count(), 0)
  assert.equal(shell.store.has('auth_session'), false)
  log('signed out: back on the sign-in screen, tab bar gone, session deleted')

  assert.deepEqual(pageErrors, [])
  assert.deepEqual(foreignRequests, [], 'the page only talks to loopback')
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

    const context = await chromium.launchPersistentContext(join(work, 'profile'), {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 390, height: 700 },
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    })
    stops.push(() => context.close())
    context.setDefaultTimeout(STEP_TIMEOUT_MS)
    const page = context.pages()[0] ?? (await context.newPage())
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
