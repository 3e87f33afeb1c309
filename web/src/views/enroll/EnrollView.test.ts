import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import router from '@/router'
import { advance, byTestId, fakeAgent, fakeWholeClock, mountAt, settle, text, until } from '@/testing/pages'
import type { EnrollmentView } from '@/types/agent'

// Mounts and waits for the page itself: its lazy chunk may take a while on a busy machine.
async function open(path: string) {
  await mountAt(path)
  await until(() => expect(byTestId('enroll-page')).not.toBeNull(), 60_000)
  await settle()
}

beforeEach(() => {
  localStorage.clear()
})
afterEach(() => vi.useRealTimers())

describe('enrollment kiosk', { timeout: 120_000 }, () => {
  it('polls with panel=1 and reports the painted pending screen with its join code and QR code', async () => {
    const sent = fakeAgent(() => ({
      status: 200,
      body: {
        state: 'pending',
        code: 'K7Q2-9XMF',
        claim_url: 'https://portal.kestova.example/claim?code=K7Q2-9XMF',
        hostname: 'pos-0042',
        serial: 'SN 0042',
        link_up: true,
        backend_reachable: true,
        agent_version: '1.5.0',
      } satisfies EnrollmentView,
    }))
    await open('/enroll')
    expect(sent[0].path.startsWith('/enrollment?panel=1')).toBe(true)
    expect(byTestId('enroll-code-text')?.textContent).toBe('K7Q2-9XMF')
    expect(byTestId('claim-qr')).not.toBeNull()
    expect(text()).not.toContain('https://portal.kestova.example')
    expect(byTestId('enroll-network')?.textContent).toBe('Network and server OK')
    await until(() => expect(sent.some((r) => r.path.includes('shown=pending'))).toBe(true))
  })

  it('polls every second, twice a second while provisioning, and stops when left', async () => {
    // Its frames, acknowledgements and display ticks too: each poll comes at a known time.
    fakeWholeClock()
    let state = 'pending'
    const sent = fakeAgent(() => ({ status: 200, body: { state, code: 'K7Q2-9XMF', link_up: true } }))
    await open('/enroll')
    const polls = () => sent.filter((r) => r.path.startsWith('/enrollment?panel=1')).map((r) => r.path.split('&vw=')[0])
    // The screen's own polls: painted, then held after its 1 s minimum.
    await advance(sent, 1100, 50)
    expect(polls()).toEqual([
      '/enrollment?panel=1',
      '/enrollment?panel=1&shown=pending',
      '/enrollment?panel=1&shown=pending',
      '/enrollment?panel=1&shown=pending&held=pending',
    ])
    let before = polls().length
    await advance(sent, 3000, 50)
    expect(polls().length - before).toBe(3)

    state = 'provisioning'
    await advance(sent, 2000, 50)
    expect(polls()).toContain('/enrollment?panel=1&shown=provisioning&held=provisioning')
    before = polls().length
    await advance(sent, 2000, 50)
    expect(polls().length - before).toBe(4)

    await router.push('/login')
    await settle()
    before = polls().length
    await advance(sent, 5000, 1000)
    expect(polls()).toHaveLength(before)
  })

  it('reads Checking before the first answer and words only known message codes', async () => {
    let release: () => void = () => {}
    fakeAgent(
      () =>
        new Promise((resolve) => {
          release = () => resolve({ status: 200, body: { state: 'failed', message_code: 'bogus: raw agent text', link_up: true } })
        }),
    )
    await open('/enroll')
    expect(byTestId('enroll-network')?.textContent).toBe('Checking…')
    release()
    await settle()
    expect(byTestId('enroll-headline')?.textContent).toBe('Setup failed')
    expect(byTestId('enroll-detail')?.textContent).toBe('Contact Kestova support.')
    expect(text()).not.toContain('raw agent text')
  })

  it('shows a decommissioned terminal without steps and with the server reachable', async () => {
    fakeAgent(() => ({
      status: 200,
      body: { state: 'decommissioned', link_up: true, backend_reachable: true, steps: [{ name: 'pos', state: 'done' }] },
    }))
    await open('/enroll')
    expect(byTestId('enroll-steps')).toBeNull()
    expect(byTestId('enroll-network')?.textContent).toBe('Server reachable')
  })

  it('uses the smaller type for a long join code', async () => {
    fakeAgent(() => ({ status: 200, body: { state: 'pending', code: 'ABCDE-FGHIJ' } }))
    await open('/enroll')
    expect(byTestId('enroll-code-text')?.className).toContain('5vw')
  })
})
