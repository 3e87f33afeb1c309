// Mounts the whole application at a path with a scripted agent behind the
// fetch store, for page tests in happy-dom.
import { afterEach, expect, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ui from '@nuxt/ui/vue-plugin'
import { useToast } from '@nuxt/ui/composables'
import App from '@/App.vue'
import { i18n } from '@/libs/i18n'
import { bindToasts } from '@/libs/toast'
import router from '@/router'

export interface SentRequest {
  method: string
  path: string
  headers: Record<string, string>
  body: unknown
  // The agent answered; the page has the answer in hand (its body was read,
  // or the connection failed).
  answered?: boolean
  taken?: boolean
}

// An answer: a status and a body, or "down" for a connection that fails.
export type AgentAnswer = { status: number; body?: unknown } | 'down'
export type AgentScript = (request: SentRequest) => AgentAnswer | Promise<AgentAnswer>

export const PREFIX = '/api/kestova-pos-agent/v1'

// Every page's lazy module is loaded while the test file is imported, which
// has no time limit, so that no test waits for a chunk to compile on a busy
// machine.
await Promise.all(
  router
    .getRoutes()
    .flatMap((r) => Object.values(r.components ?? {}))
    .map((c) => (typeof c === 'function' ? (c as () => Promise<unknown>)() : c)),
)

// Marks the request taken once the page reads the answer's body, from the
// response or from any clone of it.
function watchBody(response: Response, request: SentRequest): Response {
  for (const read of ['text', 'json', 'blob', 'arrayBuffer'] as const) {
    const original = response[read].bind(response)
    Object.defineProperty(response, read, {
      value: async () => {
        try {
          return await original()
        } finally {
          request.taken = true
        }
      },
    })
  }
  const clone = response.clone.bind(response)
  Object.defineProperty(response, 'clone', { value: () => watchBody(clone(), request) })
  return response
}

export function fakeAgent(script: AgentScript) {
  const sent: SentRequest[] = []
  const fake = vi.fn(async (input: string, init: RequestInit = {}) => {
    const url = new URL(input, 'http://127.0.0.1')
    const request: SentRequest = {
      method: init.method ?? 'GET',
      path: url.pathname.slice(PREFIX.length) + url.search,
      headers: Object.fromEntries(
        Object.entries((init.headers ?? {}) as Record<string, string>).map(([k, v]) => [k.toLowerCase(), v]),
      ),
      body: typeof init.body === 'string' ? JSON.parse(init.body) : undefined,
    }
    sent.push(request)
    const answer = await script(request)
    request.answered = true
    if (answer === 'down') {
      request.taken = true
      throw new TypeError('Failed to fetch')
    }
    const text = answer.body === undefined ? '' : JSON.stringify(answer.body)
    const response = new Response(answer.status === 204 ? null : text, { status: answer.status })
    Object.defineProperty(response, 'url', { value: url.href })
    return watchBody(response, request)
  })
  vi.stubGlobal('fetch', fake)
  window.fetch = fake as unknown as typeof window.fetch
  return sent
}

let mounted: VueWrapper | undefined

// A page left mounted would go on polling after its test file's window is gone.
afterEach(() => {
  mounted?.unmount()
  mounted = undefined
})

export async function mountAt(path: string): Promise<VueWrapper> {
  // One application at a time: the last one's timers and requests end here.
  mounted?.unmount()
  mounted = undefined
  document.body.innerHTML = ''
  const pinia = createPinia()
  setActivePinia(pinia)
  await router.push(path)
  const wrapper = mount(App, {
    global: {
      plugins: [pinia, { install: (app) => bindToasts(app) }, i18n, router, ui],
    },
    attachTo: document.body,
  })
  mounted = wrapper
  // Toasts outlive their application; the last test's must not show in this one.
  wrapper.vm.$.appContext.app.runWithContext(() => useToast().clear())
  await router.isReady()
  await settle()
  return wrapper
}

// Lets pending requests, timers at zero and renders run.
export async function settle() {
  for (let i = 0; i < 5; i++) await flushPromises()
}

export function text(): string {
  return document.body.textContent ?? ''
}

export function byTestId(id: string): HTMLElement | null {
  return document.querySelector(`[data-testid="${id}"]`)
}

export function button(label: string): HTMLButtonElement {
  const found = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === label)
  if (!found) throw new Error(`no button "${label}"`)
  return found as HTMLButtonElement
}

export const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

// Types a code into the six boxes of a code input, one digit at a time.
export async function typeCode(digits: string, within: ParentNode = document) {
  const boxes = [...within.querySelectorAll<HTMLInputElement>('[data-testid="code-input"] input')]
  for (let i = 0; i < digits.length; i++) {
    boxes[i].focus()
    boxes[i].value = digits[i]
    boxes[i].dispatchEvent(new Event('input', { bubbles: true }))
    await flushPromises()
  }
}

export function codeBoxes(within: ParentNode = document): string[] {
  return [...within.querySelectorAll<HTMLInputElement>('[data-testid="code-input"] input')].map((b) => b.value)
}

// A button of the open modal (the topmost dialog when several are open).
export function dialogButton(label: string): HTMLButtonElement {
  const dialogs = [...document.querySelectorAll('[role="dialog"]')]
  for (const dialog of dialogs.reverse()) {
    const found = [...dialog.querySelectorAll('button')].find((b) => b.textContent?.trim() === label)
    if (found) return found as HTMLButtonElement
  }
  throw new Error(`no dialog button "${label}"`)
}

// Waits until the page has taken in every answer the agent gave so far (a
// request the test still holds back does not count), then lets it render.
export async function takenIn(sent: SentRequest[]) {
  await until(() => expect(sent.filter((r) => r.answered && !r.taken).map((r) => r.path)).toEqual([]))
  await settle()
}

// Fakes the page's whole clock: its timers, frames and Date.now, so that what
// it does at a time happens when the test moves the clock there.
export function fakeWholeClock() {
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'requestAnimationFrame', 'cancelAnimationFrame'],
  })
}

// Moves faked intervals on by `ms` in steps of `step`, and after each step
// waits for the page to take in the answers of the reads it started: a read
// still running when the next tick comes would have that tick skipped, and how
// long a read takes is the machine's business, not the test's.
export async function advance(sent: SentRequest[], ms: number, step: number) {
  for (let done = 0; done < ms; done += step) {
    await vi.advanceTimersByTimeAsync(Math.min(step, ms - done))
    await takenIn(sent)
  }
}

// The real clock, taken before any test fakes it: a wait for an outcome must
// not move a faked clock, as vi.waitFor does by its interval at every check,
// that is as often as the machine is slow.
const realSetTimeout = globalThis.setTimeout
const realNow = Date.now

// Waits for an outcome on the real clock; a busy machine can take seconds to
// render one.
export async function until<T>(check: () => T, timeoutMs = 15_000): Promise<Awaited<T>> {
  const deadline = realNow() + timeoutMs
  for (;;) {
    try {
      return await check()
    } catch (error) {
      if (realNow() >= deadline) throw error
    }
    await new Promise((resolve) => realSetTimeout(resolve, 20))
  }
}
