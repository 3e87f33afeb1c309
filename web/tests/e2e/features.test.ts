// @vitest-environment node
// The printers, network, touch, updates, diagnostics and backup pages in
// Debian's Chromium against the built agent, its fake system tools and the
// fake management server: what the pages send reaches the tools, what the
// agent writes downloads through the pages' own links, and independent
// tools (tar, unzip) read it back. Screenshots at the panel's width and at a
// narrow one land in test-results/.
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import type { Browser, BrowserContext, Page } from 'playwright-core'
import { assertServesTree, startAgent, type RunningAgent } from './agent'
import { ARTEFACTS, assertBuiltTree, keepOnLoopback, launchChromium, pauseClock, TREE } from './browser'

// Chromium and the agent on a busy two-core machine: minutes for each test
// and hook; what they wait for has its own bound.
vi.setConfig({ testTimeout: 120_000, hookTimeout: 180_000 })

const API = '/api/kestova-pos-agent/v1'

// One wired interface on a DHCP profile, as nmcli's terse output gives it.
const NMCLI = [
  { args: ['-t', '-f', 'DEVICE,TYPE,STATE,CONNECTION', 'device', 'status'], stdout: 'enp1s0:ethernet:connected:Wired 1\nlo:loopback:connected (externally):lo\n' },
  { args: ['-t', '-f', 'NAME,DEVICE', 'connection', 'show', '--active'], stdout: 'Wired 1:enp1s0\n' },
  {
    prefix: ['-t', '-f', 'ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns', 'connection', 'show', 'id', 'Wired 1'],
    stdout: 'ipv4.method:auto\nipv4.addresses:\nipv4.gateway:\nipv4.dns:\n',
  },
  { prefix: ['-t', '-f', 'IP4.ADDRESS', 'device', 'show'], stdout: 'IP4.ADDRESS[1]:192.168.1.20/24\n' },
]

let browser: Browser
let agent: RunningAgent
let session = ''
let contexts: BrowserContext[] = []
let outside: string[] = []

beforeAll(async () => {
  assertBuiltTree()
  agent = await startAgent({
    rules: { nmcli: NMCLI },
    posData: { 'till.db': 'receipts\n'.repeat(100), 'settings.ini': '[till]\nname=front\n' },
  })
  await assertServesTree(agent.url, TREE)
  browser = await launchChromium()
  session = await agent.signIn()
})

afterAll(async () => {
  await browser?.close()
  await agent?.stop()
})

afterEach(async () => {
  await Promise.all(contexts.map((c) => c.close()))
  contexts = []
  const seen = outside
  outside = []
  expect(seen).toEqual([])
})

async function openPage(width = 1280, height = 800, jwt = session): Promise<Page> {
  const context = await browser.newContext({ viewport: { width, height }, acceptDownloads: true })
  contexts.push(context)
  await keepOnLoopback(context, (url) => outside.push(url))
  await context.addInitScript((jwt) => {
    if (!window.localStorage.getItem('JWT')) window.localStorage.setItem('JWT', jwt)
  }, jwt)
  return context.newPage()
}

function recordCalls(page: Page): string[] {
  const calls: string[] = []
  page.on('request', (req) => {
    const url = new URL(req.url())
    if (url.pathname.startsWith(API)) calls.push(`${req.method()} ${url.pathname.slice(API.length)}`)
  })
  return calls
}

const poll = <T>(fn: () => Promise<T> | T) => expect.poll(fn, { timeout: 30_000 })

async function shots(name: string, path: string) {
  for (const [width, height, suffix] of [
    [1280, 800, ''],
    [800, 1000, '-800'],
  ] as const) {
    const page = await openPage(width, height)
    await page.goto(`${agent.url}${path}`)
    await page.waitForLoadState('networkidle')
    await page.screenshot({ path: `${ARTEFACTS}${name}${suffix}.png`, fullPage: true })
  }
}

const modifies = () => agent.calls().filter((c) => c.tool === 'nmcli' && c.args.includes('modify'))

