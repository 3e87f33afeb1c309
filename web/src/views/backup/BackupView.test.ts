import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { advance, byTestId, fakeAgent, mountAt, settle, takenIn, text, until, type AgentAnswer } from '@/testing/pages'
import type { BackupResult } from '@/types/agent'

// Mounts and waits for the page itself: its lazy chunk may take a while on a busy machine.
async function open(path: string) {
  await mountAt(path)
  await until(() => expect(byTestId('backup-refresh')).not.toBeNull(), 60_000)
  await settle()
}

beforeEach(() => {
  localStorage.clear()
  localStorage.setItem('JWT', 'tok-1')
})
afterEach(() => vi.useRealTimers())

const sendButton = (id: string) => byTestId(`backup-send-${id}`) as HTMLButtonElement | null

describe('backup page', { timeout: 120_000 }, () => {
  it('shows the agent 409 sentence when a backup is refused', async () => {
    fakeAgent((r) =>
      r.method === 'POST'
        ? { status: 409, body: { error: { code: 13, message: 'a backup is already running' } } }
        : { status: 200, body: { items: [] } },
    )
    await open('/backup')
    expect(text()).toContain('No backups on this terminal')
    ;(byTestId('backup-create') as HTMLButtonElement).click()
    await until(() => expect(text()).toContain('a backup is already running'))
  })

  it('polls every 3 s while a send runs and stops when the archive is on the server', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    let row: BackupResult = { id: 'pos-1', snapshot_at: '2026-12-16T08:00:00Z', bytes: 4096 }
    const sent = fakeAgent((r): AgentAnswer => {
      if (r.method === 'POST') {
        row = { ...row, send_state: 'sending' }
        return { status: 202, body: {} }
      }
      return { status: 200, body: { items: [row] } }
    })
    await open('/backup')
    await takenIn(sent)
    const lists = () => sent.filter((r) => r.method === 'GET').length
    await advance(sent, 9000, 1000)
    expect(lists()).toBe(1)

    sendButton('pos-1')!.click()
    await until(() => expect(byTestId('backup-pos-1')?.textContent).toContain('Sending …'))
    expect(sent.find((r) => r.method === 'POST')).toMatchObject({ path: '/backup/pos-1/send', body: {} })
    expect(sendButton('pos-1')!.disabled).toBe(true)
    await takenIn(sent)
    await advance(sent, 6000, 1000)
    expect(lists()).toBe(4)

    row = { ...row, send_state: '', uploaded: true, sent_at: '2026-12-16T09:00:00Z' }
    await advance(sent, 3000, 1000)
    expect(byTestId('backup-pos-1')?.textContent).toContain('On the server')
    expect(byTestId('backup-note-pos-1')?.textContent).toContain('Sent to the server on 16.12.2026')
    expect(sendButton('pos-1')).toBeNull()
    const settled = lists()
    await advance(sent, 15_000, 1000)
    expect(lists()).toBe(settled)
  })

  it.each([
    [202, 'Sending the backup to the server', 'Could not send the backup'],
    [409, 'the backup is already on the server', 'Sending the backup to the server'],
  ])('a send answered %i says "%s"', async (status, want, never) => {
    fakeAgent((r) =>
      r.method === 'POST'
        ? { status, body: status === 409 ? { error: { code: 13, message: 'the backup is already on the server' } } : {} }
        : { status: 200, body: { items: [{ id: 'pos-3', snapshot_at: '2026-12-16T08:00:00Z', bytes: 4096 }] } },
    )
    await open('/backup')
    sendButton('pos-3')!.click()
    await until(() => expect(text()).toContain(want))
    expect(text()).not.toContain(never)
  })

  it('offers Send again with the agent message after a failed send', async () => {
    fakeAgent(() => ({
      status: 200,
      body: { items: [{ id: 'pos-2', send_state: 'failed', send_message: 'the server refused the upload address' }] },
    }))
    await open('/backup')
    expect(sendButton('pos-2')?.textContent).toContain('Send again')
    expect(byTestId('backup-note-pos-2')?.textContent).toContain('the server refused the upload address')
    expect(byTestId('backup-download-pos-2')?.getAttribute('href')).toBe('/api/kestova-pos-agent/v1/backup/pos-2')
  })

  it('disables the actions while the agent does not answer', async () => {
    fakeAgent(() => 'down')
    await open('/backup')
    expect(byTestId('backup-unreachable')).not.toBeNull()
    expect((byTestId('backup-create') as HTMLButtonElement).disabled).toBe(true)
  })
})
