// Answers the API client's requests in tests through its HTTP adapter, recording each one.
import { AxiosError, type AxiosAdapter, type AxiosResponse } from 'axios'
import { vi } from 'vitest'
import { initializer } from '../api/initializer'

export interface RecordedRequest {
  method: string
  url: string
  body: unknown
  authorization: string | undefined
}

export interface Reply {
  status?: number
  body?: unknown
  failure?: 'timeout' | 'network'
}

export type Route = (request: RecordedRequest) => Reply

export function envelope(data: unknown, errorMessages: string[] = []) {
  return {
    Data: data,
    ErrorMessages: errorMessages,
    WarningMessages: [],
    InfoMessages: [],
    HasErrors: errorMessages.length > 0,
    HasWarnings: false,
    HasInfos: false,
  }
}

function fakeAdapter(route: Route, requests: RecordedRequest[]): AxiosAdapter {
  return async (config) => {
    const request: RecordedRequest = {
      method: (config.method ?? 'get').toUpperCase(),
      url: config.url ?? '',
      body: typeof config.data === 'string' ? JSON.parse(config.data) : config.data,
      authorization: config.headers.get('Authorization') as string | undefined,
    }
    requests.push(request)
    const reply = route(request)
    if (reply.failure === 'timeout') throw new AxiosError('timeout of 10000ms exceeded', 'ECONNABORTED', config)
    if (reply.failure === 'network') throw new AxiosError('Network Error', 'ERR_NETWORK', config)
    const status = reply.status ?? 200
    const response: AxiosResponse = { data: reply.body, status, statusText: '', headers: {}, config, request: {} }
    if (config.validateStatus && !config.validateStatus(status)) {
      throw new AxiosError(`Request failed with status code ${status}`, 'ERR_BAD_RESPONSE', config, {}, response)
    }
    return response
  }
}

// Answers the synchronisation's list requests with empty lists and hands the rest to `route`.
export function withEmptyLists(route: Route): Route {
  return (request) => {
    if (request.url === '/TenantArea/Beacons/Search') return { body: envelope({ Data: [] }) }
    if (request.url === '/TenantArea/Devices') return { body: envelope([]) }
    return route(request)
  }
}

// Creates the API client on a healthy primary host and routes its requests to `route`.
export async function setUpApi(route: Route): Promise<RecordedRequest[]> {
  // Only the health checks answer here; other globals a test stubbed stay as they are.
  const healthy = vi.spyOn(globalThis, 'fetch').mockImplementation(async () => new Response('ok', { status: 200 }))
  const { api } = await initializer()
  healthy.mockRestore()
  const requests: RecordedRequest[] = []
  api.http.defaults.adapter = fakeAdapter(route, requests)
  return requests
}

// Lets fire-and-forget work (error reports) finish.
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0))
