import { beforeEach, describe, expect, it } from 'vitest'
import { byTestId, fakeAgent, mountAt, settle, text, until } from '@/testing/pages'
import type { EnrollmentView } from '@/types/agent'

beforeEach(() => {
  localStorage.clear()
})

describe('enrollment kiosk', { timeout: 30_000 }, () => {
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
    await mountAt('/enroll')
    expect(sent[0].path.startsWith('/enrollment?panel=1')).toBe(true)
    expect(byTestId('enroll-code-text')?.textContent).toBe('K7Q2-9XMF')
    expect(byTestId('claim-qr')).not.toBeNull()
    expect(text()).not.toContain('https://portal.kestova.example')
    expect(byTestId('enroll-network')?.textContent).toBe('Network and server OK')
    await until(() => expect(sent.some((r) => r.path.includes('shown=pending'))).toBe(true))
  })

  it('reads Checking before the first answer and words only known message codes', async () => {
    let release: () => void = () => {}
    fakeAgent(
      () =>
        new Promise((resolve) => {
          release = () => resolve({ status: 200, body: { state: 'failed', message_code: 'bogus: raw agent text', link_up: true } })
        }),
    )
    await mountAt('/enroll')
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
    await mountAt('/enroll')
    expect(byTestId('enroll-steps')).toBeNull()
    expect(byTestId('enroll-network')?.textContent).toBe('Server reachable')
  })

  it('uses the smaller type for a long join code', async () => {
    fakeAgent(() => ({ status: 200, body: { state: 'pending', code: 'ABCDE-FGHIJ' } }))
    await mountAt('/enroll')
    expect(byTestId('enroll-code-text')?.className).toContain('5vw')
  })
})
