// A stand-in for the service's REST API with just what sign-in and the first synchronisation
// need: health check, e-mail code request and sign-in (one fixed code), and empty lists.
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

function envelope(data, errorMessages = []) {
  return { Data: data, ErrorMessages: errorMessages, WarningMessages: [], InfoMessages: [], HasErrors: errorMessages.length > 0, HasWarnings: false, HasInfos: false }
}

export async function startFakeService({ healthGate = Promise.resolve() } = {}) {
  const requests = []
  const codesSent = []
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
          return send(200, envelope({ Data: [] }))
        case 'GET /TenantArea/Devices':
          return send(200, envelope([]))
        case 'POST /PublicArea/AppInstances':
        case 'POST /TenantArea/AppInstances':
        case 'POST /TenantArea/Activities/Error':
          return send(200, envelope(null))
        default:
          return send(404, envelope(null, [`no route ${route}`]))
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
