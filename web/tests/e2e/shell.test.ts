// @vitest-environment node
// The built page shell in Debian's Chromium, served by the agent's own file
// server (the built agent against the fake management server) with the API's
// ticket trade mocked in the browser: colour mode, frame and drawer, ticket
// trade, reloads after failed loads, and that nothing is ever fetched from
// outside the agent.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Browser, BrowserContext, Page, Route } from 'playwright-core'
import { assertServesTree, startAgent, type RunningAgent } from './agent'
import { ARTEFACTS, assertBuiltTree, keepOnLoopback, launchChromium, pauseClock, TREE } from './browser'

// Chromium and the agent on a busy two-core machine: minutes for each test
// and hook; what they wait for has its own bound.
vi.setConfig({ testTimeout: 120_000, hookTimeout: 180_000 })

// A busy machine renders slowly.
const poll = <T>(fn: () => Promise<T> | T) => expect.poll(fn, { timeout: 30_000 })

const API = '/api/kestova-pos-agent/v1'

let browser: Browser
let agent: RunningAgent | undefined
let base = ''
// A real session of the agent, shared by every test that needs one.
let token = ''
// The tickets the mocked trade accepts; it answers with the real session, since
// the page it opens reads the agent with it.
const goodTickets = new Set(['portal-ticket-1'])

let context: BrowserContext
let page: Page
let outside: string[]

beforeAll(async () => {
  assertBuiltTree()
  agent = await startAgent()
  await assertServesTree(agent.url, TREE)
  base = agent.url
  token = await agent.signIn()
  browser = await launchChromium()
})

afterAll(async () => {
  await browser?.close()
  await agent?.stop()
})

beforeEach(async () => {
  outside = []
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  // Anything not on loopback is recorded and refused, never sent.
  await keepOnLoopback(context, (url) => outside.push(url))
  // The agent has no ticket route yet: the trade is answered here.
  await context.route(`${base}${API}/login/ticket`, tradeTicket)
  page = await context.newPage()
  return async () => {
    await context.close()
    expect(outside).toEqual([])
  }
})

async function tradeTicket(route: Route) {
  if (route.request().method() !== 'POST') return route.continue()
  const ticket = ((route.request().postDataJSON() ?? {}) as { ticket?: string }).ticket ?? ''
  if (goodTickets.has(ticket)) {
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ token }) })
  }
  return route.fulfill({
    status: 401,
    contentType: 'application/json',
    body: JSON.stringify({ error: { code: 4, message: 'unauthorized' } }),
  })
}

async function signIn() {
  await context.addInitScript((jwt) => {
    if (!window.localStorage.getItem('JWT')) window.localStorage.setItem('JWT', jwt)
  }, token)
}

async function rootClasses() {
  return page.evaluate(() => [...document.documentElement.classList].sort())
}

describe('page shell', () => {
  it('paints dark by default, hands the splash over and guards the pages', async () => {
    await page.goto(`${base}/printers`)
    await page.waitForURL(`${base}/login?redirect=/printers`)
    expect(await rootClasses()).toEqual(['dark'])
    expect(await page.evaluate(() => localStorage.getItem('vueuse-color-scheme'))).toBe('dark')
    await poll(() => page.locator('.boot-splash').count()).toBe(0)
    expect(await page.title()).toBe('Kestova PoS — maintenance')
  })

  it('draws the enrollment page framed only with a session, and sends a held session past sign-in', async () => {
    await page.goto(`${base}/enrollment`)
    await poll(() => page.getByText('Enrollment').count()).toBeGreaterThan(0)
    expect(await page.getByTestId('sidebar').count()).toBe(0)

    await page.goto(`${base}/`)
    await page.waitForURL(`${base}/login?redirect=/status`)

    await page.evaluate((jwt) => localStorage.setItem('JWT', jwt), token)
    await page.goto(`${base}/enrollment`)
    await poll(() => page.getByTestId('sidebar').count()).toBe(1)
    await page.goto(`${base}/login`)
    await page.waitForURL(`${base}/status`)
    await page.goto(`${base}/no/such/page`)
    await page.waitForURL(`${base}/status`)
  })

  it('keeps a chosen light mode on maintenance pages but not on the kiosk pages', async () => {
    await signIn()
    await page.goto(`${base}/status`)
    await page.getByTestId('color-mode-toggle').click()
    await poll(rootClasses).toEqual(['light'])
    expect(await page.getByTestId('color-mode-toggle').getAttribute('aria-label')).toBe('Switch to dark mode')

    await page.reload()
    expect(await rootClasses()).toEqual(['light'])
    await poll(() => page.locator('h1').textContent()).toBe('Status')
    await page.screenshot({ path: `${ARTEFACTS}frame-light.png` })

    await page.goto(`${base}/enroll`)
    expect(await rootClasses()).toEqual(['dark', 'kiosk'])
    expect(await page.evaluate(() => localStorage.getItem('vueuse-color-scheme'))).toBe('dark')
    await poll(() => page.getByTestId('sidebar').count()).toBe(0)
  })

  it('trades a portal ticket from the fragment before the first page', async () => {
    await page.goto(`${base}/network#ticket=portal-ticket-1`)
    await page.waitForURL(`${base}/network`)
    await poll(() => page.locator('h1').textContent()).toBe('Network')
    expect(await page.evaluate(() => localStorage.getItem('JWT'))).toBe(token)
    expect((await context.cookies()).find((c) => c.name === 'JWT')?.value).toBe(token)

  })

  it('starts signed out when the ticket is refused', async () => {
    await page.goto(`${base}/network#ticket=used`)
    await page.waitForURL(`${base}/login?redirect=/network`)
    expect(await page.evaluate(() => localStorage.getItem('JWT'))).toBeNull()
  })
})

