// @vitest-environment node
// The pages in Debian's Chromium against the built agent and the fake
// management server, nothing mocked: sign-in with a code from oathtool, the
// agent's version on the status page, a replayed code, the join code of an
// unclaimed terminal with its QR code read back by zbarimg (the page and the
// kiosk at the panel's sizes), the de-enrolment
// dialog's hostname check, the services and about pages on the agent's own
// records, and the updates page before and after its first overview.
// Nothing may be fetched from outside this host.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import type { Browser, BrowserContext, Page } from 'playwright-core'
import type { EnrollmentView } from '../../src/types/agent'
import { assertServesTree, startAgent, type RunningAgent } from './agent'
import { ARTEFACTS, assertBuiltTree, decode, keepOnLoopback, launchChromium, TREE } from './browser'

// Chromium and the agent on a busy two-core machine: minutes for each test
// and hook; what they wait for has its own bound.
vi.setConfig({ testTimeout: 120_000, hookTimeout: 180_000 })

const API = '/api/kestova-pos-agent/v1'

const JOIN_CODE = 'E2E7-QR42'
const CLAIM_URL = `https://portal.kestova.example/claim?code=${JOIN_CODE}&serial=SN%200042&lang=de`

let browser: Browser
let agent: RunningAgent
let base = ''
// One real session for the tests that start signed in: each sign-in takes a
// code, and a third code in one 30 s step would have to wait for the next.
let shared: Promise<string> | undefined
const session = () => (shared ??= agent.signIn())

// Every context of a test, closed after it; requests to other hosts are
// recorded and refused, never sent.
let contexts: BrowserContext[] = []
let outside: string[] = []

beforeAll(async () => {
  assertBuiltTree()
  agent = await startAgent({ joinCode: JOIN_CODE, claimURL: CLAIM_URL })
  await assertServesTree(agent.url, TREE)
  base = agent.url
  browser = await launchChromium()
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

// A fresh browser profile; with a session, it holds that session from the
// first page on.
async function openPage(session?: string): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } })
  contexts.push(context)
  await keepOnLoopback(context, (url) => outside.push(url))
  if (session) {
    await context.addInitScript((jwt) => {
      if (!window.localStorage.getItem('JWT')) window.localStorage.setItem('JWT', jwt)
    }, session)
  }
  return context.newPage()
}

// The calls a page makes to the agent's API, as "METHOD /path".
function recordCalls(page: Page): string[] {
  const calls: string[] = []
  page.on('request', (req) => {
    const url = new URL(req.url())
    if (url.pathname.startsWith(API)) calls.push(`${req.method()} ${url.pathname.slice(API.length)}`)
  })
  return calls
}

// A busy machine renders slowly, and the agent's status read runs the
// stand-in tools, each a fresh Python process: seconds under load.
const poll = <T>(fn: () => Promise<T> | T) => expect.poll(fn, { timeout: 30_000 })

async function typeCode(page: Page, code: string) {
  await page.locator('[data-testid="code-input"] input').first().click()
  await page.keyboard.type(code)
}

// The value of the row with this label in one of the pages' info sections.
function rowValue(page: Page, section: string, label: string) {
  return page
    .getByTestId(section)
    .locator('div', { has: page.locator('dt', { hasText: new RegExp(`^${label}$`) }) })
    .locator('dd')
}

async function enrollmentView(): Promise<EnrollmentView> {
  const reply = await fetch(`${base}${API}/enrollment`)
  if (!reply.ok) throw new Error(`GET /enrollment answered ${reply.status}`)
  return (await reply.json()) as EnrollmentView
}

// The agent asks for its join code on its own schedule; a page opened before
// that would wait for its next poll, so the test waits for the agent instead.
async function joinCodeIssued(): Promise<EnrollmentView> {
  let view: EnrollmentView = {}
  await expect
    .poll(async () => (view = await enrollmentView()).code, { timeout: 30_000, interval: 200 })
    .toBe(JOIN_CODE)
  return view
}

