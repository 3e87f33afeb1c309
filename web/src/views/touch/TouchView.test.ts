import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { advance, byTestId, dialogButton, fakeAgent, mountAt, settle, takenIn, text, until, type AgentAnswer } from '@/testing/pages'
import type { CalibrationView } from '@/types/agent'

// Mounts and waits for the page itself: its lazy chunk may take a while on a busy machine.
async function open(path: string) {
  await mountAt(path)
  await until(() => expect(byTestId('touch-refresh')).not.toBeNull(), 60_000)
  await settle()
}

const IDLE: CalibrationView = {
  state: 'idle',
  available: true,
  device: { name: 'eGalax', vid_pid: '0eef:0001', path: '/dev/input/event5', multitouch: true, direct: true },
  last: {
    passed: true,
    verified: true,
    matrix: [1, 0, 0, 0, 1, 0],
    calibrated_at: '2026-12-16T08:00:00Z',
    targets: 9,
    max_error: 0.0123,
    rms_error: 0.005,
    mode: 'calibrate',
    rule_path: '/etc/udev/rules.d/99-kestova-touch.rules',
  },
}

const button = (id: string) => byTestId(id) as HTMLButtonElement

beforeEach(() => {
  localStorage.clear()
  localStorage.setItem('JWT', 'tok-1')
})
afterEach(() => vi.useRealTimers())

describe('touch page', { timeout: 120_000 }, () => {
  it('shows the device and the stored record, with its matrix to six decimals', async () => {
    fakeAgent(() => ({ status: 200, body: IDLE }))
    await open('/touch')
    expect(byTestId('touch-device')?.textContent).toContain('0eef:0001')
    expect(byTestId('touch-device')?.textContent).toContain('Multitouch')
    expect(byTestId('touch-record')?.textContent).toContain('1.23 %')
    expect(byTestId('touch-matrix')?.textContent).toContain('1.000000  0.000000  0.000000')
    const headings = [...byTestId('touch-record')!.querySelectorAll('h1, h2, h3, h4')].map((h) => h.textContent?.trim())
    expect(headings.filter((h) => h === 'Stored calibration')).toHaveLength(1)
    expect(button('touch-verify').disabled).toBe(false)
    expect(button('touch-reset').disabled).toBe(false)
  })

  it.each([
    ['no panel', { status: 200, body: { state: 'idle', available: false } }, 'No touch panel on this terminal'],
    ['not implemented', { status: 501, body: { error: { code: 9, message: 'not implemented' } } }, 'Calibration is not available on this terminal'],
  ])('%s disables every action', async (_name, answer, alert) => {
    fakeAgent(() => answer as AgentAnswer)
    await open('/touch')
    expect(text()).toContain(alert)
    expect(button('touch-calibrate').disabled).toBe(true)
    expect(button('touch-verify').disabled).toBe(true)
    expect(button('touch-reset').disabled).toBe(true)
  })

  // Without a panel the agent describes none: no pointer kind or directness made up from it.
  it.each([
    ['no device', { state: 'idle', available: true }],
    ['no panel', { state: 'idle', available: false, device: { name: '', multitouch: false, direct: false } }],
  ])('names no device kind with %s', async (_name, body) => {
    fakeAgent(() => ({ status: 200, body }))
    await open('/touch')
    await until(() => expect(byTestId('touch-device')).not.toBeNull())
    for (const word of ['Absolute pointer', 'Multitouch', 'Indirect', 'Direct'])
      expect(byTestId('touch-device')!.textContent, word).not.toContain(word)
  })

  it('keeps verify and reset off without a six-value matrix or a record', async () => {
    fakeAgent(() => ({ status: 200, body: { state: 'idle', available: true, last: { calibrated_at: '0001-01-01T00:00:00Z', matrix: [1, 2] } } }))
    await open('/touch')
    expect(button('touch-calibrate').disabled).toBe(false)
    expect(button('touch-verify').disabled).toBe(true)
    expect(button('touch-reset').disabled).toBe(true)
    expect(text()).toContain('Never calibrated')
  })

  it('takes a start that never returns as the blackout: no error, polling every second until the run settles', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    let agentUp = true
    let state = IDLE
    const sent = fakeAgent((r): AgentAnswer => {
      if (r.method === 'POST') {
        agentUp = false
        return 'down'
      }
      return agentUp ? { status: 200, body: state } : 'down'
    })
    await open('/touch')
    button('touch-calibrate').click()
    await until(() => expect(byTestId('confirm-text')?.textContent).toContain('The till screen goes dark for up to 90 seconds.'))
    dialogButton('Start').click()
    await until(() => expect(byTestId('touch-alert')?.textContent).toContain('The till screen is being calibrated'))
    await takenIn(sent)
    expect(text()).not.toContain('Could not start the calibration')
    const polls = () => sent.filter((r) => r.method === 'GET').length
    const before = polls()
    await advance(sent, 5000, 1000)
    expect(polls() - before).toBe(5)

    agentUp = true
    state = { ...IDLE, state: 'passed' }
    await advance(sent, 1000, 1000)
    const settled = polls()
    await advance(sent, 14_000, 1000)
    expect(polls()).toBe(settled)
    await advance(sent, 1000, 1000)
    expect(polls()).toBe(settled + 1)
  })

  it('shows a live run with its progress and the agent sentence of a refused start', async () => {
    let answer: AgentAnswer = {
      status: 200,
      body: { ...IDLE, state: 'capturing', captured: 3, targets: Array.from({ length: 9 }, (_, i) => ({ index: i, x: 0.5, y: 0.5 })) },
    }
    fakeAgent((r) => (r.method === 'POST' ? { status: 409, body: { error: { code: 13, message: 'a calibration is already running' } } } : answer))
    await open('/touch')
    expect(byTestId('touch-live')?.textContent).toContain('3 of 9 captured')
    expect(byTestId('touch-live')?.textContent).toContain('Capturing')
    expect(button('touch-calibrate').disabled).toBe(true)
    answer = { status: 200, body: IDLE }
    button('touch-refresh').click()
    await until(() => expect(byTestId('touch-live')).toBeNull())
    button('touch-calibrate').click()
    await until(() => expect(byTestId('confirm-text')).not.toBeNull())
    dialogButton('Start').click()
    await until(() => expect(text()).toContain('a calibration is already running'))
  })
})
