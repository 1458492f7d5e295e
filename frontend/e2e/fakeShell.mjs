// A stand-in for the browser shell of the client: serves the built front end and answers the
// bridge (POST /bridge/call, GET /bridge/events) with an in-memory store and a pretend tunnel
// that reports its status as the back end does. Loopback only.
import { randomBytes } from 'node:crypto'
import { readFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { extname, join } from 'node:path'

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
}

function json(response, status, body) {
  response.writeHead(status, { 'Content-Type': 'application/json' })
  response.end(JSON.stringify(body))
}

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = []
    request.on('data', (chunk) => chunks.push(chunk))
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')))
    request.on('error', reject)
  })
}

// Latencies the pretend probe measures, by server address; other addresses are unreachable.
const LATENCIES = { '10.77.0.1': 80.4, '10.77.0.2': 12.2, '10.77.0.3': 45.6 }

export async function startFakeShell(distDir) {
  const token = randomBytes(32).toString('base64url')
  const store = new Map()
  const calls = []
  const eventStreams = new Set()
  const emit = (name, ...args) => {
    for (const stream of eventStreams) stream.write(`data: ${JSON.stringify({ name, args })}\n\n`)
  }
  // The pretend tunnel: a connect reports "connecting" and waits until the test lets it finish.
  const tunnel = { status: 'disconnected', since: '', params: null, counts: { received: 0, sent: 0 }, release: null, startup: false }
  const setStatus = (status) => {
    tunnel.status = status
    emit('VPNStatusDidChange', status)
  }
  const missing = (key) => {
    throw new Error(`key not found: ${key}`)
  }
  const methods = {
    SaveBoltString: (key, value) => void store.set(key, value),
    LoadBoltString: (key) => (store.has(key) ? store.get(key) : missing(key)),
    SaveBoltJSON: (key, value) => void store.set(key, JSON.stringify(value)),
    LoadBoltJSON: (key) => (store.has(key) ? JSON.parse(store.get(key)) : missing(key)),
    RemoveBolt: (key) => void store.delete(key),
    ClearBolt: (keys) => keys.forEach((key) => store.delete(key)),
    GetAllBoltKeys: () => [...store.keys()],
    ClearOAuthResult: () => null,
    GetOAuthResult: () => '',
    GetCurrentVPNStatus: () => tunnel.status,
    GetShadowsocksStatus: () => 'disconnected',
    GetActiveProtocol: () => 'wireguard',
    InitializeWireGuard: (params) => {
      tunnel.params = params
      return 'initialized'
    },
    ConnectVPN: async () => {
      if (!tunnel.params) throw new Error('tunnel not initialized')
      setStatus('connecting')
      await new Promise((resolve) => {
        tunnel.release = resolve
        tunnel.onWaiting?.()
      })
      tunnel.since = new Date(Date.now() - 3725_000).toISOString().replace(/\.\d+Z$/, 'Z')
      tunnel.counts = { received: 1048576, sent: 1536 }
      setStatus('connected')
      return 'connected'
    },
    DisconnectVPN: () => {
      if (tunnel.status !== 'disconnected') {
        setStatus('disconnecting')
        tunnel.since = ''
        tunnel.counts = { received: 0, sent: 0 }
        setStatus('disconnected')
      }
      return 'disconnected'
    },
    GetConnectDate: () => tunnel.since,
    GetDataCounts: () => tunnel.counts,
    GetLogs: () => '{"level":"info","message":"tunnel up"}\n',
    GetShadowsocksLogs: () => '{"level":"info","message":"tunnel up"}\n',
    DeleteLogs: () => 'logs_deleted',
    GetStartup: () => tunnel.startup,
    SetStartup: (enable) => {
      tunnel.startup = Boolean(enable)
      return null
    },
    GetVersionInfo: () => ({ version: '0.1.1', buildNumber: '7', fullVersion: '0.1.1+7', appName: 'Veltrano VPN', appDisplayName: 'Veltrano VPN - Fast & Secure' }),
    GetFullVersion: () => '0.1.1',
    GetDeviceInfo: () => ({
      platform: 'linux',
      os: 'linux',
      osVersion: '12',
      deviceModel: 'Test PC',
      uuid: '00000000-0000-4000-8000-000000000001',
      appVersion: '0.1.1',
      lastUpdated: new Date().toISOString(),
    }),
    PingHost: (host) =>
      host in LATENCIES ? { success: true, average: LATENCIES[host], jitter: 1.5 } : { success: false, error: `dial tcp ${host}:443: connection refused` },
    WindowMinimise: () => null,
    Quit: () => null,
  }

  const server = createServer(async (request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1')
    const origin = request.headers.origin
    if (origin !== undefined && origin !== ownOrigin) return json(response, 403, { error: 'forbidden origin' })

    if (url.pathname === '/bridge/call' && request.method === 'POST') {
      if (request.headers.authorization !== `Bearer ${token}`) return json(response, 401, { error: 'unauthorized' })
      let call
      try {
        call = JSON.parse(await readBody(request))
      } catch {
        return json(response, 400, { error: 'body is not JSON' })
      }
      if (typeof call?.method !== 'string' || !Array.isArray(call.args)) {
        return json(response, 400, { error: 'expected {"method": NAME, "args": [...]}' })
      }
      calls.push(call)
      const method = methods[call.method]
      if (!method) return json(response, 404, { error: `unknown method: ${call.method}` })
      try {
        return json(response, 200, { result: (await method(...call.args)) ?? null })
      } catch (err) {
        return json(response, 200, { error: err.message })
      }
    }

    if (url.pathname === '/bridge/events' && request.method === 'GET') {
      if (url.searchParams.get('token') !== token) return json(response, 401, { error: 'unauthorized' })
      response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' })
      response.write(': connected\n\n')
      eventStreams.add(response)
      request.on('close', () => eventStreams.delete(response))
      return
    }

    if (request.method !== 'GET') return json(response, 404, { error: 'not found' })
    // The URL parser has already resolved any dot segments of the path.
    const relative = url.pathname === '/' ? 'index.html' : url.pathname.slice(1)
    const type = CONTENT_TYPES[extname(relative)]
    if (!type) return json(response, 404, { error: 'not found' })
    try {
      const body = await readFile(join(distDir, relative))
      response.writeHead(200, { 'Content-Type': type })
      response.end(body)
    } catch {
      json(response, 404, { error: 'not found' })
    }
  })

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const ownOrigin = `http://127.0.0.1:${server.address().port}`
  return {
    url: `${ownOrigin}/#token=${token}`,
    store,
    calls,
    tunnel,
    emit,
    // Lets the connect finish once the page has asked the back end to connect.
    async finishConnect() {
      if (!tunnel.release) await new Promise((resolve) => (tunnel.onWaiting = resolve))
      tunnel.onWaiting = null
      tunnel.release()
      tunnel.release = null
    },
    close() {
      for (const stream of eventStreams) stream.end()
      server.closeAllConnections()
      return new Promise((resolve) => server.close(resolve))
    },
  }
}
