import { defineStore } from 'pinia'
import { effectScope } from 'vue'
import { createFetch } from '@vueuse/core'
import router from '@/router'
import type { IErrorBody } from '@/libs/error'
import { newRequestId } from '@/libs/helpers'
import { useAppStore } from './app'

export const API_BASE_URL = '/api/kestova-pos-agent/v1'

export type HttpMethod = 'GET' | 'HEAD' | 'POST' | 'PUT' | 'PATCH' | 'DELETE'

export interface FetchRequest {
  method?: HttpMethod
  // A plain object, sent as JSON.
  body?: unknown
  headers?: Record<string, string>
}

export interface FetchReply<T> {
  ok: boolean
  // Absent when no HTTP answer arrived.
  status: number | null
  response: Response | null
  // The parsed body of a successful reply.
  data: T | null
  // The parsed body of an error reply (empty for a failed connection).
  error: IErrorBody | null
}

// The two sign-in routes answer 401 with their own verdicts, which the
// sign-in page and the de-enrolment dialog show.
const SIGN_IN_PATHS = /\/login(\/ticket)?$/

function parseBody(text: unknown): unknown {
  if (typeof text !== 'string' || text === '') return null
  try {
    return JSON.parse(text)
  } catch {
    return null
  }
}

function replyPath(response: Response | null, requestUrl: string): string {
  const url = response?.url || requestUrl
  try {
    return new URL(url, window.location.href).pathname
  } catch {
    return url.split(/[?#]/)[0]
  }
}

export const useFetchStore = defineStore('fetch', () => {
  const app = useAppStore()

  const useApi = createFetch({
    baseUrl: API_BASE_URL,
    options: {
      // The agent bounds every request; a wait of our own would only cut
      // long operations short.
      timeout: 0,
      updateDataOnError: true,
      beforeFetch({ options }) {
        const headers = new Headers(options.headers)
        headers.set('Authorization', `Bearer ${app.getJWT()}`)
        const method = (options.method ?? 'GET').toUpperCase()
        if (method !== 'GET' && method !== 'HEAD' && !headers.has('X-Request-Id')) {
          headers.set('X-Request-Id', newRequestId())
        }
        options.headers = Object.fromEntries(headers.entries())
        return { options }
      },
      onFetchError(ctx) {
        const response = ctx.response
        if (response?.status === 401 && !SIGN_IN_PATHS.test(replyPath(response, ctx.context.url))) {
          const hadToken = app.isLoggedIn()
          app.setLogout()
          void router.push({ name: 'login', query: hadToken ? { expired: '1' } : {} })
        }
        return ctx
      },
    },
  })

  async function fetch<T = unknown>(path: string, request: FetchRequest = {}): Promise<FetchReply<T>> {
    const headers: Record<string, string> = { Accept: 'application/json', ...request.headers }
    const init: RequestInit = { method: request.method ?? 'GET', headers }
    if (request.body !== undefined) {
      headers['Content-Type'] = 'application/json'
      init.body = JSON.stringify(request.body)
    }
    // Each call's watchers live only as long as the call.
    const scope = effectScope(true)
    const call = scope.run(() => useApi(path, init, { immediate: false }))!
    try {
      await call.execute()
    } finally {
      scope.stop()
    }
    const response = call.response.value
    const body = parseBody(call.data.value)
    const ok = response?.ok ?? false
    return {
      ok,
      status: response ? response.status : null,
      response,
      data: ok ? (body as T) : null,
      error: ok ? null : ((body as IErrorBody | null) ?? null),
    }
  }

  // A state-changing request under the id that the page minted for this
  // user action.
  function mutate<T = unknown>(path: string, requestId: string, request: FetchRequest = {}) {
    return fetch<T>(path, {
      ...request,
      method: request.method ?? 'POST',
      headers: { ...request.headers, 'X-Request-Id': requestId },
    })
  }

  return { fetch, mutate }
})