describe('sign-in page', () => {
  it('signs in with a code from oathtool, shows the agent version, and refuses the same code again', async () => {
    const page = await openPage()
    const calls = recordCalls(page)
    await page.goto(`${base}/login`)
    await poll(() => page.getByText('Service code').count()).toBe(1)
    await page.screenshot({ path: `${ARTEFACTS}live-login.png` })

    const code = await agent.freshCode()
    await typeCode(page, code)
    // Shown for a moment before the page changes: watched from inside the page.
    await page.getByTestId('login-verdict').filter({ hasText: 'Signed in' }).waitFor({ timeout: 30_000 })
    await page.waitForURL(`${base}/status`)
    await poll(() => rowValue(page, 'status-system', 'Agent').textContent()).toBe(agent.version)
    expect(calls.filter((c) => c === 'POST /login')).toHaveLength(1)
    await page.screenshot({ path: `${ARTEFACTS}live-status.png`, fullPage: true })

    // Another browser, the same code: the agent has taken it already.
    const other = await openPage()
    await other.goto(`${base}/login`)
    await typeCode(other, code)
    await poll(() => other.getByTestId('login-verdict').textContent()).toContain('Code already used')
    await other.screenshot({ path: `${ARTEFACTS}live-login-replayed.png` })
    expect(new URL(other.url()).pathname).toBe('/login')
    expect(await other.evaluate(() => localStorage.getItem('JWT'))).toBeNull()
  })
})

describe('enrollment page', () => {
  it('shows an unclaimed terminal its join code and a QR code that reads as the claim URL', async () => {
    const view = await joinCodeIssued()
    expect(view.claimed).toBe(false)
    const page = await openPage()
    await page.goto(`${base}/enrollment`)
    await poll(() => page.getByTestId('enrollment-code').textContent()).toContain(JOIN_CODE)
    expect((await page.getByTestId('enrollment-claim-url').textContent())?.trim()).toBe(CLAIM_URL)
    expect(decode(await page.getByTestId('claim-qr').screenshot(), 'claim')).toBe(CLAIM_URL)
    await page.screenshot({ path: `${ARTEFACTS}live-enrollment.png`, fullPage: true })
  })

  // The kiosk on the panel polls every second; each poll is answered, from
  // the view the agent keeps, at both of the panel's sizes.
  it.each([
    [1280, 800],
    [800, 480],
  ])('the enrollment kiosk at %ix%i shows the code and its QR code and its polls are answered', async (width, height) => {
    await joinCodeIssued()
    const page = await openPage()
    await page.setViewportSize({ width, height })
    const answered: number[] = []
    page.on('response', (res) => {
      if (new URL(res.url()).pathname === `${API}/enrollment`) answered.push(res.status())
    })
    await page.goto(`${base}/enroll`)
    await poll(() => page.getByTestId('enroll-code-text').textContent()).toBe(JOIN_CODE)
    expect(decode(await page.getByTestId('claim-qr').screenshot(), `live-kiosk-${width}`)).toBe(CLAIM_URL)
    await poll(() => answered.length).toBeGreaterThanOrEqual(3)
    expect(answered.every((status) => status === 200)).toBe(true)
    await page.screenshot({ path: `${ARTEFACTS}live-kiosk-enroll-${width}.png` })
  })

  it('refuses a wrong hostname in the de-enrolment dialog without a request, and asks before the right one', async () => {
    const { hostname } = await enrollmentView()
    expect(hostname).toBeTruthy()
    const page = await openPage(await session())
    const calls = recordCalls(page)
    await page.goto(`${base}/enrollment`)
    await poll(() => rowValue(page, 'enrollment-identity', 'Hostname').textContent()).toBe(hostname)
    await page.getByTestId('enrollment-de-enroll').click()
    const dialog = page.getByRole('dialog')
    await dialog.locator('[data-testid="code-input"] input').first().click()
    await page.keyboard.type('123456')
    const typed = page.locator('input[data-testid="de-enroll-hostname"], [data-testid="de-enroll-hostname"] input')
    await typed.fill(`${hostname}-other`)
    await page.getByTestId('de-enroll-submit').click()
    await poll(() => dialog.textContent()).toContain('That is not this terminal hostname')
    await page.screenshot({ path: `${ARTEFACTS}live-de-enroll-refused.png` })

    // The right name (in other letter case) gets as far as the question,
    // which is declined: still nothing sent.
    await typed.fill(hostname!.toUpperCase())
    await page.getByTestId('de-enroll-submit').click()
    const question = page.getByTestId('confirm-text')
    await poll(() => question.textContent()).toContain(hostname!)
    await page.getByRole('dialog').filter({ has: question }).getByRole('button', { name: 'Cancel' }).click()
    await poll(() => question.count()).toBe(0)
    expect(calls.filter((c) => !c.startsWith('GET '))).toEqual([])
  })
})

