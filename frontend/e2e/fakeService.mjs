// A stand-in for the service's REST API: health check, e-mail code request and sign-in (one
// fixed code), a server list, connection grants and their ending, devices and support tickets.
// Loopback only; it answers the page's cross-origin requests.
import { createServer } from 'node:http'

export const FIXED_CODE = '000000'

function base64url(value) {
  return Buffer.from(JSON.stringify(value)).toString('base64url')
}

// An access token with the claims the client reads; its signature is never checked by the client.
export function accessTokenFor(email) {
  const claims = { Guid: 'user-0001', Email: email, Uuid: 'uuid-0001', exp: Math.floor(Date.now() / 1000) + 3600 }
  return `${base64url({ alg: 'HS256', typ: 'JWT' })}.${base64url(claims)}.unsigned`
}

// Servers on private addresses: the fake shell's latency probe answers per address.
export const SERVERS = [
  server('1', 'Paris', 'France', '10.77.0.1', { IsFreemium: false }),
  server('2', 'Oslo', 'Norway', '10.77.0.2', { IsFreemium: false }),
  server('3', 'Berlin', 'Germany', '10.77.0.3', { IsFreemium: true }),
  server('4', 'Lisbon', 'Portugal', '10.77.0.4', {}),
]

function server(id, city, description, host, extra) {
  const protocols = ['wireguard', 'amnezia', 'shadowsocks'].map((code) => ({
    VpnProtocolType: { Code: code, Name: code },
    VpnEndpoints: [{ Host: host, Port: 51820 }],
  }))
  return { Id: id, Code: `${city.toLowerCase()}-1`, City: city, Description: description, Flag: '', VpnProtocols: protocols, ...extra }
}

function grant(guid, protocol) {
  if (protocol === 'shadowsocks') {
    return { Guid: guid, Conf: JSON.stringify({ server: '10.77.0.9', server_port: 8388, password: 'e2e-password', method: 'chacha20-ietf-poly1305' }) }
  }
  return {
    Guid: guid,
    VpnEndpoint: { Host: '10.77.0.9', Port: 51820 },
    Cidr: '10.66.0.2/32',
    Dns: '10.66.0.1',
    ServerPublicKey: 'c2VydmVyLXB1YmxpYy1rZXktZm9yLWUyZS10ZXN0cyE=',
    ClientKeys: { PrivateKey: 'Y2xpZW50LXByaXZhdGUta2V5LWZvci1lMmUtdGVzdHM=', PresharedKey: null },
    PeerAllowedIps: '0.0.0.0/0',
    Mtu: 1280,
    ProxyConf: null,
    Jc: 4, Jmin: 40, Jmax: 70, S1: 10, S2: 20, H1: 1, H2: 2, H3: 3, H4: 4,
  }
}

function envelope(data, errorMessages = []) {
  return { Data: data, ErrorMessages: errorMessages, WarningMessages: [], InfoMessages: [], HasErrors: errorMessages.length > 0, HasWarnings: false, HasInfos: false }
}

export async function startFakeService({ healthGate = Promise.resolve() } = {}) {
  const requests = []
  const codesSent = []
  const tickets = [
    { Id: '1', Guid: 'ticket-0001', TicketNumber: '1001', Subject: 'Cannot reach Oslo', Status: { Code: 'Closed', Description: 'Closed', Id: 'c', IsEnabled: true }, CreatedOn: '2026-11-02T10:00:00Z', Chats: [{ Message: 'Fixed now.', IsUser: false, CreatedOn: '2026-11-03T09:00:00Z' }] },
  ]
  let grants = 0
  const server = createServer((request, response) => {
    const cors = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Headers': 'Authorization, Content-Type, Accept',
      'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE',
    }
    const send = (status, body, type = 'application/json') => {
      response.writeHead(status, { ...cors, 'Content-Type': type })
      response.end(type === 'application/json' ? JSON.stringify(body) : body)
    }
    if (request.method === 'OPTIONS') {
      response.writeHead(204, cors)
      return response.end()
    }
    const chunks = []
    request.on('data', (chunk) => chunks.push(chunk))
    request.on('end', async () => {
      const path = new URL(request.url, 'http://127.0.0.1').pathname
      const text = Buffer.concat(chunks).toString('utf8')
      const body = text ? JSON.parse(text) : null
      requests.push({ method: request.method, path, body, authorization: request.headers.authorization })
      const route = `${request.method} ${path}`
      switch (route) {
        case 'GET /health/liveness':
          await healthGate
          return send(200, 'ok', 'text/plain')
        case 'GET /ip':
          return send(200, '127.0.0.1', 'text/plain')
        case 'POST /PublicArea/Auth/Otp/Generate':
          codesSent.push(body.Identifier)
          return send(200, envelope(null))
        case 'POST /PublicArea/Auth/Otp/Login':
          if (body.Otp !== FIXED_CODE || !codesSent.includes(body.Identifier)) return send(200, envelope(null, ['OTP_INVALID']))
          return send(200, envelope({ AccessToken: accessTokenFor(body.Identifier), RefreshToken: 'refresh-0001', Channel: 'email', IsLoginInProgress: false }))
        case 'POST /TenantArea/Beacons/Search':
          return send(200, envelope({ Data: SERVERS }))
        case 'GET /TenantArea/Devices':
          return send(200, envelope([{ Guid: 'device-0001', DeviceName: 'Test PC', DeviceType: 'Desktop', OS: 'linux', IsCurrentDevice: true, LastConnectedDate: '2026-12-15T09:00:00Z' }]))
        case 'POST /TenantArea/Support/Tickets/Search':
          return send(200, envelope({ Data: tickets }))
        case 'POST /TenantArea/Support/Tickets': {
          const ticket = { Id: String(tickets.length + 1), Guid: `ticket-${String(tickets.length + 1).padStart(4, '0')}`, TicketNumber: String(1000 + tickets.length + 1), Subject: body.Subject, Status: body.Status, CreatedOn: new Date().toISOString(), Chats: [{ Message: body.Message, IsUser: true, CreatedOn: new Date().toISOString() }] }
          tickets.unshift(ticket)
          return send(200, envelope(ticket))
        }
        case 'POST /PublicArea/AppInstances':
        case 'POST /TenantArea/AppInstances':
        case 'POST /TenantArea/Activities/Error':
          return send(200, envelope(null))
        default: {
          const connect = path.match(/^\/TenantArea\/Beacons\/([^/]+)\/([^/]+)\/Connect$/)
          if (request.method === 'POST' && connect) {
            grants += 1
            return send(200, envelope(grant(`grant-${String(grants).padStart(4, '0')}`, decodeURIComponent(connect[2]))))
          }
          if (request.method === 'POST' && path.startsWith('/TenantArea/Beacons/Disconnect/')) return send(200, envelope(null))
          return send(404, envelope(null, [`no route ${route}`]))
        }
      }
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close() {
      server.closeAllConnections()
      return new Promise((resolve) => server.close(resolve))
    },
  }
}
