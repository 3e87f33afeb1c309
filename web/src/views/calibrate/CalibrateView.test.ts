import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import router from '@/router'
import { advance, type AgentAnswer, byTestId, fakeAgent, fakeWholeClock, mountAt, settle, takenIn, until } from '@/testing/pages'
import type { CalibrationView } from '@/types/agent'

// Mounts and waits for the page itself: its lazy chunk may take a while on a busy machine.
async function open(path: string) {
  await mountAt(path)
  await until(() => expect(byTestId('calibrate-page')).not.toBeNull(), 60_000)
  await settle()
}

const TARGETS = [
  { index: 0, x: 0.1, y: 0.1 },
  { index: 1, x: 0.9, y: 0.1 },
  { index: 2, x: 0.9, y: 0.9 },
]

// An agent that answers every poll with `body`, on a faked clock, and the
// polls' queries without the panel's geometry, each with the time it was sent.
function timedAgent(body: CalibrationView) {
  fakeWholeClock()
  const t0 = Date.now()
  const reports: [number, string][] = []
  const sent = fakeAgent((r) => {
    reports.push([Date.now() - t0, (r.path.split('?')[1] ?? '').replace(/&?vw=.*$/, '')])
    return { status: 200, body }
  })
  return { sent, reports }
}

beforeEach(() => {
  localStorage.clear()
})
afterEach(() => vi.useRealTimers())

describe('calibration kiosk', { timeout: 120_000 }, () => {
  it('reports painted only after its second frame, then shown and held for a live state', async () => {
    const { sent, reports } = timedAgent({ state: 'capturing', current: 1, targets: TARGETS, poll_interval_ms: 200 })
    await open('/calibrate')
    await advance(sent, 400, 8)
    // A frame is 16 ms of the faked clock; a live state counts as held at the next poll.
    expect(reports).toEqual([
      [0, ''],
      [32, 'painted=1'],
      [200, 'painted=1&shown=capturing&held=capturing'],
      [400, 'painted=1&shown=capturing&held=capturing'],
    ])
    const cross = byTestId('calibrate-cross') as HTMLElement
    expect(cross.style.left).toBe('90%')
    expect(cross.style.top).toBe('10%')
    expect(byTestId('calibrate-tick-0')).not.toBeNull()
    expect(byTestId('calibrate-tick-2')).toBeNull()
    expect(byTestId('calibrate-progress')?.textContent).toContain('2 / 3')
  })

  it('asks at once after a result is drawn and again just after its hold', async () => {
    const { sent, reports } = timedAgent({ state: 'passed', result_hold_ms: 300, poll_interval_ms: 60_000, last: { max_error: 0.0042 } })
    await open('/calibrate')
    await advance(sent, 1000, 8)
    expect(byTestId('calibrate-headline')?.textContent).toBe('Calibration passed')
    expect(byTestId('calibrate-detail')?.textContent).toBe('Worst target error: 0.42 %')
    // Shown in the turn the second frame after the answer came; held once the hold is over.
    const shown = reports.filter(([, q]) => q === 'painted=1&shown=passed').map(([at]) => at)
    expect(shown[0]).toBe(32)
    const held = reports.filter(([, q]) => q.includes('held=passed')).map(([at]) => at)
    expect(held).toHaveLength(1)
    expect(held[0] - shown[shown.length - 1]).toBeGreaterThanOrEqual(300)
    expect(held[0] - shown[shown.length - 1]).toBeLessThan(350)
  })

  it('polls at the interval the view gives, re-tuned when it changes, and stops when left', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    let every = 1000
    const sent = fakeAgent(() => ({ status: 200, body: { state: 'idle', poll_interval_ms: every } }))
    await open('/calibrate')
    await until(() => expect(sent.some((r) => r.path.includes('painted=1'))).toBe(true))
    await takenIn(sent)
    const polls = () => sent.length
    let before = polls()
    await advance(sent, 3000, 1000)
    expect(polls() - before).toBe(3)

    every = 400
    await advance(sent, 1000, 1000)
    before = polls()
    await advance(sent, 2000, 400)
    expect(polls() - before).toBe(5)

    await router.push('/login')
    await settle()
    before = polls()
    await advance(sent, 5000, 1000)
    expect(polls()).toBe(before)
  })

  it.each([
    ['capturing without targets', { state: 'capturing', targets: [] }, 'No calibration running'],
    ['idle without a panel', { state: 'idle', available: false }, 'No touch panel on this terminal'],
    ['down', 'down', 'Agent not responding'],
  ])('%s draws the centred screen', async (_name, body, headline) => {
    fakeAgent(() => (body === 'down' ? 'down' : ({ status: 200, body: body as CalibrationView } as AgentAnswer)))
    await open('/calibrate')
    await settle()
    expect(byTestId('calibrate-cross')).toBeNull()
    expect(byTestId('calibrate-headline')?.textContent).toBe(headline)
  })
})