describe('the server reachability', () => {
  // An unclaimed terminal sends no heartbeat; its join-code requests reach
  // the server, and the status page, the enrollment page and the view the
  // kiosk reads all say the same of it.
  it.each([
    [1280, 800],
    [800, 480],
  ])('is one reading on the status and enrollment pages at %ix%i', async (width, height) => {
    const view = await joinCodeIssued()
    expect([view.backend_reachable, view.backend_known]).toEqual([true, true])
    const page = await openPage(await session())
    await page.setViewportSize({ width, height })
    await page.goto(`${base}/status`)
    await poll(() => rowValue(page, 'status-network', 'Server').textContent()).toBe('Reachable')
    await page.screenshot({ path: `${ARTEFACTS}live-status-server-${width}x${height}.png`, fullPage: true })
    await page.goto(`${base}/enrollment`)
    await poll(() => rowValue(page, 'enrollment-state', 'Server').textContent()).toBe('Reachable')
    await page.screenshot({ path: `${ARTEFACTS}live-enrollment-server-${width}x${height}.png`, fullPage: true })
  })
})

describe('updates page', () => {
  // The agent's version is its package's, or the built-in one where dpkg does
  // not know the package, as here: never "—" once the overview is read.
  it.each([
    [1280, 800],
    [800, 480],
  ])('names the running agent at %ix%i', async (width, height) => {
    const page = await openPage(await session())
    await page.setViewportSize({ width, height })
    // The first overview is held back, so the page is seen before it.
    let release!: () => void
    const held = new Promise<void>((resolve) => (release = resolve))
    await page.route(`**${API}/updates`, async (route) => {
      await held
      await route.continue()
    })
    await page.goto(`${base}/updates`)
    await poll(() => page.getByTestId('update-loading').count()).toBe(1)
    expect(await page.getByTestId('update-identity').count()).toBe(0)
    expect(await page.locator('main').textContent()).not.toContain('—')
    await page.screenshot({ path: `${ARTEFACTS}live-updates-loading-${width}x${height}.png` })
    release()
    await poll(() => rowValue(page, 'update-identity', 'Agent').textContent()).toBe(agent.version)
    expect(await rowValue(page, 'update-identity', 'Maintenance window').textContent()).toBe('02:00-04:00')
    expect(await page.getByTestId('update-loading').count()).toBe(0)
    await page.screenshot({ path: `${ARTEFACTS}live-updates-${width}x${height}.png`, fullPage: true })
  })
})

describe('services and about pages', () => {
  it('draw the agent records', async () => {
    const { hostname } = await enrollmentView()
    const page = await openPage(await session())
    const read = page.waitForResponse((r) => new URL(r.url()).pathname === `${API}/status`, { timeout: 30_000 })
    await page.goto(`${base}/services`)
    expect((await read).status()).toBe(200)
    await poll(() => page.getByTestId('restart-pos').count()).toBe(1)
    expect(await page.getByTestId('services-unreachable').count()).toBe(0)
    await page.screenshot({ path: `${ARTEFACTS}live-services.png`, fullPage: true })
    await page.goto(`${base}/about`)
    await poll(() => rowValue(page, 'about-identity', 'Hostname').textContent()).toBe(hostname)
    await page.screenshot({ path: `${ARTEFACTS}live-about.png`, fullPage: true })
  })
})