describe('frame', () => {
  it('shows the sidebar from 1024 px and a drawer below', async () => {
    await signIn()
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.goto(`${base}/enrollment`)
    await poll(() => page.locator('h1').textContent()).toBe('Enrollment')
    const sidebar = page.getByTestId('sidebar')
    await poll(() => sidebar.isVisible()).toBe(true)
    expect(await page.getByTestId('open-menu').isVisible()).toBe(false)
    await page.screenshot({ path: `${ARTEFACTS}frame-desktop.png` })

    await page.setViewportSize({ width: 1023, height: 800 })
    await poll(() => sidebar.isVisible()).toBe(false)
    await page.getByTestId('open-menu').click()
    await poll(() => sidebar.isVisible()).toBe(true)
    await poll(() => page.evaluate(() => document.body.style.overflow)).toBe('hidden')
    await poll(async () => (await sidebar.boundingBox())?.x).toBe(0)
    await page.screenshot({ path: `${ARTEFACTS}frame-drawer.png` })

    await page.keyboard.press('Escape')
    await poll(() => sidebar.getAttribute('data-open')).toBe('false')
    expect(await page.evaluate(() => document.body.style.overflow)).toBe('')

    // An open drawer closes when the window grows past the breakpoint.
    await page.getByTestId('open-menu').click()
    await poll(() => sidebar.getAttribute('data-open')).toBe('true')
    await page.setViewportSize({ width: 1024, height: 800 })
    await poll(() => sidebar.getAttribute('data-open')).toBe('false')
    expect(await page.getByTestId('open-menu').isVisible()).toBe(false)
    expect(await page.evaluate(() => document.body.style.overflow)).toBe('')
  })

  it('navigates from the menu, closing the drawer, and signs out', async () => {
    await signIn()
    await page.setViewportSize({ width: 800, height: 700 })
    await page.goto(`${base}/status`)
    await page.getByTestId('open-menu').click()
    await page.getByRole('link', { name: 'Printers' }).click()
    await page.waitForURL(`${base}/printers`)
    await poll(() => page.getByTestId('sidebar').getAttribute('data-open')).toBe('false')
    expect(await page.locator('h1').textContent()).toBe('Printers')

    await page.getByTestId('open-menu').click()
    await page.getByTestId('session-menu').click()
    await page.getByRole('menuitem', { name: 'Sign out' }).click()
    await page.waitForURL(`${base}/login`)
    expect(await page.evaluate(() => localStorage.getItem('JWT'))).toBeNull()
    expect((await context.cookies()).find((c) => c.name === 'JWT')).toBeUndefined()
  })
})

describe('reload after failed loads', () => {
  it('reloads three times with growing delays, then stays; a good boot resets the count', async () => {
    await pauseClock(page)
    await page.route(/\/assets\/index-[^/]+\.js$/, (route) => route.fulfill({ status: 404, body: '404 page not found' }))
    const retries = () => page.evaluate(() => sessionStorage.getItem('kestova-boot-retries'))
    let loads = 0
    page.on('load', () => loads++)

    await page.goto(`${base}/status`)
    expect(await retries()).toBe('1')
    for (const [delay, next] of [
      [4000, '2'],
      [8000, '3'],
    ] as const) {
      await page.clock.runFor(delay - 100)
      expect(await retries()).not.toBe(next)
      const reloaded = page.waitForEvent('load')
      await page.clock.runFor(200)
      await reloaded
      expect(await retries()).toBe(next)
    }
    const third = page.waitForEvent('load')
    await page.clock.runFor(12_000)
    await third
    expect(await retries()).toBe('3')
    const before = loads
    await page.clock.runFor(60_000)
    expect(loads).toBe(before)
    expect(await page.locator('.boot-splash').count()).toBe(1)

    await page.unrouteAll()
    await page.reload()
    await poll(() => page.locator('.boot-splash').count()).toBe(0)
    await page.clock.runFor(5_100)
    await poll(retries).toBe('0')
  })
})
