import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { advance, byTestId, dialogButton, fakeAgent, mountAt, settle, takenIn, text, until, type AgentAnswer } from '@/testing/pages'
import type { IUpdateOverview } from '@/types/agent'

// Mounts and waits for the page itself: its lazy chunk may take a while on a busy machine.
async function open(path: string) {
  await mountAt(path)
  await until(() => expect(byTestId('update-identity')).not.toBeNull(), 60_000)
  await settle()
}

const OVERVIEW: IUpdateOverview = {
  status: {
    pending: [
      { name: 'openssl', current_version: '3.0.1', candidate_version: '3.0.2', origin: 'Debian', security: true, downloaded: true },
      { name: 'kestova-pos-agent', current_version: '', candidate_version: '1.5.0', origin: 'Kestova:stable' },
    ],
    reboot_required: false,
  },
  gates: { blocked: '', apt_lock_free: true, no_transaction: true },
  maintenance_window: '02:00-04:00',
  wave: 'stable',
  agent_version: '1.4.2',
  last_apply_at: '0001-01-01T00:00:00Z',
  last_apply: { exit_code: 100 },
}

const apply = () => byTestId('update-apply') as HTMLButtonElement

beforeEach(() => {
  localStorage.clear()
  localStorage.setItem('JWT', 'tok-1')
})
afterEach(() => vi.useRealTimers())

describe('updates page', { timeout: 120_000 }, () => {
  it('lists pending packages with their badges, the gates and the never-applied state', async () => {
    fakeAgent(() => ({ status: 200, body: OVERVIEW }))
    await open('/updates')
    const table = byTestId('update-pending')!.textContent!
    expect(table).toContain('Security')
    expect(table).toContain('Kestova')
    expect(table).toContain('new')
    expect(byTestId('update-gates')?.textContent).toContain('All gates open.')
    expect(byTestId('update-last-apply')?.textContent).toContain('Nothing applied yet')
    expect(byTestId('update-identity')?.textContent).toContain('02:00-04:00')
    expect(apply().disabled).toBe(false)
  })

  it('shows a refusal as "Not started:" with the agent text, and the blocked gate', async () => {
    fakeAgent((r) =>
      r.method === 'POST'
        ? { status: 409, body: { error: { code: 13, message: 'deferred: dpkg is held by unattended-upgr (pid 812)' } } }
        : { status: 200, body: { ...OVERVIEW, gates: { blocked: 'the package lock is held', apt_lock_free: false, no_transaction: true } } },
    )
    await open('/updates')
    expect(byTestId('update-gates')?.textContent).toContain('Blocked: the package lock is held')
    expect(byTestId('update-gate-lock')?.textContent).toContain('No')
    apply().click()
    await until(() => expect(byTestId('confirm-text')?.textContent).toBe('Apply 2 pending update(s) now?'))
    dialogButton('Apply now').click()
    await until(() => expect(text()).toContain('Not started: deferred: dpkg is held by unattended-upgr (pid 812)'))
  })

  it('polls every second from the confirmation while a transaction runs, then every 5 s', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    let running = false
    let answerApply: (a: AgentAnswer) => void = () => {}
    const sent = fakeAgent((r): AgentAnswer | Promise<AgentAnswer> => {
      if (r.method === 'POST') return new Promise((resolve) => (answerApply = resolve))
      return {
        status: 200,
        body: { ...OVERVIEW, running, transaction: { unit: 'kestova-update-7', source: 'local', packages: ['openssl'] } },
      }
    })
    await open('/updates')
    await takenIn(sent)
    const reads = () => sent.filter((r) => r.method === 'GET').length
    await advance(sent, 5000, 1000)
    expect(reads()).toBe(2)
    expect(byTestId('update-alert')?.textContent).toContain('Last update transaction')

    apply().click()
    await until(() => expect(byTestId('confirm-text')).not.toBeNull())
    dialogButton('Apply now').click()
    // The fast polling is armed before the request goes out.
    await until(() => expect(sent.some((r) => r.method === 'POST')).toBe(true))
    await advance(sent, 2000, 1000)
    expect(reads()).toBe(4)
    running = true
    answerApply({ status: 202, body: {} })
    await until(() => expect(text()).toContain('Update started'))
    await takenIn(sent)
    await advance(sent, 3000, 1000)
    expect(byTestId('update-alert')?.textContent).toContain('An update is running')
    expect(byTestId('update-alert')?.textContent).toContain('Asked for by a technician at this terminal. Packages: openssl. Unit kestova-update-7.')
    expect(apply().disabled).toBe(true)
    const fast = reads()
    running = false
    await advance(sent, 1000, 1000)
    const slow = reads()
    expect(slow).toBe(fast + 1)
    await advance(sent, 4000, 1000)
    expect(reads()).toBe(slow)
    await advance(sent, 1000, 1000)
    expect(reads()).toBe(slow + 1)
  })

  it.each([
    [202, 'Update started', 'Nothing to apply'],
    [200, 'Nothing to apply', 'Update started'],
  ])('an apply answered %i says "%s"', async (status, want, never) => {
    fakeAgent((r) => (r.method === 'POST' ? { status, body: {} } : { status: 200, body: OVERVIEW }))
    await open('/updates')
    apply().click()
    await until(() => expect(byTestId('confirm-text')).not.toBeNull())
    dialogButton('Apply now').click()
    await until(() => expect(text()).toContain(want))
    expect(text()).not.toContain(never)
  })

  it('reboots from the banner and does not read afterwards; nothing pending disables apply', async () => {
    const sent = fakeAgent((r) =>
      r.method === 'POST'
        ? { status: 204 }
        : { status: 200, body: {
              ...OVERVIEW,
              status: { pending: [], reboot_required: true, reboot_scheduled_at: new Date(2026, 11, 17, 3, 0).toISOString() },
              reboot_packages: ['linux-image-amd64'],
            },
          },
    )
    await open('/updates')
    expect(text()).toContain('Up to date')
    expect(apply().disabled).toBe(true)
    // Each sentence on its own line: two of them end without a full stop.
    expect([...document.querySelectorAll('[data-testid="update-reboot-line"]')].map((l) => l.textContent)).toEqual([
      'A reboot happens inside the maintenance window (02:00-04:00).',
      'Asked for by: linux-image-amd64',
      'Scheduled for 17.12.2026 03:00',
    ])
    ;(byTestId('update-reboot') as HTMLButtonElement).click()
    await until(() => expect(byTestId('confirm-text')?.textContent).toBe('Reboot now?'))
    dialogButton('Reboot now').click()
    await until(() => expect(text()).toContain('Reboot requested'))
    const reads = sent.filter((r) => r.method === 'GET').length
    await settle()
    expect(sent.filter((r) => r.method === 'GET').length).toBe(reads)
    expect(sent.find((r) => r.method === 'POST')?.path).toBe('/updates/reboot')
  })
})
