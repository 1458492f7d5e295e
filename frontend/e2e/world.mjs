// End-to-end test against the real client, service and beacons: tests/e2e/run.sh brings up the
// world (tests/world/world.sh), starts veltrano with its browser shell in the client namespace and
// runs this script, which drives Chromium (also started in the client namespace, so that the
// page's requests leave from the client and take its tunnel) through what a user does.
//
//   node e2e/world.mjs connect [--screenshots DIR]   sign in, the server list, each protocol
//                                                    connected and disconnected, the kill switch
//                                                    after a silent beacon; ends connected with
//                                                    WireGuard
//   node e2e/world.mjs restarted                     after a restart of the client: the tunnel is
//                                                    recovered from the stored identifier
//   node e2e/world.mjs measure ROUNDS                connect-to-"Connected" times per protocol
//
// The environment names the world: VELTRANO_E2E_URL (the page with its bridge token),
// VELTRANO_E2E_CHROMIUM (a program that starts Chromium in the client namespace),
// VELTRANO_E2E_PROFILE, VELTRANO_E2E_CLIENT_NS, VELTRANO_E2E_WORLD_NS, VELTRANO_E2E_SERVICE
// (address:port of the service in the world), VELTRANO_E2E_BEACON_HOST, VELTRANO_E2E_CLIENT_ADDRESS,
// VELTRANO_E2E_WG_IF, VELTRANO_E2E_CODE.
import assert from 'node:assert/strict'
import { execFile, execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { launchChromium } from './chromium.mjs'

const env = (name) => {
  const value = process.env[name]
  if (!value) throw new Error(`${name} is not set`)
  return value
}
const EMAIL = 'e2e@veltrano.test'
const CONNECT_TIMEOUT_MS = 30_000
const BRIDGE_TOKEN_KEY = 'veltrano.bridgeToken'

const PROTOCOLS = [
  { label: 'WireGuard', code: 'wireguard', city: 'Frankfurt', tab: 'Free', pool: /^10\.8\.0\.\d+$/ },
  { label: 'Veltrano Porotocal', code: 'amnezia', city: 'Amsterdam', tab: 'Premium', pool: /^10\.9\.0\.\d+$/ },
  // Shadowsocks leaves the beacon from the service's side: the service sees its own address.
  { label: 'Shadowsocks', code: 'shadowsocks', city: 'Frankfurt', tab: 'Free', pool: null },
]

function log(message) {
  console.log(`e2e: ${message}`)
}

const inNamespace = (ns, ...command) => execFileSync('ip', ['netns', 'exec', ns, ...command], { encoding: 'utf8', timeout: 10_000 })

// A request from the client namespace itself (not from the browser) to the world's service.
function fromClient(path, { timeout = 5 } = {}) {
  return inNamespace(env('VELTRANO_E2E_CLIENT_NS'), 'curl', '-sf', '-m', String(timeout), `http://${env('VELTRANO_E2E_SERVICE')}${path}`)
}

function fromWorld(path) {
  return inNamespace(env('VELTRANO_E2E_WORLD_NS'), 'curl', '-sf', `http://${env('VELTRANO_E2E_SERVICE')}${path}`)
}

const beaconPeers = (ifname) => inNamespace(env('VELTRANO_E2E_WORLD_NS'), 'wg', 'show', ifname, 'peers').trim()

async function until(what, check, timeoutMs = 15_000) {
  const end = Date.now() + timeoutMs
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((resolve) => setTimeout(resolve, 200))
  }
}

// A bound method called the way the page calls it.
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

async function storedGrants(page) {
  const answer = await bridge(page, 'LoadBoltJSON', 'connection_guid')
  return answer.result?.items ?? []
}

// The public address as the browser sees it, from the same lookup the page uses.
const browserPublicIp = (page) => page.evaluate(async () => (await (await fetch('http://127.0.0.1:8787/ip')).text()).trim())

const status = (page) => page.locator('p', { hasText: 'Status:' })

async function screenshot(page, dir, name) {
  if (dir) await page.screenshot({ path: join(dir, `${name}.png`), animations: 'disabled' })
}

