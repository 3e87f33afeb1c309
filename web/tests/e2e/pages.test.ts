// @vitest-environment node
// The pages in Debian's Chromium against a small scripted agent on loopback:
// sign-in verdicts, the status page, the enrollment page's join code and QR
// code (read back with zbarimg), the de-enrolment dialog's hostname check, and
// QR codes of many texts drawn by Chromium and decoded by zbarimg.
import type { IncomingMessage, Server, ServerResponse } from 'node:http'
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import type { Browser, BrowserContext, Page } from 'playwright-core'
import { encodeQR, qrPath } from '../../src/utils/qr'
import { ARTEFACTS, assertBuiltTree, decode, keepOnLoopback, launchChromium, TREE } from './browser'
import { serveTree } from './server'

const CLAIM_URL = 'https://portal.kestova.example/claim?code=K7Q2-9XMF&serial=SN%200042'

interface Sent {
  method: string
  path: string
  body: unknown
}

// The scripted agent: a fresh six-digit code signs in once, "000000" is
// wrong; the rest answers from the records below.
let sent: Sent[] = []
let usedCodes = new Set<string>()
let enrollment: Record<string, unknown> = {}
let calibration: Record<string, unknown> = {}

const TELEMETRY = {
  agent_version: '1.5.0-test',
  wave: 'stable',
  cpu_percent: 12,
  ram_total_bytes: 8 * 1024 ** 3,
  ram_used_bytes: 3 * 1024 ** 3,
  disk_total_bytes: 100 * 1024 ** 3,
  disk_used_bytes: 40 * 1024 ** 3,
  services: [{ name: 'pos', state: 'active', healthy: true, n_restarts: 0, active_since: '2026-12-15T08:00:00Z' }],
  versions: { agent: '1.5.0-test', kernel: '6.1.0' },
}

function reply(res: ServerResponse, status: number, body?: unknown) {
  res.writeHead(status, { 'Content-Type': 'application/json' }).end(body === undefined ? '' : JSON.stringify(body))
}

function agent(req: IncomingMessage, res: ServerResponse, path: string) {
  let text = ''
  req.on('data', (chunk) => (text += chunk))
  req.on('end', () => {
    const body = text ? JSON.parse(text) : undefined
    sent.push({ method: req.method ?? '', path, body })
    const key = `${req.method} ${path}`
    if (key === 'POST /login') {
      const code = String(body?.code ?? '')
      if (code === '000000') return reply(res, 401, { error: { code: 4, message: 'unauthorized' } })
      if (usedCodes.has(code)) return reply(res, 401, { error: { code: 8, message: 'totp code already used' } })
      usedCodes.add(code)
      return reply(res, 200, { token: `tok-${code}` })
    }
    if (key === 'GET /status') return reply(res, 200, TELEMETRY)
    if (key === 'GET /enrollment') return reply(res, 200, enrollment)
    if (key === 'GET /touch/calibration') return reply(res, 200, calibration)
    return reply(res, 501, { error: { code: 9, message: 'not implemented' } })
  })
}

let browser: Browser
let server: Server
let base = ''
let context: BrowserContext
let page: Page
let outside: string[]

beforeAll(async () => {
  assertBuiltTree()
  const served = await serveTree(TREE, agent)
  server = served.server
  base = served.url
  browser = await launchChromium()
}, 30_000)

afterAll(async () => {
  await browser?.close()
  await new Promise((resolve) => server?.close(resolve))
})

beforeEach(async () => {
  sent = []
  usedCodes = new Set()
  enrollment = {
    hostname: 'till-07',
    serial: 'SN0042',
    ipv4: '10.0.0.7',
    agent_version: '1.5.0-test',
    state: 'pending',
    claimed: false,
    enrolled: false,
    backend_reachable: true,
    code: 'K7Q2-9XMF',
    claim_url: CLAIM_URL,
  }
  outside = []
  context = await browser.newContext({ viewport: { width: 1280, height: 900 } })
  await keepOnLoopback(context, (url) => outside.push(url))
  page = await context.newPage()
  return async () => {
    await context.close()
    expect(outside).toEqual([])
  }
})

// A busy machine renders slowly.
const poll = <T>(fn: () => Promise<T> | T) => expect.poll(fn, { timeout: 15_000 })

async function typeCode(code: string) {
  await page.locator('[data-testid="code-input"] input').first().click()
  await page.keyboard.type(code)
}

async function signIn(code = '123456') {
  await page.goto(`${base}/login`)
  await typeCode(code)
  await page.waitForURL(`${base}/status`)
}

describe('QR codes drawn by Chromium', () => {
  const texts = [
    'h',
    'K7Q2-9XMF',
    'x'.repeat(14),
    CLAIM_URL,
    'https://portal.kestova.example/claim?code=ABCD&redirect=%2Fterminals%3Fsite%3D12&lang=de',
    'Zürich – Filiale 12 €',
    'https://portal.kestova.example/c?name=Müller&ort=Straße',
    '日本語のテキスト',
    ...[26, 42, 62, 84, 106, 122, 152, 180, 213].map((n) => (CLAIM_URL + '&pad=').repeat(5).slice(0, n)),
  ]

  it('decode with zbarimg to the text they encode', async () => {
    for (const [i, text] of texts.entries()) {
      const m = encodeQR(text)
      await page.setContent(
        `<body style="margin:0;background:#fff"><div id="qr" style="display:inline-block;padding:24px;background:#fff">` +
          `<svg width="${m.length * 6}" height="${m.length * 6}" viewBox="0 0 ${m.length} ${m.length}" shape-rendering="crispEdges">` +
          `<path d="${qrPath(m)}" fill="#102329"/></svg></div></body>`,
      )
      const png = await page.locator('#qr').screenshot()
      expect(decode(png, `text-${i}`), `${Buffer.byteLength(text)} bytes`).toBe(text)
    }
  }, 120_000)
})

