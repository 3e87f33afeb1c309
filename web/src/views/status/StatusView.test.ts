import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { advance, byTestId, fakeAgent, mountAt, settle, takenIn, text, until, type AgentAnswer } from '@/testing/pages'
import type { Telemetry } from '@/types/agent'

const GiB = 1024 ** 3

const TELEMETRY: Telemetry = {
  occurred_at: '2026-12-16T01:00:00Z',
  cpu_percent: 74.6,
  load_1m: 1.5,
  ram_total_bytes: 8 * GiB,
  ram_used_bytes: 2 * GiB,
  disk_total_bytes: 100 * GiB,
  disk_used_bytes: 76 * GiB,
  disk_wear_percent: 3,
  smart_health: 'PASSED',
  temperature_c: 0,
  uptime_s: 90061,
  agent_uptime_s: 59,
  time_drift_ms: 12,
  wifi_signal_dbm: 0,
  link_up: true,
  dns_ok: false,
  agent_version: '1.4.2',
  wave: 'stable',
  boot_id: 'b00t',
  pending_updates: ['a', 'b'],
  versions: { kestova_release: '2026.12', agent: '1.4.2', kernel: '6.1.0-28', last_apply_result: 'ok' },
  ssh_key_fingerprints: ['SHA256:abc'],
}

const tile = (id: string) => byTestId(`tile-${id}`)
const tileValue = (id: string) => tile(id)?.querySelector('[data-testid="tile-value"]')?.textContent?.trim()
const tileHint = (id: string) => tile(id)?.querySelector('[data-testid="tile-hint"]')?.textContent?.trim()
const barColor = (id: string) => tile(id)?.querySelector('[data-testid="tile-bar"]')?.getAttribute('data-color')
// Opens a select and picks the option with this label.
async function choose(trigger: HTMLElement, label: string) {
  const pointer = (type: string) => new PointerEvent(type, { bubbles: true, button: 0, pointerType: 'mouse' })
  trigger.dispatchEvent(pointer('pointerdown'))
  await settle()
  const option = [...document.querySelectorAll<HTMLElement>('[role="option"]')].find((o) => o.textContent?.includes(label))
  if (!option) throw new Error(`no option "${label}"`)
  option.dispatchEvent(pointer('pointerup'))
  option.click()
  await settle()
}
const section = (id: string) => byTestId(id)?.textContent ?? ''

beforeEach(() => {
  localStorage.clear()
  localStorage.setItem('JWT', 'tok-1')
})
afterEach(() => {
  vi.useRealTimers()
})