async function open(page) {
  const pageErrors = []
  page.on('pageerror', (err) => pageErrors.push(err.message))
  // What the page reports about its own failures, to read beside a failed step.
  page.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') log(`page ${message.type()}: ${message.text()}`)
  })
  page.on('requestfailed', (request) => log(`page request failed: ${request.method()} ${request.url()} ${request.failure()?.errorText}`))
  page.on('response', (response) => response.status() >= 400 && log(`page request answered ${response.status()}: ${response.request().method()} ${response.url()}`))
  page.on('request', (request) => {
    const host = new URL(request.url()).hostname
    if (host !== '127.0.0.1') pageErrors.push(`request to ${request.url()}`)
  })
  await page.goto(env('VELTRANO_E2E_URL'))
  return pageErrors
}

async function signIn(page, screenshots) {
  await page.getByRole('button', { name: 'Continue with Email' }).waitFor()
  await page.getByText('Secure Your Digital Life ✨').waitFor()
  await screenshot(page, screenshots, 'signin')
  await page.getByRole('button', { name: 'Continue with Email' }).click()
  await page.getByPlaceholder('Enter your email').fill(EMAIL)
  await page.getByRole('button', { name: 'Continue' }).click()
  await page.getByText('Enter verification code').waitFor()
  await page.getByLabel('Digit 1').pressSequentially(env('VELTRANO_E2E_CODE'))
  await page.getByRole('navigation', { name: 'Main' }).waitFor()
  log('signed in with the e-mail code')
}

async function serverList(page, screenshots) {
  await page.getByRole('link', { name: 'Servers' }).click()
  for (const [tab, city] of [
    ['Premium', 'Amsterdam'],
    ['Free', 'Frankfurt'],
  ]) {
    await page.getByRole('tab', { name: tab }).click()
    const row = page.getByTestId('server-row').filter({ hasText: city })
    // The latency is measured by the client against the beacon's address.
    await row.getByText(/^\d+ ms$/).waitFor()
  }
  await screenshot(page, screenshots, 'servers')
  log('servers: Frankfurt and Amsterdam listed with measured latency')
}

async function choose(page, { label, city, tab }) {
  await page.getByRole('link', { name: 'Servers' }).click()
  await page.getByRole('tab', { name: tab }).click()
  await page.getByTestId('server-row').filter({ hasText: city }).getByRole('button').first().click()
  await page.getByRole('button', { name: 'Select server' }).filter({ hasText: city }).waitFor()
  await page.getByTitle('Click to change protocol').click()
  await page.locator('button[aria-haspopup="listbox"]').click()
  await page.getByRole('option').filter({ hasText: label }).getByRole('button').click()
  await page.getByTitle('Click to change protocol').filter({ hasText: label }).waitFor()
}

// Presses connect and waits for "Connected"; returns the grant and the time it took.
async function connect(page) {
  const granted = page.waitForResponse((response) => /\/TenantArea\/Beacons\/[^/]+\/[^/]+\/Connect$/.test(response.url()))
  const started = performance.now()
  await page.getByRole('button', { name: 'Connect VPN', exact: true }).click()
  await status(page).getByText('Connected', { exact: true }).waitFor({ timeout: CONNECT_TIMEOUT_MS })
  const took = performance.now() - started
  const grant = (await (await granted).json()).Data
  return { grant, took }
}

async function disconnect(page, guid) {
  const reported = page.waitForResponse((response) => response.url().endsWith(`/TenantArea/Beacons/Disconnect/${guid}`))
  await page.getByRole('button', { name: 'Disconnect VPN' }).click()
  await status(page).getByText('Disconnected', { exact: true }).waitFor()
  assert.equal((await reported).status(), 200)
  await until('the grant to leave "connection_guid"', async () => !(await storedGrants(page)).includes(guid))
}

const BYTE_UNITS = { B: 1, KB: 1024, MB: 1024 ** 2, GB: 1024 ** 3, TB: 1024 ** 4 }

async function downloaded(page) {
  const [number, unit] = (await page.getByTestId('download-total').textContent()).trim().split(/\s+/).slice(-2)
  return Number(number) * BYTE_UNITS[unit]
}

