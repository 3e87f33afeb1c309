import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const push = vi.fn()
vi.mock('@/router', () => ({ default: { push: (...args: unknown[]) => push(...args) } }))

import { useAppStore } from './app'
import { API_BASE_URL, useFetchStore } from './fetch'

interface Sent {
  url: string
  method: string
  headers: Record<string, string>
  body?: string
}

let sent: Sent[]

function answer(status: number, body: unknown, url?: string) {
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: string, init: RequestInit) => {
      sent.push({
        url: input,
        method: init.method ?? 'GET',
        headers: Object.fromEntries(
          Object.entries(init.headers as Record<string, string>).map(([k, v]) => [k.toLowerCase(), v]),
        ),
        body: init.body as string | undefined,
      })
      const response = new Response(body === undefined ? '' : JSON.stringify(body), { status })
      Object.defineProperty(response, 'url', { value: `http://127.0.0.1${url ?? input}` })
      return response
    }),
  )
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

beforeEach(() => {
  localStorage.clear()
  document.cookie = 'JWT=; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT'
  sent = []
  push.mockReset()
  setActivePinia(createPinia())
})

describe('app store', () => {
  it('reads the stored token and keeps storage and cookie in step', () => {
    localStorage.setItem('JWT', 'stored')
    const app = useAppStore()
    expect(app.getJWT()).toBe('stored')
    expect(app.isLoggedIn()).toBe(true)
    expect(document.cookie).toContain('JWT=stored')

    app.setLogin('fresh')
    expect(localStorage.getItem('JWT')).toBe('fresh')
    expect(document.cookie).toContain('JWT=fresh')

    app.setLogout()
    expect(app.isLoggedIn()).toBe(false)
    expect(localStorage.getItem('JWT')).toBeNull()
    expect(document.cookie).not.toContain('JWT=')
  })

  it('counts actions in flight without going below zero', () => {
    const app = useAppStore()
    app.stopLoading()
    expect(app.loaderActive).toBe(0)
    app.startLoading()
    app.startLoading()
    app.stopLoading()
    expect(app.isLoaderActive()).toBe(true)
    app.stopLoading()
    app.stopLoading()
    expect(app.isLoaderActive()).toBe(false)
  })

  it('is mobile below 1024 px only', () => {
    const app = useAppStore()
    app.windowWidth = 1023
    expect(app.isMobile()).toBe(true)
    app.windowWidth = 1024
    expect(app.isMobile()).toBe(false)
  })
})

describe('request wrapper', () => {
  it.each([
    ['GET', false],
    ['HEAD', false],
    ['POST', true],
    ['PUT', true],
    ['DELETE', true],
    ['PATCH', true],
  ] as const)('%s carries the token, and a request id when it changes state: %s', async (method, withId) => {
    useAppStore().setLogin('tok-1')
    answer(200, { ok: true })
    const reply = await useFetchStore().fetch('/status', { method })
    expect(reply.ok).toBe(true)
    expect(sent[0].url).toBe(`${API_BASE_URL}/status`)
    expect(sent[0].headers.authorization).toBe('Bearer tok-1')
    if (withId) expect(sent[0].headers['x-request-id']).toMatch(UUID)
    else expect(sent[0].headers['x-request-id']).toBeUndefined()
  })

  it('sends an empty bearer without a session, a JSON body, and the caller-minted id of mutate', async () => {
    answer(200, { token: 'x' })
    const store = useFetchStore()
    await store.fetch('/login', { method: 'POST', body: { code: '123456' } })
    expect(sent[0].headers.authorization).toBe('Bearer ')
    expect(sent[0].headers['content-type']).toBe('application/json')
    expect(JSON.parse(sent[0].body!)).toEqual({ code: '123456' })

    await store.mutate('/services/pos/restart', 'a1b2c3d4-0000-4000-8000-000000000000')
    expect(sent[1].method).toBe('POST')
    expect(sent[1].headers['x-request-id']).toBe('a1b2c3d4-0000-4000-8000-000000000000')

    const other = sent[0].headers['x-request-id']
    await store.fetch('/login', { method: 'POST' })
    expect(sent[2].headers['x-request-id']).not.toBe(other)
  })

  it('hands the agent error body and status to the caller', async () => {
    useAppStore().setLogin('tok-1')
    answer(409, { error: { code: 13, message: 'a transaction is running' } })
    const reply = await useFetchStore().fetch('/updates/apply', { method: 'POST' })
    expect(reply).toMatchObject({
      ok: false,
      status: 409,
      data: null,
      error: { error: { code: 13, message: 'a transaction is running' } },
    })
    expect(push).not.toHaveBeenCalled()
    expect(useAppStore().isLoggedIn()).toBe(true)
  })

  it('reports a failed connection without a status and without signing out', async () => {
    useAppStore().setLogin('tok-1')
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))))
    const reply = await useFetchStore().fetch('/status')
    expect(reply).toMatchObject({ ok: false, status: null, response: null, error: null })
    expect(useAppStore().isLoggedIn()).toBe(true)
    expect(push).not.toHaveBeenCalled()
  })

  it.each([
    ['a held token expired', '/status', true, [{ name: 'login', query: { expired: '1' } }]],
    ['no token was held', '/status', false, [{ name: 'login', query: {} }]],
    ['the sign-in route', '/login', true, null],
    ['the ticket route', '/login/ticket', true, null],
  ])('a 401 when %s', async (_name, path, held, navigation) => {
    if (held) useAppStore().setLogin('tok-1')
    answer(401, { error: { code: 4, message: 'unauthorized' } })
    const reply = await useFetchStore().fetch(path, { method: 'POST' })
    expect(reply.status).toBe(401)
    expect(reply.error).toEqual({ error: { code: 4, message: 'unauthorized' } })
    if (navigation) {
      expect(push).toHaveBeenCalledWith(...navigation)
      expect(useAppStore().isLoggedIn()).toBe(false)
      expect(localStorage.getItem('JWT')).toBeNull()
    } else {
      expect(push).not.toHaveBeenCalled()
      expect(useAppStore().isLoggedIn()).toBe(held)
    }
  })
})
