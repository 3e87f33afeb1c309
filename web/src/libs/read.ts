import { computed, getCurrentScope, onScopeDispose, ref } from 'vue'

// A page's read of the agent: `request` asks, `apply` takes the answer in and
// says whether the agent answered. Reads may overlap (a poll and a click):
// `loading` holds until the last one ends, and only the answer of the read
// begun last is taken, so an older answer that arrives late never replaces a
// newer one. The verdict is taken in the same turn as the answer, so no render
// shows the one without the other.
export function useAgentRead<R>(request: () => Promise<R>, apply: (reply: R) => boolean) {
  const reachable = ref(true)
  // Some answer was taken in; until then the page has nothing to show.
  const answered = ref(false)
  const running = ref(0)
  let begun = 0

  async function read() {
    const seq = ++begun
    running.value++
    try {
      const reply = await request()
      if (seq === begun) {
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