async function throughTunnel(page, protocol, grant) {
  const beaconHost = env('VELTRANO_E2E_BEACON_HOST')
  await page.getByText('Your IP').waitFor()
  assert.equal((await page.getByText('Your IP').locator('xpath=following-sibling::p').textContent()).trim(), beaconHost)

  const elapsed = await page.getByTestId('elapsed').textContent()
  await until('the elapsed time to advance', async () => (await page.getByTestId('elapsed').textContent()) !== elapsed, 5000)

  const publicIp = await browserPublicIp(page)
  assert.notEqual(publicIp, env('VELTRANO_E2E_CLIENT_ADDRESS'), 'the public address did not change')
  if (protocol.pool) assert.match(publicIp, protocol.pool)
  else assert.equal(publicIp, env('VELTRANO_E2E_SERVICE').split(':')[0])

  const before = await downloaded(page)
  assert.match(fromClient('/'), new RegExp(`through the ${protocol.city} beacon \\(${protocol.code}\\)`))
  for (let i = 0; i < 20; i++) fromClient('/')
  await until('the Download figure to rise', async () => (await downloaded(page)) > before, 10_000)

  assert.ok((await storedGrants(page)).includes(grant.Guid), 'the grant is not in "connection_guid"')
}

// A host beside the tunnel: an address of the world on the client's own link, which the client
// reaches directly, never through its tunnel; only the kill switch keeps traffic from it.
const NEIGHBOUR = '192.168.77.3'

// Whether a command in the client namespace succeeds; what it prints is dropped.
function succeedsInClient(...command) {
  try {
    execFileSync('ip', ['netns', 'exec', env('VELTRANO_E2E_CLIENT_NS'), ...command], { stdio: 'ignore', timeout: 10_000 })
    return true
  } catch {
    return false
  }
}

const reachesNeighbour = () => succeedsInClient('ping', '-c', '1', '-W', '2', NEIGHBOUR)
const killSwitchTable = () => succeedsInClient('nft', 'list', 'table', 'inet', 'veltrano_killswitch')

// Requests from the client namespace, one after another, until the returned function is called
// (which waits for the last one): a silent server is noticed only while something is sent to it.
function keepRequesting() {
  let running = true
  const args = ['netns', 'exec', env('VELTRANO_E2E_CLIENT_NS'), 'curl', '-s', '-o', '/dev/null', '-m', '2', `http://${env('VELTRANO_E2E_SERVICE')}/`]
  const done = (async () => {
    while (running) {
      await new Promise((resolve) => execFile('ip', args, () => resolve()))
      await new Promise((resolve) => setTimeout(resolve, 200))
    }
  })()
  return () => {
    running = false
    return done
  }
}

// The beacon's port goes silent in the world: what reaches it and what leaves it are dropped, as when
// the network to it goes away. Returns the function that lifts the silence.
function silence(port) {
  const world = env('VELTRANO_E2E_WORLD_NS')
  inNamespace(world, 'nft', 'add', 'table', 'inet', 'vtw_stopped_beacon')
  for (const [hook, direction] of [['input', 'dport'], ['output', 'sport']]) {
    inNamespace(world, 'nft', 'add', 'chain', 'inet', 'vtw_stopped_beacon', hook, `{ type filter hook ${hook} priority 0 ; }`)
    for (const transport of ['tcp', 'udp']) inNamespace(world, 'nft', 'add', 'rule', 'inet', 'vtw_stopped_beacon', hook, transport, direction, String(port), 'drop')
  }
  return () => inNamespace(world, 'nft', 'delete', 'table', 'inet', 'vtw_stopped_beacon')
}

// The kill switch is on without any stored record, Settings shows it so, and viewing Settings
// stores nothing.
async function killSwitchDefault(page, screenshots) {
  await page.getByRole('link', { name: 'Settings' }).click()
  const killSwitch = page.getByRole('switch', { name: 'Kill Switch' })
  await page.waitForFunction(() => !document.querySelector('[aria-label="Kill Switch"]')?.disabled)
  assert.equal(await killSwitch.getAttribute('aria-checked'), 'true')
  await screenshot(page, screenshots, 'settings')
  for (const key of ['killSwitch', 'disconnectsOnSleep', 'firstLaunch']) {
    const answer = await bridge(page, 'LoadBoltJSON', key)
    assert.match(answer.error ?? '', /not found/, `viewing Settings stored "${key}": ${JSON.stringify(answer)}`)
  }
  assert.equal((await bridge(page, 'GetStartup')).result, false, 'viewing Settings switched launch at login on')
  await page.getByRole('link', { name: 'Home' }).click()
  log('settings: the kill switch shows on with no stored record; viewing Settings stored nothing')
}