describe('sign-in page', () => {
  it('signs in and opens the status page with the agent version', async () => {
    await page.goto(`${base}/login`)
    await poll(() => page.getByText('Service code').count()).toBe(1)
    await page.screenshot({ path: `${ARTEFACTS}page-login.png` })
    await typeCode('123456')
    await poll(() => page.getByTestId('login-verdict').textContent()).toContain('Signed in')
    await page.waitForURL(`${base}/status`)
    await poll(() => page.getByTestId('status-system').textContent()).toContain('1.5.0-test')
    expect(await page.evaluate(() => localStorage.getItem('JWT'))).toBe('tok-123456')
    expect(sent.filter((r) => r.path === '/login').map((r) => r.body)).toEqual([{ code: '123456' }])
    await page.screenshot({ path: `${ARTEFACTS}page-status.png`, fullPage: true })
  })

  it('shows a replayed and a wrong code, and follows only a redirect on this site', async () => {
    usedCodes.add('222222')
    await page.goto(`${base}/login?redirect=//evil.example/`)
    await typeCode('222222')
    await poll(() => page.getByTestId('login-verdict').textContent()).toContain('Code already used')
    await typeCode('000000')
    await poll(() => page.getByTestId('login-verdict').textContent()).toContain('Wrong code')
    await page.screenshot({ path: `${ARTEFACTS}page-login-wrong.png` })
    await typeCode('333333')
    await page.waitForURL(`${base}/status`)
  })
})

describe('enrollment page', () => {
  it('shows an unclaimed terminal its join code and a QR code that reads as the claim URL', async () => {
    await page.goto(`${base}/enrollment`)
    await poll(() => page.getByTestId('enrollment-code').textContent()).toContain('K7Q2-9XMF')
    const qr = page.getByTestId('claim-qr')
    expect(await qr.locator('svg').getAttribute('aria-label')).toBe('QR code with the claim link')
    expect(decode(await qr.screenshot(), 'claim-light')).toBe(CLAIM_URL)
    expect(sent.filter((r) => r.path.startsWith('/enrollment')).every((r) => r.path === '/enrollment')).toBe(true)
    await page.screenshot({ path: `${ARTEFACTS}page-enrollment-anonymous.png`, fullPage: true })
  })

  it('refuses a wrong hostname in the de-enrolment dialog without a request', async () => {
    await signIn()
    await page.goto(`${base}/enrollment`)
    await page.getByTestId('enrollment-de-enroll').click()
    const dialog = page.getByRole('dialog')
    await dialog.locator('[data-testid="code-input"] input').first().click()
    await page.keyboard.type('444444')
    await page.locator('input[data-testid="de-enroll-hostname"], [data-testid="de-enroll-hostname"] input').fill('till-08')
    await page.getByTestId('de-enroll-submit').click()
    await poll(() => dialog.textContent()).toContain('That is not this terminal hostname')
    await page.screenshot({ path: `${ARTEFACTS}page-de-enroll-refused.png` })
    expect(sent.filter((r) => r.method === 'POST').map((r) => r.path)).toEqual(['/login'])
  })
})

describe('services and about pages', () => {
  it('draw the agent records', async () => {
    await signIn()
    await page.goto(`${base}/services`)
    await poll(() => page.getByTestId('restart-pos').count()).toBe(1)
    expect(await page.getByTestId('restart-ssh').count()).toBe(1)
    await page.screenshot({ path: `${ARTEFACTS}page-services.png`, fullPage: true })
    await page.goto(`${base}/about`)
    await poll(() => page.getByTestId('about-identity').textContent()).toContain('till-07')
    await page.screenshot({ path: `${ARTEFACTS}page-about.png`, fullPage: true })
  })
})

// The nine targets of a run, as the agent hands them to the kiosk.
const TARGETS = [
  [0.1, 0.1], [0.9, 0.1], [0.9, 0.9], [0.1, 0.9], [0.5, 0.5], [0.5, 0.1], [0.9, 0.5], [0.5, 0.9], [0.1, 0.5],
].map(([x, y], index) => ({ index, x, y }))

describe('kiosk pages', () => {
  it('the enrollment kiosk shows the join code and a QR code that zbarimg reads as the claim address', async () => {
    await page.setViewportSize({ width: 1280, height: 800 })
    await page.goto(`${base}/enroll`)
    await page.getByTestId('enroll-code-text').waitFor()
    expect(await page.getByTestId('enroll-code-text').textContent()).toBe('K7Q2-9XMF')
    expect(decode(await page.getByTestId('claim-qr').screenshot(), 'kiosk-claim')).toBe(CLAIM_URL)
    await poll(() => sent.filter((r) => r.path === '/enrollment').length).toBeGreaterThan(1)
    await page.screenshot({ path: `${ARTEFACTS}kiosk-enroll.png` })
  })

  it('the calibration kiosk draws the crosshair at each target and ticks the ones before it', async () => {
    const width = 1024
    const height = 600
    await page.setViewportSize({ width, height })
    calibration = { state: 'capturing', targets: TARGETS, current: 0, poll_interval_ms: 100, available: true }
    await page.goto(`${base}/calibrate`)
    for (const target of TARGETS) {
      calibration = { ...calibration, current: target.index }
      await poll(async () => {
        const box = await page.getByTestId('calibrate-cross').boundingBox()
        if (!box) return null
        return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)]
      }).toEqual([Math.round(target.x * width), Math.round(target.y * height)])
      expect(await page.locator('[data-testid^="calibrate-tick-"]').count()).toBe(target.index)
    }
    await page.screenshot({ path: `${ARTEFACTS}kiosk-calibrate.png` })
  })
})
