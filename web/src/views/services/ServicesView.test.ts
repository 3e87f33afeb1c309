import { beforeEach, describe, expect, it } from 'vitest'
import { byTestId, dialogButton, fakeAgent, mountAt, settle, text, until, UUID, type AgentAnswer } from '@/testing/pages'
import type { Telemetry } from '@/types/agent'

const row = (name: string) => byTestId(`restart-${name}`)!.closest('tr')!
const restartButton = (name: string) => byTestId(`restart-${name}`) as HTMLButtonElement

function telemetry(services: Telemetry['services']): AgentAnswer {
  return { status: 200, body: { services } }
}

beforeEach(() => {
  localStorage.clear()
  localStorage.setItem('JWT', 'tok-1')
})

describe('services page', () => {
  it('lists every watched unit, the unreported ones as not read, and an outside unit without a restart', async () => {
    fakeAgent(() =>
      telemetry([
        { name: 'pos', state: 'active', healthy: true, n_restarts: 2, active_since: '2026-12-15T08:00:00Z' },
        { name: 'cups', state: 'failed', healthy: false, n_restarts: 0, active_since: '0001-01-01T00:00:00Z' },
        { name: 'teleport', state: 'inactive', healthy: true, n_restarts: 0, active_since: '' },
        { name: 'rustdesk', state: 'active', healthy: false, n_restarts: 0, active_since: '' },
        { name: 'mystery', state: 'activating', healthy: false, n_restarts: 0, active_since: '' },
      ]),
    )
    await mountAt('/services')
    const names = [...document.querySelectorAll('[data-testid^="restart-"]')].map((b) =>
      b.getAttribute('data-testid')!.slice('restart-'.length),
    )
    expect(names).toEqual(['pos', 'cups', 'teleport', 'rustdesk', 'mystery', 'ssh', 'gnome-session', 'pos-frontend'])
    expect(row('pos').textContent).toContain('Point of sale')
    expect(row('pos').textContent).toContain('Active')
    expect(row('pos').querySelector('.text-warning')?.textContent).toBe('2')
    expect(row('cups').textContent).toContain('Failed')
    expect(row('cups').textContent).toContain('—')
    expect(row('teleport').textContent).toContain('Not installed')
    expect(row('rustdesk').textContent).toContain('Active')
    expect(row('ssh').textContent).toContain('Could not be read')
    expect(row('ssh').textContent).not.toContain('Not installed')
    // Restarts: what the agent counted, and no count for a unit it did not report.
    const restarts = (name: string) => row(name).querySelectorAll('td')[2]!.textContent!.trim()
    expect(restarts('cups')).toBe('0')
    expect(restarts('ssh')).toBe('—')
    expect(row('gnome-session').textContent).toContain('Desktop session')
    expect(row('mystery').textContent).toContain('activating')
    expect(restartButton('mystery').disabled).toBe(true)
    expect(restartButton('ssh').disabled).toBe(false)
  })

  it('restarts a unit after confirmation, disabling every action meanwhile, and reads again', async () => {
    let release: (a: AgentAnswer) => void = () => {}
    const sent = fakeAgent((r) =>
      r.method === 'POST' ? new Promise<AgentAnswer>((resolve) => (release = resolve)) : telemetry([]),
    )
    await mountAt('/services')
    restartButton('pos-frontend').click()
    await until(() => expect(byTestId('confirm-text')?.textContent).toBe('Restart "Point-of-sale screen"?'))
    dialogButton('Restart').click()
    await settle()
    expect(restartButton('pos').disabled).toBe(true)
    expect((byTestId('power-reboot') as HTMLButtonElement).disabled).toBe(true)
    expect((byTestId('power-shutdown') as HTMLButtonElement).disabled).toBe(true)
    release({ status: 202 })
    await until(() => expect(text()).toContain('Restart of "Point-of-sale screen" requested'))
    const post = sent.find((r) => r.method === 'POST')!
    expect(post.path).toBe('/services/pos-frontend/restart')
    expect(post.headers['x-request-id']).toMatch(UUID)
    expect(sent.filter((r) => r.path === '/status')).toHaveLength(2)
    expect(restartButton('pos').disabled).toBe(false)
  })

  it('shows the refusal of a restart', async () => {
    fakeAgent((r) =>
      r.method === 'POST' ? { status: 501, body: { error: { code: 9, message: 'not implemented' } } } : telemetry([]),
    )
    await mountAt('/services')
    restartButton('cups').click()
    await settle()
    dialogButton('Restart').click()
    await until(() => expect(text()).toContain('Not available on this terminal'))
  })

  it.each([
    ['reboot', 'Reboot terminal', 'Reboot the terminal?', 'Reboot requested'],
    ['shutdown', 'Shut terminal down', 'Shut the terminal down?', 'Shutdown requested'],
  ])('asks before the %s and reads nothing afterwards', async (kind, label, question, done) => {
    const sent = fakeAgent((r) => (r.method === 'POST' ? { status: 202 } : telemetry([])))
    await mountAt('/services')
    ;(byTestId(`power-${kind}`) as HTMLButtonElement).click()
    await until(() => expect(byTestId('confirm-text')?.textContent).toContain(question))
    dialogButton(label).click()
    await until(() => expect(text()).toContain(done))
    expect(sent.map((r) => `${r.method} ${r.path}`)).toEqual(['GET /status', `POST /power/${kind}`])
  })

  it('marks the agent unreachable, lists no unit it was never told of, and keeps the last rows', async () => {
    let answer: AgentAnswer = 'down'
    fakeAgent(() => answer)
    await mountAt('/services')
    expect(byTestId('services-unreachable')?.textContent).toContain('Agent not responding')
    expect(document.querySelectorAll('[data-testid^="restart-"]')).toHaveLength(0)
    expect(text()).not.toContain('No watched services')

    answer = { status: 200, body: { services: [{ name: 'pos', state: 'active', healthy: true, n_restarts: 2 }] } }
    ;(byTestId('services-refresh') as HTMLButtonElement).click()
    await until(() => expect(document.querySelectorAll('[data-testid^="restart-"]')).toHaveLength(7))
    answer = 'down'
    ;(byTestId('services-refresh') as HTMLButtonElement).click()
    await until(() => expect(byTestId('services-unreachable')).not.toBeNull())
    expect(document.querySelectorAll('[data-testid^="restart-"]')).toHaveLength(7)
    expect(byTestId('services-table')?.textContent).toContain('2')
  })
})
