// veltrano.exe under Wine, driven through its browser shell's page in Debian's Chromium
// (main/tests/wine/e2e.sh runs it in a namespace that has a loopback and nothing else).
//
//   node e2e.mjs first       sign in with the e-mail code, the server list with measured latency,
//                            the kill switch setting switched off, the logs screen showing and
//                            clearing the unified log, ConnectVPN refused for the missing Wintun
//                            driver; then Quit
//   node e2e.mjs restarted   after a restart of the client: the setting is still off; then Quit
//
// The environment: VELTRANO_E2E_URL (the page with its bridge token), VELTRANO_E2E_PROFILE (the
// browser profile, kept between the two phases), VELTRANO_E2E_CODE (the service's sign-in code),
// VELTRANO_E2E_LOG (the client's unified log file).
import assert from 'node:assert/strict'
import { appendFileSync, statSync } from 'node:fs'
import { launchChromium } from '../../../frontend/e2e/chromium.mjs'

const env = (name) => {
  const value = process.env[name]
  if (!value) throw new Error(`${name} is not set`)
  return value
}
const EMAIL = 'wine@veltrano.test'
const BRIDGE_TOKEN_KEY = 'veltrano.bridgeToken'

function log(message) {
  console.log(`wine e2e: ${message}`)
}

async function until(what, check, timeoutMs = 15_000) {
  const end = Date.now() + timeoutMs
  for (;;) {
    if (await check()) return
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((resolve) => setTimeout(resolve, 200))
  }
}

const storedKillSwitch = async (page) => (await bridge(page, 'LoadBoltJSON', 'killSwitch')).result

