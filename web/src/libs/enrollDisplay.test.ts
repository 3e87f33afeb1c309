import { describe, expect, it } from 'vitest'
import type { EnrollmentView } from '@/types/agent'
import { DISPLAY_TICK_MS, EnrollDisplay, enrollQuery } from './enrollDisplay'

const STEPS = ['jwt_persisted', 'pos', 'marker']
const steps = (state: string, overrides: Record<string, string> = {}) =>
  STEPS.map((name) => ({ name, state: overrides[name] ?? state }))

// Runs the display with a page that paints every screen state at once,
// ticking every 100 ms, feeding each answer at its time; returns the screen
// states in the order they reached the glass, with the time each appeared.
function run(answers: [number, EnrollmentView][], until: number) {
  const d = new EnrollDisplay()
  const shown: [string, number][] = []
  let seq = 0
  let next = 0
  for (let now = 0; now <= until; now += DISPLAY_TICK_MS) {
    while (next < answers.length && answers[next][0] <= now) d.answer(++seq, answers[next++][1], now)
    d.tick(now)
    const screen = d.screenState()
    if (d.painted(screen, now)) shown.push([screen, now])
  }
  return { d, shown }
}

describe('enrollment kiosk display', () => {
  it('shows the current state at once and replays nothing from before the page loaded', () => {
    const timeline = Array.from({ length: 40 }, (_, i) => ({ seq: i + 1, state: i % 2 ? 'pending' : 'expired' }))
    const { d, shown } = run([[0, { state: 'pending', state_timeline: timeline }]], 5000)
    expect(shown).toEqual([['pending', 0]])
    expect(d.cursor).toBe(40)
  })

  it('holds a fast claim for 2.5 s, then setting up until every row has shown each state for 700 ms, then ready', () => {
    const pending: EnrollmentView = { state: 'pending', steps: steps('pending'), state_timeline: [{ seq: 1, state: 'pending' }] }
    const timeline = [
      { seq: 1, state: 'pending' },
      { seq: 2, state: 'claimed' },
      { seq: 3, state: 'provisioning' },
      { seq: 4, state: 'enrolled' },
    ]
    const answers: [number, EnrollmentView][] = [
      [0, pending],
      [1200, { state: 'claimed', steps: steps('pending'), state_timeline: timeline.slice(0, 2) }],
      [1500, { state: 'provisioning', steps: steps('running'), state_timeline: timeline.slice(0, 3) }],
      [2000, { state: 'enrolled', steps: steps('done'), state_timeline: timeline }],
    ]
    const { shown } = run(answers, 12_000)
    expect(shown.map(([s]) => s)).toEqual(['pending', 'claimed', 'provisioning', 'enrolled'])
    const at = Object.fromEntries(shown.map(([s, t]) => [s, t]))
    expect(at.provisioning - at.claimed).toBeGreaterThanOrEqual(2500)
    // Each row went pending -> running -> done at 700 ms apart after the claim's answer.
    expect(at.enrolled - at.provisioning).toBeGreaterThanOrEqual(1000)
    expect(at.enrolled).toBeGreaterThanOrEqual(1200 + 2 * 700)
  })

  it('keeps setting up until the last row change has stood for 700 ms', () => {
    const { shown } = run(
      [
        [0, { state: 'provisioning', steps: steps('running') }],
        [100, { state: 'enrolled', steps: steps('done') }],
      ],
      5000,
    )
    // Rows turn done at 700 ms; their 700 ms end at 1400, after the state's own 1000 ms.
    expect(shown).toEqual([
      ['provisioning', 0],
      ['enrolled', 1400],
    ])
  })

  it('draws enrolled as setting up while a row still runs, and holds and reports that', () => {
    const d = new EnrollDisplay()
    d.answer(1, { state: 'enrolled', steps: steps('done', { marker: 'running' }) }, 0)
    expect(d.screenState()).toBe('provisioning')
    d.painted(d.screenState(), 0)
    for (let now = 0; now <= 3000; now += 100) d.tick(now)
    expect(d.heldState).toBe('provisioning')
    expect(enrollQuery(d, { innerWidth: 0, innerHeight: 0 })).toBe('panel=1&shown=provisioning&held=provisioning')
    d.answer(2, { state: 'enrolled', steps: steps('done') }, 3000)
    expect(d.screenState()).toBe('provisioning')
    d.tick(3100)
    expect(d.screenState()).toBe('enrolled')
  })

  it.each([
    [['claimed', 'provisioning', 'claimed', 'provisioning'], ['claimed', 'provisioning']],
    [['claimed', 'claimed', 'provisioning'], ['claimed', 'provisioning']],
    [['', 'expired'], ['expired']],
  ])('queues %j as %j', (states, queued) => {
    const d = new EnrollDisplay()
    d.answer(1, { state: 'pending' }, 0)
    for (const s of states) d.offer(s)
    expect(d.queue).toEqual(queued)
  })

  it('keeps only the newest six of a flapping link', () => {
    const d = new EnrollDisplay()
    d.answer(1, { state: 'pending' }, 0)
    for (let i = 0; i < 30; i++) d.offer(i % 2 ? 'waiting_network' : `requesting${i}`)
    expect(d.queue).toHaveLength(6)
    expect(d.queue[5]).toBe('waiting_network')
    expect(d.queue[4]).toBe('requesting28')
  })

  it('drops an answer older than the newest handled', () => {
    const d = new EnrollDisplay()
    d.answer(1, { state: 'pending', code: 'K7Q2' }, 0)
    d.answer(3, { state: 'enrolled', steps: steps('done') }, 100)
    d.answer(2, { state: 'pending', code: 'K7Q2' }, 150)
    expect(d.view?.state).toBe('enrolled')
    expect(d.queue).toEqual(['enrolled'])
  })

  it('reloads once for a new agent version and never for a missing one', () => {
    const d = new EnrollDisplay()
    expect(d.answer(1, { state: 'pending', agent_version: '1.4.0' }, 0)).toBe(false)
    expect(d.answer(2, { state: 'pending' }, 0)).toBe(false)
    expect(d.answer(3, { state: 'pending', agent_version: '1.5.0' }, 0)).toBe(true)
    expect(d.answer(4, { state: 'pending', agent_version: '1.6.0' }, 0)).toBe(false)
  })

  it('polls faster while the agent is claimed or provisioning, or states wait', () => {
    const d = new EnrollDisplay()
    d.answer(1, { state: 'pending' }, 0)
    expect(d.pollInterval()).toBe(1000)
    d.answer(2, { state: 'claimed' }, 0)
    expect(d.pollInterval()).toBe(500)
    const idle = new EnrollDisplay()
    idle.answer(1, { state: 'pending' }, 0)
    idle.offer('expired')
    expect(idle.pollInterval()).toBe(500)
  })

  it('builds the geometry part of the query only with a real viewport', () => {
    const d = new EnrollDisplay()
    expect(enrollQuery(d, { innerWidth: 1023.6, innerHeight: 767.2, devicePixelRatio: 1.5, screenWidth: 1535.4, screenHeight: 1151 })).toBe(
      'panel=1&vw=1024&vh=767&dpr=1.5&screen=1535x1151',
    )
    expect(enrollQuery(d, { innerWidth: 0, innerHeight: 600 })).toBe('panel=1')
  })
})