const lostState = (page) => page.getByRole('heading', { name: 'Connection lost' })

// With the kill switch at its default, a connection whose server goes silent blocks the client's
// traffic; the page shows the lost connection with the block, also after a reload, and "Disconnect
// and unblock" ends the dropped connection (which lifts the block) and reports its grant. With
// WireGuard: the Shadowsocks connection map carries no kill-switch setting.
async function killSwitchCase(page, screenshots) {
  const protocol = PROTOCOLS[0]
  await choose(page, protocol)
  const { grant } = await connect(page)
  inNamespace(env('VELTRANO_E2E_WORLD_NS'), 'ip', 'addr', 'add', `${NEIGHBOUR}/32`, 'dev', 'lo')
  assert.ok(reachesNeighbour(), 'the neighbour is unreachable while connected')
  assert.ok(!killSwitchTable(), 'the kill switch blocks while the connection is up')

  const unsilence = silence(51820)
  const stopRequests = keepRequesting()
  try {
    await lostState(page).waitFor({ timeout: 90_000 })
    await until('the kill switch to block', killSwitchTable)
    await page.getByRole('button', { name: 'Disconnect and unblock' }).waitFor()
    assert.ok(!reachesNeighbour(), 'traffic left the client beside its dropped tunnel')
    assert.throws(() => fromClient('/', { timeout: 3 }), 'traffic left the client with the beacon gone')
    log('kill switch: the beacon went silent, the client\'s traffic is blocked and the page says so')
  } finally {
    await stopRequests()
    unsilence()
  }
  await screenshot(page, screenshots, 'connection-lost')

  // The block holds until the user acts, and the page still shows it after a reload.
  await page.reload()
  await lostState(page).waitFor()
  await page.getByText('Your internet is blocked', { exact: false }).waitFor()
  assert.ok(killSwitchTable(), 'the block ended by itself')
  log('kill switch: after a reload the page still shows the lost connection and the block')

  const reported = page.waitForResponse((response) => response.url().endsWith(`/TenantArea/Beacons/Disconnect/${grant.Guid}`))
  await page.getByRole('button', { name: 'Disconnect and unblock' }).click()
  await status(page).getByText('Disconnected', { exact: true }).waitFor()
  await lostState(page).waitFor({ state: 'detached' })
  assert.equal((await reported).status(), 200)
  assert.ok(!killSwitchTable(), 'the block outlived "Disconnect and unblock"')
  await until('traffic to leave directly after the unblock', () => {
    try {
      return /directly/.test(fromClient('/', { timeout: 2 }))
    } catch {
      return false
    }
  })
  assert.ok(reachesNeighbour(), 'the neighbour is unreachable after the block was lifted')
  await until('the dropped grant to leave "connection_guid"', async () => !(await storedGrants(page)).includes(grant.Guid))
  log('kill switch: "Disconnect and unblock" lifted the block and reported the dropped grant')

  const { grant: next } = await connect(page)
  assert.match(fromClient('/'), new RegExp(`through the ${protocol.city} beacon \\(${protocol.code}\\)`))
  await disconnect(page, next.Guid)
  log('kill switch: a new connection after the unblock goes through the beacon')
}

// Servers on an address of the client's link where nothing answers: each probe of one waits out
// its whole time limit.
const SILENT_SERVERS = 20