function bridge(page, method, ...args) {
  return page.evaluate(
    async ({ method, args, key }) => {
      const response = await fetch('/bridge/call', {
        method: 'POST',
        headers: { Authorization: `Bearer ${sessionStorage.getItem(key)}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ method, args }),
      })
      return response.json()
    },
    { method, args, key: BRIDGE_TOKEN_KEY },
  )
}

// Every request of the page goes to the loopback; anything else is a failure of the run.
async function open(page) {
  const strayRequests = []
  page.on('request', (request) => {
    if (new URL(request.url()).hostname !== '127.0.0.1') strayRequests.push(request.url())
  })
  page.on('console', (message) => {
    if (message.type() === 'error') log(`page error: ${message.text()}`)
  })
  page.on('response', (response) => response.status() >= 400 && log(`page request answered ${response.status()}: ${response.url()}`))
  await page.goto(env('VELTRANO_E2E_URL'))
  return strayRequests
}

async function signIn(page) {
  await page.getByRole('button', { name: 'Continue with Email' }).click()
  await page.getByPlaceholder('Enter your email').fill(EMAIL)
  await page.getByRole('button', { name: 'Continue' }).click()
  await page.getByText('Enter verification code').waitFor()
  await page.getByLabel('Digit 1').pressSequentially(env('VELTRANO_E2E_CODE'))
  await page.getByRole('navigation', { name: 'Main' }).waitFor()
  log('signed in with the e-mail code')
}

async function serverList(page) {
  await page.getByRole('link', { name: 'Servers' }).click()
  await page.getByRole('tab', { name: 'Free' }).click()
  // Measured by the client (its Winsock probe) against the beacon's address on the loopback.
  await page.getByTestId('server-row').filter({ hasText: 'Frankfurt' }).getByText(/^\d+ ms$/).waitFor()
  log('servers: Frankfurt listed with measured latency')
}

const killSwitch = (page) => page.getByRole('switch', { name: 'Kill Switch' })

async function openSettings(page) {
  await page.getByRole('link', { name: 'Settings' }).click()
  await page.waitForFunction(() => !document.querySelector('[aria-label="Kill Switch"]')?.disabled)
}

async function switchKillSwitchOff(page) {
  await openSettings(page)
  assert.equal(await killSwitch(page).getAttribute('aria-checked'), 'true', 'the kill switch starts on')
  await killSwitch(page).click()
  await page.waitForFunction(() => document.querySelector('[aria-label="Kill Switch"]')?.getAttribute('aria-checked') === 'false')
  // The page saves the change after showing it.
  await until('the store to hold the setting', async () => (await storedKillSwitch(page))?.value === false)
  log('settings: the kill switch switched off and stored')
}

// The unified log keeps warnings and errors until it is first cleared, and this run has had none:
// a line of its shape is added to the file, then the screen shows it and clears the file.
async function logsScreen(page) {
  const file = env('VELTRANO_E2E_LOG')
  const marker = `wine e2e marker ${Date.now()}`
  appendFileSync(file, `{"level":"warn","source":"VPN","message":"${marker}"}\n`)
  await openSettings(page)
  await page.getByRole('button', { name: /View logs/ }).click()
  await page.waitForFunction((marker) => document.querySelector('[data-testid="log-text"]')?.textContent?.includes(marker), marker)
  await page.getByRole('button', { name: 'Delete logs' }).click()
  await page.getByTestId('log-text').getByText('Logs cleared').waitFor()
  assert.equal(statSync(file).size, 0, 'the unified log was not cleared')
  log('logs: the screen shows the unified log file and clears it')
}

// A complete WireGuard configuration: the only thing missing on this machine is the driver.
async function connectWithoutWintun(page) {
  const key = Buffer.alloc(32, 7).toString('base64')
  const params = {
    tunnelIdentifier: 'veltrano-wine', clientPrivateKey: key, clientAddress: '10.8.0.2/32', dnsServers: ['10.8.0.1'],
    serverPublicKey: Buffer.alloc(32, 9).toString('base64'), allowedIps: '0.0.0.0/0', serverAddress: '127.0.0.1',
    serverPort: '51820', persistentKeepalive: 25, mtu: 1420, killSwitch: false, title: 'Frankfurt',
  }
  assert.deepEqual(await bridge(page, 'InitializeWireGuard', params), { result: 'initialized' })
  const answer = await bridge(page, 'ConnectVPN')
  assert.match(answer.error ?? '', /WinTun driver not found - please ensure wintun\.dll is available/, JSON.stringify(answer))
  assert.deepEqual(await bridge(page, 'GetCurrentVPNStatus'), { result: 'disconnected' })
  log(`ConnectVPN: ${answer.error}`)
}

async function quit(page) {
  await bridge(page, 'Quit').catch(() => {})
}

async function firstRun(page) {
  await signIn(page)
  await serverList(page)
  await switchKillSwitchOff(page)
  await logsScreen(page)
  await connectWithoutWintun(page)
}

async function restartedRun(page) {
  const signedIn = page.getByRole('navigation', { name: 'Main' })
  await Promise.race([signedIn.waitFor(), page.getByRole('button', { name: 'Continue with Email' }).waitFor()])
  if (!(await signedIn.isVisible())) await signIn(page)
  await openSettings(page)
  assert.equal(await killSwitch(page).getAttribute('aria-checked'), 'false', 'the setting did not survive the restart')
  assert.deepEqual(await storedKillSwitch(page), { value: false })
  log('restarted: the kill switch is still off')
}

async function main() {
  const phase = process.argv[2]
  const run = { first: firstRun, restarted: restartedRun }[phase]
  if (!run) throw new Error('usage: node e2e.mjs first|restarted')
  const { context, page } = await launchChromium(env('VELTRANO_E2E_PROFILE'), { timeout: 30_000 })
  try {
    const strayRequests = await open(page)
    await run(page)
    assert.deepEqual(strayRequests, [], 'the page asked for something beyond the loopback')
    await quit(page)
    log(`${phase}: passed`)
  } finally {
    await context.close()
  }
}

main().catch((err) => {
  console.error(err)
  process.exit(1)
})