describe('feature pages against the built agent', { timeout: 180_000 }, () => {
  it('network: a bad address is refused in the dialog and never sent; a static address is applied and brought up', async () => {
    const page = await openPage()
    await page.goto(`${agent.url}/network`)
    await page.getByTestId('network-configure-enp1s0').click()
    await page.getByText('This can cut the connection').waitFor()
    await page.getByText('Static', { exact: true }).click()
    await page.getByTestId('address-address').locator('input').or(page.getByTestId('address-address')).first().fill('192.168.1.50')
    await page.getByTestId('address-submit').click()
    await page.getByText('A prefix is required, e.g. 192.168.1.50/24').waitFor()
    expect(modifies()).toEqual([])

    await page.getByTestId('address-address').locator('input').or(page.getByTestId('address-address')).first().fill('192.168.1.50/24')
    await page.getByTestId('address-gateway').locator('input').or(page.getByTestId('address-gateway')).first().fill('192.168.1.1')
    await page.getByTestId('address-submit').click()
    await page.getByTestId('confirm-text').getByText('rolls the change back after 60 seconds').waitFor()
    await page.screenshot({ path: `${ARTEFACTS}network-rollback-notice.png` })
    await page.getByRole('dialog').getByRole('button', { name: 'Apply' }).last().click()
    await poll(() => modifies().length).toBe(1)
    expect(modifies()[0].args).toEqual([
      'connection', 'modify', 'id', 'Wired 1', 'ipv4.method', 'manual', 'ipv4.addresses', '192.168.1.50/24',
      'ipv4.gateway', '192.168.1.1', 'ipv4.dns', '',
    ])
    await poll(() => agent.calls().some((c) => c.tool === 'nmcli' && c.args.join(' ') === 'connection up id Wired 1')).toBe(true)
    await shots('network', '/network')
  })

  it('touch: a machine without a panel shows it unavailable with every action off', async () => {
    const page = await openPage()
    await page.goto(`${agent.url}/touch`)
    await page.getByText('No touch panel on this terminal').waitFor()
    expect(await page.getByTestId('touch-calibrate').isDisabled()).toBe(true)
    expect(await page.getByTestId('touch-reset').isDisabled()).toBe(true)
    await page.screenshot({ path: `${ARTEFACTS}touch.png`, fullPage: true })
  })

  it('updates: shows the gates from the agent and stops polling when left', async () => {
    const page = await openPage()
    const calls = recordCalls(page)
    // The page's clock stands still: it polls when the test moves it on.
    await pauseClock(page)
    await page.goto(`${agent.url}/updates`)
    await page.getByTestId('update-gates').getByText('apt lock free').waitFor()
    await page.screenshot({ path: `${ARTEFACTS}updates.png`, fullPage: true })
    const reads = () => calls.filter((c) => c === 'GET /updates').length
    // Once a request the page makes now is recorded, so is every earlier one.
    let marked = 0
    const recorded = async () => {
      marked++
      await page.evaluate((api) => fetch(`${api}/marker`).then(() => undefined), API)
      await poll(() => calls.filter((c) => c === 'GET /marker').length).toBe(marked)
    }
    // The clock moves a second at a time, each time once the page's read has
    // ended (refresh is disabled while one runs): a tick during a read is skipped.
    const refresh = page.getByTestId('updates-refresh')
    for (let s = 0; s < 5; s++) {
      await recorded()
      await poll(() => refresh.isEnabled()).toBe(true)
      expect(reads()).toBe(1)
      await page.clock.runFor(1000)
    }
    await recorded()
    await poll(() => refresh.isEnabled()).toBe(true)
    expect(reads()).toBe(2)
    await page.getByRole('link', { name: 'About' }).click()
    await page.waitForURL(`${agent.url}/about`)
    await page.clock.runFor(60_000)
    await recorded()
    expect(reads()).toBe(2)
  })

  it('diagnostics: a bundle collected on the page downloads as a tar.gz that tar lists', async () => {
    const page = await openPage()
    await page.goto(`${agent.url}/diagnostics`)
    await page.getByTestId('bundle-collect').click()
    const link = page.locator('[data-testid^="bundle-download-"]').first()
    await poll(async () => {
      await page.getByTestId('bundles-refresh').click()
      return link.count()
    }).toBeGreaterThan(0)
    const [download] = await Promise.all([page.waitForEvent('download'), link.click()])
    const dir = mkdtempSync(join(tmpdir(), 'kestova-bundle-'))
    try {
      const file = join(dir, 'bundle.tar.gz')
      await download.saveAs(file)
      const listed = execFileSync('tar', ['tzf', file]).toString().trim().split('\n')
      expect(listed.length).toBeGreaterThan(1)
      expect(listed.some((n) => n.includes('device.key') || n.includes('identity.json'))).toBe(false)
    } finally {
      rmSync(dir, { recursive: true, force: true })
    }
    await shots('diagnostics', '/diagnostics')
  })

  it('backup: a backup taken on the page downloads as a zip that unzip tests, with the data files', async () => {
    const page = await openPage()
    await page.goto(`${agent.url}/backup`)
    await page.getByTestId('backup-create').click()
    await page.locator('[data-slot="title"]', { hasText: 'Backup taken (' }).waitFor({ timeout: 60_000 })
    const link = page.locator('[data-testid^="backup-download-"]').first()
    await link.waitFor()
    const [download] = await Promise.all([page.waitForEvent('download'), link.click()])
    const dir = mkdtempSync(join(tmpdir(), 'kestova-backup-'))
    try {
      const file = join(dir, 'backup.zip')
      await download.saveAs(file)
      execFileSync('unzip', ['-tq', file])
      const names = execFileSync('unzip', ['-Z1', file]).toString()
      expect(names).toContain('till.db')
      expect(names).toContain('settings.ini')
    } finally {
      rmSync(dir, { recursive: true, force: true })
    }
    await page.screenshot({ path: `${ARTEFACTS}backup.png`, fullPage: true })
  })

  it('printers: a spooler that does not answer is said so, never "No print queues", on the panel and a small one', async () => {
    agent.setRules('lpstat', [{ exit: 1, stderr: 'lpstat: Scheduler is not running.\n' }])
    agent.setRules('ipptool', [{ exit: 1, stderr: 'ipptool: Unable to connect to "localhost" on port 631 - Connection refused\n' }])
    try {
      const reply = await fetch(`${agent.url}${API}/printers/`, { headers: { Authorization: `Bearer ${session}` } })
      expect(reply.status).toBe(503)
      const body = (await reply.json()) as { error?: { code?: number; message?: string } }
      expect(body.error?.code).toBe(14)
      expect(body.error?.message).toBe('the print spooler did not answer: lpstat -v: exit status 1: lpstat: Scheduler is not running.')
      for (const [width, height] of [
        [1280, 800],
        [800, 480],
      ] as const) {
        const page = await openPage(width, height)
        await page.goto(`${agent.url}/printers`)
        const alert = page.getByTestId('printer-spooler-down')
        await alert.waitFor()
        expect(await alert.textContent()).toContain('The print spooler did not answer')
        expect(await alert.textContent()).toContain('lpstat: Scheduler is not running.')
        await page.getByText('The print queues could not be read').waitFor()
        expect(await page.getByText('No print queues').count()).toBe(0)
        await page.screenshot({ path: `${ARTEFACTS}printers-spooler-down-${width}.png`, fullPage: true })
      }
    } finally {
      agent.setRules('lpstat', [])
      agent.setRules('ipptool', [])
    }
  })

  // Both of CUPS's tools hang until they are killed at their limits, which
  // together outlast what a page's read waits: the page hears "still
  // collecting", asks again, and then shows the spooler's failure in words.
  it('printers: a spooler that hangs is still being read, then said in words with the tool text under them', async () => {
    agent.setRules('lpstat', [{ sleep: 60 }])
    agent.setRules('ipptool', [{ sleep: 60 }])
    try {
      for (const [width, height] of [
        [1280, 800],
        [800, 480],
      ] as const) {
        const page = await openPage(width, height)
        const busy = page.waitForResponse((r) => new URL(r.url()).pathname === `${API}/printers/`, { timeout: 90_000 })
        await page.goto(`${agent.url}/printers`)
        const reply = await busy
        expect(reply.status()).toBe(503)
        expect(reply.headers()['retry-after']).toBe('3')
        expect(((await reply.json()) as { error?: { code?: number } }).error?.code).toBe(15)
        const collecting = page.getByTestId('printers-collecting')
        await poll(() => collecting.textContent()).toContain('still reading its print queues')
        expect(await page.getByTestId('printers-unreachable').count()).toBe(0)
        await page.screenshot({ path: `${ARTEFACTS}printers-collecting-${width}.png`, fullPage: true })

        const alert = page.getByTestId('printer-spooler-down')
        await alert.waitFor({ timeout: 90_000 })
        expect(await alert.textContent()).toContain('The printing service (CUPS) did not answer in time.')
        expect(await page.getByTestId('printer-spooler-detail').textContent()).toContain('killed')
        expect(await collecting.count()).toBe(0)
        await page.screenshot({ path: `${ARTEFACTS}printers-spooler-hung-${width}.png`, fullPage: true })
      }
    } finally {
      agent.setRules('lpstat', [])
      agent.setRules('ipptool', [])
    }
  })

  // The package tools hang until they are killed at their limits: the
  // overview's request is answered "still collecting" within the bound of
  // the status read, not once every tool has been cut, and the page says so.
  // The agent keeps a pending set it read for minutes, so the shared one,
  // whose updates page was open, would not ask the tools: this test has an
  // agent of its own whose tools hang from its start.
  it('updates: an overview whose tools hang is still being read, then shown once they answer', async () => {
    const tools = ['apt-get', 'apt-mark', 'dpkg', 'dpkg-query']
    const own = await startAgent({ rules: Object.fromEntries(tools.map((t) => [t, [{ sleep: 60 }]])) })
    try {
      const page = await openPage(800, 480, await own.signIn())
      const busy = page.waitForResponse((r) => new URL(r.url()).pathname === `${API}/updates`, { timeout: 90_000 })
      await page.goto(`${own.url}/updates`)
      const reply = await busy
      expect(reply.status()).toBe(503)
      expect(((await reply.json()) as { error?: { code?: number } }).error?.code).toBe(15)
      await poll(() => page.getByTestId('update-collecting').textContent()).toContain('still reading its packages')
      expect(await page.getByTestId('update-loading').count()).toBe(0)
      await page.screenshot({ path: `${ARTEFACTS}updates-collecting-800.png`, fullPage: true })
      for (const tool of tools) own.setRules(tool, [])
      await page.getByTestId('update-identity').waitFor({ timeout: 120_000 })
      await page.context().close()
    } finally {
      await own.stop()
    }
  })

  it('printers: the page reads the agent list and draws it at both widths', async () => {
    const page = await openPage()
    const calls = recordCalls(page)
    await page.goto(`${agent.url}/printers`)
    await page.getByTestId('printers-table').waitFor()
    await poll(() => calls.includes('GET /printers/')).toBe(true)
    await shots('printers', '/printers')
  })
})
