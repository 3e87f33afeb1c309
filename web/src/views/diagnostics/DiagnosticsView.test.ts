import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { advance, byTestId, fakeAgent, mountAt, settle, takenIn, text, until } from '@/testing/pages'

// Mounts and waits for the page itself: its lazy chunk may take a while on a busy machine.
async function open(path: string) {
  await mountAt(path)
  await until(() => expect(byTestId('journal-refresh')).not.toBeNull(), 60_000)
  await settle()
}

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

beforeEach(() => {
  localStorage.clear()
  localStorage.setItem('JWT', 'tok-1')
})
afterEach(() => vi.useRealTimers())

describe('diagnostics page', { timeout: 120_000 }, () => {
  it('reads the agent journal first, sends an empty unit for the whole boot, and follows every 5 s until stopped', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const sent = fakeAgent((r) =>
      r.path.startsWith('/diagnostics/journal')
        ? { status: 200, body: { lines: ['one', 'two'] } }
        : { status: 200, body: { items: [] } },
    )
    await open('/diagnostics')
    const journal = () => sent.filter((r) => r.path.startsWith('/diagnostics/journal'))
    expect(journal()[0].path).toBe('/diagnostics/journal?unit=kestova-pos-agent&since_s=3600&max_lines=500')
    expect(byTestId('journal-pane')?.textContent).toBe('one\ntwo')

    await choose(byTestId('journal-unit')!, 'Whole boot')
    await until(() => expect(journal()).toHaveLength(2))
    expect(journal()[1].path).toBe('/diagnostics/journal?unit=&since_s=3600&max_lines=500')

    await takenIn(sent)
    ;(byTestId('journal-follow') as HTMLButtonElement).click()
    await settle()
    await advance(sent, 10_000, 1000)
    expect(journal()).toHaveLength(4)
    ;(byTestId('journal-follow') as HTMLButtonElement).click()
    await settle()
    await advance(sent, 20_000, 5000)
    expect(journal()).toHaveLength(4)
  })

  it('states bundles, links downloads with download=1, and names a failed list read as such', async () => {
    let list = { status: 200, body: { items: [
      { id: 'b-1', created_at: '2026-12-16T08:00:00Z', bytes: 2048, uploaded: false, local: true },
      { id: 'b-2', created_at: '0001-01-01T00:00:00Z', bytes: 10, uploaded: false, local: false },
      { id: 'b-3', created_at: '2026-12-15T08:00:00Z', bytes: 10, uploaded: true },
    ] } } as { status: number; body: unknown }
    fakeAgent((r) => (r.path.startsWith('/diagnostics/journal') ? { status: 200, body: { lines: [] } } : list))
    await open('/diagnostics')
    expect(byTestId('bundle-b-1')?.textContent).toContain('On this terminal')
    expect(byTestId('bundle-b-1')?.textContent).toContain('2.0 KiB')
    expect(byTestId('bundle-b-2')?.textContent).toContain('Upload pending')
    expect(byTestId('bundle-b-2')?.textContent).toContain('—')
    expect(byTestId('bundle-b-3')?.textContent).toContain('Uploaded')
    expect(byTestId('bundle-download-b-1')?.getAttribute('href')).toBe('/api/kestova-pos-agent/v1/diagnostics/bundle/b-1?download=1')
    expect(byTestId('journal-pane')?.textContent).toBe('No entries')

    list = { status: 500, body: { error: { code: 1, message: 'internal error' } } }
    ;(byTestId('bundles-refresh') as HTMLButtonElement).click()
    await until(() => expect(byTestId('bundle-alert')?.textContent).toBe('Could not read the bundle list'))
    expect(byTestId('bundle-b-1')).not.toBeNull()
  })

  it('collects with the chosen period and re-reads the list even after a failure', async () => {
    let answer = { status: 202, body: { id: 'b-9' } } as { status: number; body: unknown }
    const sent = fakeAgent((r) => {
      if (r.method === 'POST') return answer
      if (r.path.startsWith('/diagnostics/journal')) return { status: 200, body: { lines: [] } }
      return { status: 200, body: { items: [] } }
    })
    await open('/diagnostics')
    ;(byTestId('bundle-collect') as HTMLButtonElement).click()
    await until(() => expect(text()).toContain('Bundle collection started'))
    expect(sent.find((r) => r.method === 'POST')).toMatchObject({ path: '/diagnostics/bundle', body: { since_s: 86400 } })

    answer = { status: 409, body: { error: { code: 13, message: 'a bundle is already being collected' } } }
    const before = sent.filter((r) => r.path === '/diagnostics/bundles').length
    ;(byTestId('bundle-collect') as HTMLButtonElement).click()
    await until(() => expect(text()).toContain('a bundle is already being collected'))
    await until(() => expect(sent.filter((r) => r.path === '/diagnostics/bundles').length).toBe(before + 1))
  })
})