// Connect pressed while a latency refresh measures servers that do not answer: the connect flow's
// bridge calls are answered at once, not after the probes.
async function connectDuringRefresh(page) {
  await page.route('**/TenantArea/Beacons/Search', async (route) => {
    // The service answers in the client namespace only: the list is asked for from there.
    const request = route.request()
    const headers = request.headers()
    const answer = inNamespace(env('VELTRANO_E2E_CLIENT_NS'), 'curl', '-sf', '-m', '10', '-X', 'POST', '-H', `Authorization: ${headers.authorization}`,
      '-H', 'Content-Type: application/json', '--data-binary', request.postData() ?? '', request.url())
    const body = JSON.parse(answer)
    const [model] = body.Data.Data
    for (let i = 0; i < SILENT_SERVERS; i++) {
      const endpoint = { ...model.VpnProtocols[0].VpnEndpoints[0], Host: `192.168.77.${100 + i}` }
      body.Data.Data.push({ ...model, Id: `silent-${i}`, Code: `silent-${i}`, City: `Silent ${i}`, VpnProtocols: [{ ...model.VpnProtocols[0], VpnEndpoints: [endpoint] }] })
    }
    await route.fulfill({ json: body, headers: { 'Access-Control-Allow-Origin': headers.origin ?? '*' } })
  })
  const probes = new Set()
  const onRequest = (request) => request.postData()?.includes('"PingHost"') && probes.add(request)
  const onDone = (request) => probes.delete(request)
  page.on('request', onRequest)
  page.on('requestfinished', onDone)
  page.on('requestfailed', onDone)
  try {
    await choose(page, PROTOCOLS[0])
    // A forced refresh downloads again only a minute after the last download.
    await bridge(page, 'SaveBoltString', 'lastFetchTime', '0')
    await page.getByRole('link', { name: 'Servers' }).click()
    await page.getByRole('button', { name: 'Refresh servers' }).click()
    await until('the refresh to probe a silent server', () => [...probes].some((request) => /192\.168\.77\.1\d\d/.test(request.postData())))
    await page.getByRole('link', { name: 'Home' }).click()
    const initialized = page
      .waitForResponse((response) => response.request().postData()?.includes('"InitializeWireGuard"'))
      .then(() => performance.now())
    const started = performance.now()
    const { grant } = await connect(page)
    const tookToInitialize = (await initialized) - started
    assert.ok(probes.size > 0, 'the refresh ended before the connection was up: nothing was measured')
    log(`latency refresh: Connect answered (grant, Initialize) after ${tookToInitialize.toFixed(0)} ms with ${probes.size} probes in flight`)
    assert.ok(tookToInitialize < 1000, `Connect waited ${tookToInitialize.toFixed(0)} ms behind the latency probes`)
    await disconnect(page, grant.Guid)
  } finally {
    page.off('request', onRequest)
    page.off('requestfinished', onDone)
    page.off('requestfailed', onDone)
    await page.unroute('**/TenantArea/Beacons/Search')
  }
}

// With the service silent, a restarted page decides at once from the stored session, shows Home
// with the running connection and a quiet sync note, and Disconnect works meanwhile.
async function startUpWithServiceSilent(page, screenshots) {
  await choose(page, PROTOCOLS[0])
  const { grant } = await connect(page)
  const unsilence = silence(Number(env('VELTRANO_E2E_SERVICE').split(':')[1]))
  try {
    const started = performance.now()
    await page.reload()
    await status(page).getByText('Connected', { exact: true }).waitFor()
    const took = performance.now() - started
    await page.getByText('Syncing…').waitFor()
    await screenshot(page, screenshots, 'startup-service-unreachable')
    assert.ok(took < 5000, `Home took ${took.toFixed(0)} ms with the service silent`)
    log(`start-up with the service silent: Home with the connection after ${took.toFixed(0)} ms, syncing in the background`)
    await page.getByRole('button', { name: 'Disconnect VPN' }).click()
    await status(page).getByText('Disconnected', { exact: true }).waitFor()
    log('start-up with the service silent: Disconnect works during the synchronisation')
  } finally {
    unsilence()
  }
  await page.getByRole('button', { name: 'Connect VPN', exact: true, disabled: false }).waitFor({ timeout: 60_000 })
  await until('the grant of the connection ended meanwhile to be reported', async () => !(await storedGrants(page)).includes(grant.Guid), 60_000)
}

