// Every maintenance page before the agent's first answer and after a first
// read that failed: a loading state, then only the error, and never a value
// made up from no answer ("No", "Down", "0 ms", "Up to date", an empty list).
import { beforeEach, describe, expect, it } from 'vitest'
import { byTestId, fakeAgent, mountAt, text, until, type AgentAnswer } from '@/testing/pages'

interface Case {
  path: string
  // Shown while the first read runs; gone once it failed.
  loading: string[]
  // Shown once the first read failed.
  failed: string[]
  // Never shown without an answer: sections by test id, and texts.
  sections: string[]
  texts: string[]
}

const CASES: Case[] = [
  {
    path: '/enrollment',
    loading: ['enrollment-loading'],
    failed: ['enrollment-unreachable'],
    sections: ['enrollment-identity', 'enrollment-state', 'enrollment-claim', 'enrollment-steps'],
    texts: ['Claimed', 'Enrolled', 'Unreachable', 'Waiting'],
  },
  {
    path: '/about',
    loading: ['about-loading'],
    failed: ['about-unreachable'],
    sections: ['about-identity', 'about-uptime', 'about-versions', 'about-hardware'],
    texts: ['Hostname', 'Maintenance UI'],
  },
  {
    path: '/services',
    loading: ['services-loading'],
    failed: ['services-unreachable'],
    sections: ['services-table', 'restart-pos'],
    texts: ['No watched services', 'Unknown'],
  },
  {
    path: '/updates',
    loading: ['update-loading'],
    failed: ['update-alert'],
    sections: ['update-identity', 'update-pending', 'update-gates', 'update-last-apply'],
    texts: ['Up to date', 'Nothing applied yet', 'All gates open'],
  },
  {
    path: '/touch',
    loading: ['touch-loading'],
    failed: ['touch-alert'],
    sections: ['touch-device', 'touch-record'],
    texts: ['Never calibrated', 'Absolute pointer', 'Direct'],
  },
  {
    path: '/backup',
    loading: ['backup-loading'],
    failed: ['backup-unreachable'],
    sections: ['backup-list'],
    texts: ['No backups on this terminal'],
  },
  {
    path: '/diagnostics',
    loading: ['journal-loading', 'bundles-loading'],
    failed: ['journal-alert', 'bundle-alert'],
    sections: ['bundle-list'],
    texts: ['No entries', 'No bundles on this terminal'],
  },
  {
    path: '/status',
    loading: ['status-loading'],
    failed: ['status-unreachable'],
    sections: ['tile-cpu', 'status-system', 'status-network', 'status-versions'],
    texts: ['0 ms', 'Pending updates', 'Down'],
  },
  {
    path: '/network',
    loading: ['network-loading'],
    failed: ['network-unreachable'],
    sections: ['network-link', 'network-reach', 'network-interfaces'],
    texts: ['Down', 'No interfaces'],
  },
  {
    path: '/printers',
    loading: ['printers-loading'],
    failed: ['printers-unreachable'],
    sections: ['printers-table'],
    texts: ['No print queues', 'could not be read'],
  },
]

function expectNoMadeUpValues(c: Case) {
  for (const id of c.sections) expect(byTestId(id), id).toBeNull()
  // The menu names pages, never their values; only the page's own card counts.
  const page = document.querySelector('main')?.textContent ?? text()
  for (const t of c.texts) expect(page, t).not.toContain(t)
}

beforeEach(() => {
  localStorage.clear()
  localStorage.setItem('JWT', 'tok-1')
})

describe('pages before their first answer', { timeout: 60_000 }, () => {
  it.each(CASES.map((c) => [c.path, c] as const))('%s reads, and states nothing yet', async (_path, c) => {
    fakeAgent(() => new Promise<AgentAnswer>(() => {}))
    await mountAt(c.path)
    for (const id of c.loading) expect(byTestId(id), id).not.toBeNull()
    for (const id of c.failed) expect(byTestId(id), id).toBeNull()
    expectNoMadeUpValues(c)
  })

  it.each(CASES.map((c) => [c.path, c] as const))('%s says the agent did not answer, and nothing else', async (_path, c) => {
    fakeAgent(() => 'down')
    await mountAt(c.path)
    await until(() => {
      for (const id of c.failed) expect(byTestId(id), id).not.toBeNull()
    })
    for (const id of c.loading) expect(byTestId(id), id).toBeNull()
    expectNoMadeUpValues(c)
  })
})

// A busy terminal answers its slow reads "still collecting" (503, code 15):
// every page that reads them says so, never that the agent did not answer.
describe('pages whose read is still collecting', { timeout: 60_000 }, () => {
  const COLLECTING = { status: 503, body: { error: { code: 15, message: 'still collecting: the terminal is busy' } } }
  it.each([
    ['/status', 'status-collecting', 'status-unreachable'],
    ['/services', 'services-collecting', 'services-unreachable'],
    ['/about', 'about-collecting', 'about-unreachable'],
    ['/network', 'network-collecting', 'network-unreachable'],
  ])('%s says the terminal is still collecting', async (path, collecting, unreachable) => {
    fakeAgent((r) => (r.path.startsWith('/status') || r.path.startsWith('/network') ? COLLECTING : 'down'))
    await mountAt(path)
    await until(() => expect(byTestId(collecting), collecting).not.toBeNull())
    expect(byTestId(unreachable), unreachable).toBeNull()
  })
})
