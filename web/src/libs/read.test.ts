import { describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { flushPromises } from '@vue/test-utils'
import type { FetchReply } from '@/stores/fetch'
import { readPhase, retryAfterSeconds, useAgentRead, useCollectingRetry, usePoll } from './read'

// A request that ends when the test says so.
function gate<T>() {
  let open!: (value: T) => void
  let fail!: (error: Error) => void
  const promise = new Promise<T>((resolve, reject) => {
    open = resolve
    fail = reject
  })
  return { promise, open, fail }
}

describe('useAgentRead', () => {
  it('is loading until an answer, failed while none came, and read from the first answer on', async () => {
    const answers = [false, true, false]
    let next = 0
    const { answered, phase, read } = useAgentRead(
      async () => answers[next++],
      (ok) => ok,
    )
    const seen = [phase.value]
    for (let i = 0; i < answers.length; i++) {
      await read()
      seen.push(phase.value)
    }
    expect(seen).toEqual(['loading', 'failed', 'read', 'read'])
    expect(answered.value).toBe(true)
    expect([readPhase(false, true), readPhase(false, false), readPhase(true, false)]).toEqual(['loading', 'failed', 'read'])
  })

  // Each case: which of two overlapping reads answers first, and what each
  // read's answer says (by the order they were begun).
  it.each([
    ['the later read answers first', [1, 0], [true, false], [false], false],
    ['the earlier read answers first', [0, 1], [true, false], [true, false], false],
    ['the earlier read answers first and the later fails', [0, 1], [false, true], [false, true], true],
    ['a late failure of the earlier read', [1, 0], [false, true], [true], true],
  ])(
    'loads until the last of overlapping reads ends and takes each answer unless a later read answered: %s',
    async (_name, order, answers, wantApplied, wantReachable) => {
      const gates = [gate<boolean>(), gate<boolean>()]
      let next = 0
      const applied: boolean[] = []
      const { reachable, loading, read } = useAgentRead(
        () => gates[next++].promise,
        (answered) => {
          applied.push(answered)
          return answered
        },
      )
      expect(loading.value).toBe(false)
      expect(reachable.value).toBe(true)

      const reads = [read(), read()]
      expect(loading.value).toBe(true)

      gates[order[0]].open(answers[order[0]])
      await flushPromises()
      expect(loading.value).toBe(true)

      gates[order[1]].open(answers[order[1]])
      await Promise.all(reads)
      expect(loading.value).toBe(false)
      expect(applied).toEqual(wantApplied)
      expect(reachable.value).toBe(wantReachable)
    },
  )

  it('stops loading and keeps the last verdict when a request fails', async () => {
    const failing = gate<boolean>()
    const { reachable, loading, read } = useAgentRead(() => failing.promise, (answered) => answered)
    const pending = read()
    failing.fail(new Error('no answer'))
    await expect(pending).rejects.toThrow('no answer')
    expect(loading.value).toBe(false)
    expect(reachable.value).toBe(true)
  })
})

describe('usePoll', () => {
  it('skips ticks while the previous call runs and keeps its interval with fast answers', async () => {
    vi.useFakeTimers()
    try {
      const gates: ReturnType<typeof gate<void>>[] = []
      const poll = usePoll(
        () => {
          const g = gate<void>()
          gates.push(g)
          return g.promise
        },
        () => 1000,
      )
      poll.start()
      await vi.advanceTimersByTimeAsync(5000)
      // The first call never answered: no other started.
      expect(gates.length).toBe(1)
      gates[0].open()
      await vi.advanceTimersByTimeAsync(1000)
      expect(gates.length).toBe(2)
      for (let i = 0; i < 3; i++) {
        gates[gates.length - 1].open()
        await vi.advanceTimersByTimeAsync(1000)
      }
      expect(gates.length).toBe(5)
      poll.stop()
    } finally {
      vi.useRealTimers()
    }
  })

  it('stops when its owner goes away', async () => {
    vi.useFakeTimers()
    try {
      let calls = 0
      const scope = effectScope()
      let poll: ReturnType<typeof usePoll> | undefined
      scope.run(() => {
        poll = usePoll(async () => void calls++, () => 500)
        poll.start()
      })
      await vi.advanceTimersByTimeAsync(1000)
      expect(calls).toBe(2)
      scope.stop()
      await vi.advanceTimersByTimeAsync(5000)
      expect(calls).toBe(2)
      // A read that ends after its page went cannot start it again.
      poll!.start()
      await vi.advanceTimersByTimeAsync(5000)
      expect(calls).toBe(2)
    } finally {
      vi.useRealTimers()
    }
  })
})

// A reply as the fetch store gives it.
function replyOf(status: number, body: unknown, headers: Record<string, string> = {}): FetchReply<unknown> {
  const ok = status >= 200 && status < 300
  return {
    ok,
    status,
    response: new Response(null, { status, headers }),
    data: ok ? body : null,
    error: ok ? null : (body as FetchReply<unknown>['error']),
  }
}

const COLLECTING = { error: { code: 15, message: 'still collecting: the terminal is busy and its status is being read' } }

describe('useCollectingRetry', () => {
  it.each([
    ['3', 3],
    ['1', 1],
    ['0', 1],
    ['600', 60],
    ['soon', 3],
    ['', 3],
  ])('takes Retry-After %j as %i s', (header, want) => {
    expect(retryAfterSeconds(replyOf(503, COLLECTING, header ? { 'Retry-After': header } : {}))).toBe(want)
  })

  it('asks again once after the wait of a "still collecting" reply, and clears on any other', async () => {
    vi.useFakeTimers()
    try {
      let reads = 0
      const scope = effectScope()
      let retry!: ReturnType<typeof useCollectingRetry>
      scope.run(() => {
        retry = useCollectingRetry(async () => void reads++)
      })
      // A plain failure or a 503 of another kind is not "still collecting".
      expect(retry.take(replyOf(500, { error: { code: 1, message: 'x' } }))).toBe(false)
      expect(retry.take(replyOf(503, { error: { code: 9, message: 'x' } }))).toBe(false)
      expect(retry.take(replyOf(503, COLLECTING, { 'Retry-After': '2' }))).toBe(true)
      expect(retry.collecting.value).toBe(2)
      // A second such reply meanwhile does not stack a second retry.
      expect(retry.take(replyOf(503, COLLECTING, { 'Retry-After': '2' }))).toBe(true)
      await vi.advanceTimersByTimeAsync(1999)
      expect(reads).toBe(0)
      await vi.advanceTimersByTimeAsync(1)
      expect(reads).toBe(1)
      await vi.advanceTimersByTimeAsync(10_000)
      expect(reads).toBe(1)
      // The answer came: the notice goes and nothing more is asked.
      expect(retry.take(replyOf(200, {}))).toBe(false)
      expect(retry.collecting.value).toBe(0)
      // A page left while collecting asks nothing more.
      retry.take(replyOf(503, COLLECTING, { 'Retry-After': '1' }))
      scope.stop()
      await vi.advanceTimersByTimeAsync(5000)
      expect(reads).toBe(1)
    } finally {
      vi.useRealTimers()
    }
  })
})
