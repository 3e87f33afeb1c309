import { computed, getCurrentScope, onScopeDispose, ref } from 'vue'
import { Errors, errorCode } from '@/libs/error'
import type { FetchReply } from '@/stores/fetch'

// A page's read of the agent: `request` asks, `apply` takes the answer in and
// says whether the agent answered. Reads may overlap (a poll and a click):
// `loading` holds until the last one ends, and each answer is taken as it
// arrives unless a read begun after its own has answered already, so the page
// shows the newest answer there is (a slow agent's "still collecting" too),
// and an older answer that arrives late never replaces a newer one. The
// verdict is taken in the same turn as the answer, so no render shows the one
// without the other.
export function useAgentRead<R>(request: () => Promise<R>, apply: (reply: R) => boolean) {
  const reachable = ref(true)
  // Some answer was taken in; until then the page has nothing to show.
  const answered = ref(false)
  const running = ref(0)
  let begun = 0
  // The read whose answer the page shows.
  let shown = 0

  async function read() {
    const seq = ++begun
    running.value++
    try {
      const reply = await request()
      if (seq > shown) {
        shown = seq
        reachable.value = apply(reply)
        if (reachable.value) answered.value = true
      }
    } finally {
      running.value--
    }
  }

  return {
    reachable,
    answered,
    phase: computed(() => readPhase(answered.value, reachable.value)),
    loading: computed(() => running.value > 0),
    read,
  }
}

// What a page shows of its data: the last answer once there is one; before
// that, a loading state while the first read runs and only the error once it
// failed, never values made up from no answer.
export type ReadPhase = 'loading' | 'failed' | 'read'

export function readPhase(answered: boolean, reachable: boolean): ReadPhase {
  if (answered) return 'read'
  return reachable ? 'loading' : 'failed'
}

// Calls tick every `intervalMs()` milliseconds until stop() or until the
// component that started it goes away. A tick whose previous call is still
// running is skipped, so slow answers never stack up.
export function usePoll(tick: () => Promise<unknown>, intervalMs: () => number) {
  let timer: ReturnType<typeof setInterval> | undefined
  let running = false

  function fire() {
    if (running) return
    running = true
    void tick().finally(() => {
      running = false
    })
  }

  // A read that ends after its page was left must not start the timer again.
  let disposed = false

  function start() {
    stop()
    if (disposed) return
    timer = setInterval(fire, intervalMs())
  }

  function stop() {
    if (timer !== undefined) clearInterval(timer)
    timer = undefined
  }

  if (getCurrentScope())
    onScopeDispose(() => {
      disposed = true
      stop()
    })
  return { start, stop, isActive: () => timer !== undefined }
}

// A busy agent answers a slow read it has not finished with 503, code 15
// ("still collecting") and Retry-After; the read goes on there, so asking
// again after that wait gets the answer.
export function isStillCollecting(reply: FetchReply<unknown>): boolean {
  return reply.status === 503 && errorCode(reply.error) === Errors.StillCollecting
}

const DEFAULT_RETRY_SECONDS = 3
const MAX_RETRY_SECONDS = 60

// The seconds of a reply's Retry-After, held to 1 to 60; 3 when it has none
// or it is not a number of seconds.
export function retryAfterSeconds(reply: FetchReply<unknown>): number {
  const raw = reply.response?.headers.get('Retry-After')?.trim() ?? ''
  if (!/^\d+$/.test(raw)) return DEFAULT_RETRY_SECONDS
  return Math.min(MAX_RETRY_SECONDS, Math.max(1, Number(raw)))
}

// A page's "still collecting" state: `collecting` holds the seconds of the
// wait before the read is asked again (0 while the agent is not collecting);
// `take` hands it each reply and answers whether it was such a reply, and
// then asks again once, after the wait. Ends with the component.
export function useCollectingRetry(read: () => Promise<unknown>) {
  const collecting = ref(0)
  let timer: ReturnType<typeof setTimeout> | undefined
  let disposed = false

  function cancel() {
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
  }

  function take(reply: FetchReply<unknown>): boolean {
    if (!isStillCollecting(reply)) {
      collecting.value = 0
      cancel()
      return false
    }
    const seconds = retryAfterSeconds(reply)
    collecting.value = seconds
    if (timer === undefined && !disposed)
      timer = setTimeout(() => {
        timer = undefined
        void read()
      }, seconds * 1000)
    return true
  }

  if (getCurrentScope())
    onScopeDispose(() => {
      disposed = true
      cancel()
    })
  return { collecting, take }
}