async function connectPhase(page, screenshots) {
  const pageErrors = await open(page)
  await signIn(page, screenshots)
  await serverList(page, screenshots)
  assert.equal(await browserPublicIp(page), env('VELTRANO_E2E_CLIENT_ADDRESS'))
  await killSwitchDefault(page, screenshots)

  const times = []
  for (const protocol of PROTOCOLS) {
    await choose(page, protocol)
    const { grant, took } = await connect(page)
    times.push([protocol.label, took])
    log(`${protocol.label}: Connected after ${took.toFixed(0)} ms`)
    await throughTunnel(page, protocol, grant)
    log(`${protocol.label}: elapsed time advances, public address changed, the world page reached through ${protocol.city}, Download rises`)
    if (protocol.code === 'wireguard') await screenshot(page, screenshots, 'home-connected')

    await disconnect(page, grant.Guid)
    const events = JSON.parse(fromWorld('/Dev/DisconnectEvents'))
    assert.ok(events.some((event) => event.Guid === grant.Guid), 'the service has no disconnect event for the grant')
    assert.equal(await browserPublicIp(page), env('VELTRANO_E2E_CLIENT_ADDRESS'))
    log(`${protocol.label}: disconnected, the service has the disconnect event, the grant left "connection_guid"`)
  }

  await killSwitchCase(page, screenshots)
  await connectDuringRefresh(page)
  await startUpWithServiceSilent(page, screenshots)

  // Left connected for the restart.
  await choose(page, PROTOCOLS[0])
  await connect(page)
  assert.deepEqual(pageErrors, [])
  for (const [label, took] of times) console.log(`connect time ${label}: ${took.toFixed(0)} ms`)
}

async function restartedPhase(page) {
  const pageErrors = await open(page)
  await page.getByRole('navigation', { name: 'Main' }).waitFor()
  const [grant] = await storedGrants(page)
  assert.ok(grant, 'the grant of the connection before the restart is not kept')
  // Closing the client ended its tunnel: the page shows that, with no error.
  await status(page).getByText('Disconnected', { exact: true }).waitFor()
  assert.equal(await page.getByRole('alert').count(), 0)
  assert.equal(await browserPublicIp(page), env('VELTRANO_E2E_CLIENT_ADDRESS'))
  log('restarted: Home shows Disconnected, the earlier grant is still kept')

  // The stored tunnel comes back without a new grant or Initialize.
  const answer = await bridge(page, 'ConnectVPN')
  assert.equal(answer.result, 'connected', JSON.stringify(answer))
  await status(page).getByText('Connected', { exact: true }).waitFor()
  assert.match(fromClient('/'), /through the Frankfurt beacon \(wireguard\)/)
  log('restarted: the stored tunnel reconnects and the page follows it to Connected')

  await page.getByRole('button', { name: 'Disconnect VPN' }).click()
  await status(page).getByText('Disconnected', { exact: true }).waitFor()
  await until('the client\'s traffic to leave directly again', () => /directly/.test(fromClient('/')))
  assert.deepEqual(pageErrors, [])
  log('restarted: Disconnect ends the recovered tunnel')
}

async function measurePhase(page, rounds) {
  await open(page)
  await signIn(page, null)
  const report = []
  for (const protocol of PROTOCOLS) {
    await choose(page, protocol)
    const times = []
    for (let round = 0; round < rounds; round++) {
      const { grant, took } = await connect(page)
      times.push(took)
      await disconnect(page, grant.Guid)
    }
    times.sort((a, b) => a - b)
    report.push(`${protocol.label}: median ${times[Math.floor(times.length / 2)].toFixed(0)} ms of ${times.map((t) => t.toFixed(0)).join(', ')}`)
  }
  for (const line of report) console.log(`connect-to-Connected ${line}`)
}

async function main() {
  const [phase, argument] = process.argv.slice(2)
  const screenshotArg = process.argv.indexOf('--screenshots')
  const screenshots = screenshotArg > 0 ? process.argv[screenshotArg + 1] : null
  const { context, page } = await launchChromium(env('VELTRANO_E2E_PROFILE'), { executablePath: env('VELTRANO_E2E_CHROMIUM') })
  try {
    if (phase === 'connect') await connectPhase(page, screenshots)
    else if (phase === 'restarted') await restartedPhase(page)
    else if (phase === 'measure') await measurePhase(page, Number(argument ?? 3))
    else throw new Error(`unknown phase ${phase}`)
    log(`${phase}: passed`)
  } finally {
    await context.close()
  }
}

main().catch((err) => {
  console.error('e2e: FAILED:', err)
  process.exitCode = 1
})