describe('status page', { timeout: 30_000 }, () => {
  it('shows no data and reads, with no tile or row, before the first answer', async () => {
    fakeAgent(() => new Promise<AgentAnswer>(() => {}))
    await mountAt('/status')
    expect(text()).toContain('No data yet')
    expect(byTestId('status-loading')?.textContent).toContain('Reading from the agent')
    expect(tileValue('cpu')).toBeUndefined()
    expect(tileValue('drift')).toBeUndefined()
    expect(byTestId('status-system')).toBeNull()
    expect(byTestId('status-ssh-keys')).toBeNull()
    expect(byTestId('status-unreachable')).toBeNull()
  })

  it('draws the tiles and sections of a record', async () => {
    fakeAgent(() => ({ status: 200, body: TELEMETRY }))
    await mountAt('/status')
    expect(text()).toMatch(/Updated \d\d\.\d\d\.\d{4} \d\d:\d\d/)
    expect(tileValue('cpu')).toBe('75 %')
    expect(barColor('cpu')).toBe('primary') // 74.6 is below 75 before rounding
    expect(tileHint('cpu')).toBe('Load 1 min: 1.50')
    expect(tileValue('ram')).toBe('2.0 GiB / 8.0 GiB')
    expect(barColor('ram')).toBe('primary')
    expect(tileValue('disk')).toBe('76.0 GiB / 100.0 GiB')
    expect(barColor('disk')).toBe('warning')
    expect(tileHint('disk')).toBe('Wear 3 %, SMART: PASSED')
    expect(tileValue('temperature')).toBe('—')
    expect(tileValue('uptime')).toBe('1d 01:01')
    expect(tileHint('uptime')).toBe('Agent: 00:00:59')
    expect(tileValue('drift')).toBe('12 ms')
    expect(section('status-system')).toContain('Agent1.4.2')
    expect(section('status-system')).toContain('Pending updates2')
    expect(section('status-network')).toContain('LinkUp')
    expect(section('status-network')).toContain('ServerUnreachable')
    expect(section('status-network')).toContain('DNSFailing')
    expect(section('status-network')).toContain('WiFi signal—')
    expect(section('status-versions')).toContain('Kestova release2026.12')
    expect(section('status-versions')).toContain('Metapackage—')
    expect(section('status-versions')).toContain('Last applyok')
    expect(section('status-ssh-keys')).toContain('SHA256:abc')
  })

  it('colours a full disk as an error', async () => {
    fakeAgent(() => ({ status: 200, body: { ...TELEMETRY, disk_used_bytes: 90 * GiB, cpu_percent: 95 } }))
    await mountAt('/status')
    expect(barColor('disk')).toBe('error')
    expect(barColor('cpu')).toBe('error')
  })

  it('keeps the last data under the alert while the agent does not answer', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    let answer: AgentAnswer = { status: 200, body: TELEMETRY }
    const sent = fakeAgent(() => answer)
    await mountAt('/status')
    await takenIn(sent)
    const updated = text().match(/Updated [\d.: ]+/)?.[0]
    answer = 'down'
    await advance(sent, 5000, 1000)
    expect(sent).toHaveLength(2)
    expect(byTestId('status-unreachable')?.textContent).toContain('Agent not responding — showing the last data')
    expect(tileValue('drift')).toBe('12 ms')
    expect(text()).toContain(updated!)
    expect(document.querySelectorAll('[data-slot="toast"], [role="status"] li').length).toBe(0)

    answer = { status: 200, body: TELEMETRY }
    await advance(sent, 5000, 1000)
    expect(byTestId('status-unreachable')).toBeNull()
  })

  it('keeps the answer of a tick when a Refresh begun before it answers later', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    let releaseRefresh: (a: AgentAnswer) => void = () => {}
    const drift = (ms: number): AgentAnswer => ({ status: 200, body: { ...TELEMETRY, time_drift_ms: ms } })
    const sent = fakeAgent(() => {
      if (sent.length === 2) return new Promise<AgentAnswer>((resolve) => (releaseRefresh = resolve))
      return sent.length === 1 ? drift(12) : drift(99)
    })
    await mountAt('/status')
    await takenIn(sent)
    ;(byTestId('status-refresh') as HTMLButtonElement).click()
    await until(() => expect(sent).toHaveLength(2))
    await vi.advanceTimersByTimeAsync(5000)
    await until(() => expect(tileValue('drift')).toBe('99 ms'))
    releaseRefresh(drift(50))
    await takenIn(sent)
    expect(tileValue('drift')).toBe('99 ms')
  })

  it('reads every 5 s, pauses, keeps paused on a new interval and resumes without an immediate read', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const sent = fakeAgent(() => ({ status: 200, body: TELEMETRY }))
    await mountAt('/status')
    await takenIn(sent)
    expect(sent).toHaveLength(1)
    await advance(sent, 5000, 1000)
    expect(sent).toHaveLength(2)

    ;(byTestId('status-follow') as HTMLButtonElement).click()
    await settle()
    expect(byTestId('status-follow')?.textContent).toContain('Resume')
    await advance(sent, 30_000, 5000)
    expect(sent).toHaveLength(2)

    // Choose 60 s while paused.
    await choose(byTestId('status-interval')!, 'Every 60 s')
    expect(byTestId('status-interval')?.textContent).toContain('Every 60 s')
    await advance(sent, 120_000, 10_000)
    expect(sent).toHaveLength(2)

    ;(byTestId('status-follow') as HTMLButtonElement).click()
    await settle()
    expect(sent).toHaveLength(2)
    await advance(sent, 59_000, 10_000)
    expect(sent).toHaveLength(2)
    await advance(sent, 1_000, 1_000)
    expect(sent).toHaveLength(3)
    expect(sent.every((r) => r.method === 'GET' && r.path === '/status')).toBe(true)
  })
})
