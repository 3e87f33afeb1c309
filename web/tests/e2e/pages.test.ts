// @vitest-environment node
// The pages in Debian's Chromium against a small scripted agent on loopback:
// sign-in verdicts, the status page, the enrollment page's join code and QR
// code (read back with zbarimg), the de-enrolment dialog's hostname check, and
// QR codes of many texts drawn by Chromium and decoded by zbarimg.
import type { IncomingMessage, Server, ServerResponse } from 'node:http'
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Browser, BrowserContext, Page } from 'playwright-core'
import { encodeQR, qrPath } from '../../src/utils/qr'
import { ARTEFACTS, assertBuiltTree, decode, keepOnLoopback, launchChromium, pauseClock, TREE } from './browser'
import { serveTree } from './server'

// Chromium and the agent on a busy two-core machine: minutes for each test
// and hook; what they wait for has its own bound.
vi.setConfig({ testTimeout: 120_000, hookTimeout: 180_000 })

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
let printers: Record<string, unknown>[] = []
// The enrollment read waits for this gate while it is set, and answers with
// this status (anything but 200 as the agent's internal error).
let enrollmentGate: Promise<void> | null = null
let enrollmentStatus = 200
// The same for the printer list.
let printersGate: Promise<void> | null = null
let printersStatus = 200
// The reads that answer "still collecting" while set, as a busy terminal does.
let collecting = new Set<string>()
// While set, each status read waits here until the test answers it.
let heldStatus: ((answer: 'collecting' | 'telemetry') => void)[] | null = null

const LONG_REASON =
  'The printer is not responding: the USB cable may be loose or the printer switched off; check it and print a test ticket'
const QUEUES = [
  {
    name: 'Receipt',
    device_uri: 'kestova-usb://04b8:0202?serial=X1234567890',
    state: 'idle',
    is_default: true,
    certified: true,
    transport: 'kestova-usb',
    queued_jobs: 0,
    state_reasons: ['none'],
  },
  {
    name: 'Kitchen',
    device_uri: 'usb://EPSON/TM-T20III?serial=X4KS012345',
    state: 'stopped',
    transport: 'cups-usb',
    queued_jobs: 3,
    reason: LONG_REASON,
    state_reasons: ['media-empty-warning', 'offline-report'],
  },
]
const USB_DEVICES = [
  {
    device: '1-3',
    vendor_id: '0dd4',
    product_id: '0195',
    manufacturer: 'Custom',
    product: 'TG2480',
    has_bulk_out: true,
    suggested_name: 'Custom_0195',
    endpoint: '0x02',
    interfaces: [{ number: 0, alternate_setting: 0, endpoints: [{ address: '0x02', type: 'bulk', direction: 'out', max_packet_size: 64 }] }],
  },
]

const TELEMETRY = {
  agent_version: '1.5.0-test',
  wave: 'stable',
  cpu_percent: 12,
  ram_total_bytes: 7.6 * 1024 ** 3,
  ram_used_bytes: 6.2 * 1024 ** 3,
  disk_total_bytes: 117.2 * 1024 ** 3,
  disk_used_bytes: 85.7 * 1024 ** 3,
  disk_wear_percent: 12,
  smart_health: 'PASSED',
  services: [{ name: 'pos', state: 'active', healthy: true, n_restarts: 0, active_since: '2026-12-15T08:00:00Z' }],
  versions: { agent: '1.5.0-test', kernel: '6.1.0' },
}

function reply(res: ServerResponse, status: number, body?: unknown, headers: Record<string, string> = {}) {
  res
    .writeHead(status, { 'Content-Type': 'application/json', ...headers })
    .end(body === undefined || status === 204 ? '' : JSON.stringify(body))
}

const NETWORK = {
  link_up: true,
  interface: 'enp1s0',
  ipv4: '10.0.0.7/24',
  gateway: '10.0.0.1',
  dns: ['10.0.0.1'],
  backend_reachable: true,
  dns_ok: true,
  interfaces: [{ name: 'enp1s0', type: 'ethernet', state: 'connected', method: 'dhcp', ipv4: '10.0.0.7/24' }],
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
    if (key === 'GET /status' && heldStatus) {
      heldStatus.push((answer) => {
        if (answer === 'telemetry') return reply(res, 200, TELEMETRY)
        reply(res, 503, { error: { code: 15, message: 'still collecting: the terminal is busy and its status is being read' } }, { 'Retry-After': '3' })
      })
      return
    }
    if (collecting.has(key)) {
      const what = key === 'GET /status' ? 'status' : 'network state'
      return reply(
        res,
        503,
        { error: { code: 15, message: `still collecting: the terminal is busy and its ${what} is being read` } },
        { 'Retry-After': '1' },
      )
    }
    if (key === 'GET /status') return reply(res, 200, TELEMETRY)
    if (key === 'GET /network') return reply(res, 200, NETWORK)
    if (key === 'GET /enrollment') {
      const answer = () =>
        enrollmentStatus === 200
          ? reply(res, 200, enrollment)
          : reply(res, enrollmentStatus, { error: { code: 1, message: 'internal server error' } })
      if (enrollmentGate) return void enrollmentGate.then(answer)
      return answer()
    }
    if (key === 'GET /touch/calibration') return reply(res, 200, calibration)
    if (key === 'GET /printers/') {
      const answer = () =>
        printersStatus === 200
          ? reply(res, 200, { items: printers })
          : reply(res, printersStatus, { error: { code: 1, message: 'internal server error' } })
      if (printersGate) return void printersGate.then(answer)
      return answer()
    }
    if (key === 'GET /printers/usb-devices') return reply(res, 200, { items: USB_DEVICES })
    if (key === 'POST /printers/Receipt/test')
      return reply(res, 200, { printer: 'Receipt', bytes: 812, state: 'idle', queued_jobs: 0 })
    if (key === 'POST /printers/Kitchen/default') {
      printers = printers.map((p) => ({ ...p, is_default: p.name === 'Kitchen' }))
      return reply(res, 200, {})
    }
    if (key === 'DELETE /printers/Kitchen') {
      printers = printers.filter((p) => p.name !== 'Kitchen')
      return reply(res, 204)
    }
    if (key === 'POST /printers/serial' || key === 'POST /printers/other') {
      printers = [...printers, { name: body?.name, device_uri: 'serial:/dev/ttyUSB0', state: 'idle', transport: 'serial' }]
      return reply(res, 201, {})
    }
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
  // Chromium's first start on a busy machine.
}, 120_000)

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
  printers = QUEUES
  enrollmentGate = null
  enrollmentStatus = 200
  printersGate = null
  printersStatus = 200
  collecting = new Set()
  heldStatus = null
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
const poll = <T>(fn: () => Promise<T> | T) => expect.poll(fn, { timeout: 30_000 })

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

  // Signed in, at both of the panel's sizes: reading until the first answer,
  // then only the error while the read fails, and no Claimed "No", Server
  // "Unreachable" or "—" before the agent said so.
  it.each([
    [1280, 800],
    [800, 480],
  ])('reads, fails and then shows what the agent sent, at %ix%i', async (width, height) => {
    await page.setViewportSize({ width, height })
    await signIn()
    let open!: () => void
    enrollmentGate = new Promise<void>((resolve) => (open = resolve))
    enrollmentStatus = 500
    await page.goto(`${base}/enrollment`)
    await poll(() => page.getByTestId('enrollment-loading').count()).toBe(1)
    const main = page.locator('main')
    for (const id of ['enrollment-identity', 'enrollment-state', 'enrollment-unreachable'])
      expect(await page.getByTestId(id).count(), id).toBe(0)
    for (const word of ['Claimed', 'Unreachable', '—']) expect(await main.textContent()).not.toContain(word)
    await page.screenshot({ path: `${ARTEFACTS}page-enrollment-loading-${width}x${height}.png` })

    open()
    await poll(() => page.getByTestId('enrollment-unreachable').count()).toBe(1)
    expect(await page.getByTestId('enrollment-loading').count()).toBe(0)
    expect(await page.getByTestId('enrollment-state').count()).toBe(0)
    for (const word of ['Claimed', 'Unreachable', '—']) expect(await main.textContent()).not.toContain(word)
    expect(await page.getByTestId('enrollment-readopt').isDisabled()).toBe(true)
    await page.screenshot({ path: `${ARTEFACTS}page-enrollment-failed-${width}x${height}.png` })

    enrollmentGate = null
    enrollmentStatus = 200
    await page.getByTestId('enrollment-refresh').click()
    await poll(() => page.getByTestId('enrollment-state').textContent()).toContain('ClaimedNo')
    expect(await page.getByTestId('enrollment-unreachable').count()).toBe(0)
    expect(await page.getByTestId('enrollment-identity').textContent()).toContain('Hostnametill-07')
    expect(await page.getByTestId('enrollment-state').textContent()).toContain('ServerReachable')
    await page.screenshot({ path: `${ARTEFACTS}page-enrollment-read-${width}x${height}.png` })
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
    // A watched unit the agent left out could not be read: no state, no count.
    const cells = (name: string) =>
      page.getByTestId(`restart-${name}`).locator('xpath=ancestor::tr').locator('td').allTextContents()
    for (const name of ['gnome-session', 'pos-frontend']) {
      const [, state, restarts] = await cells(name)
      expect(state.trim(), name).toBe('Could not be read')
      expect(restarts.trim(), name).toBe('—')
    }
    expect((await cells('pos'))[2].trim()).toBe('0')
    expect(await page.locator('main').textContent()).not.toMatch(/Not installed|Unknown/)
    await page.screenshot({ path: `${ARTEFACTS}page-services.png`, fullPage: true })
    // The narrow panel, opened afresh so the page's own menu stays closed.
    const narrow = await context.newPage()
    await narrow.setViewportSize({ width: 800, height: 480 })
    await narrow.goto(`${base}/services`)
    await poll(() => narrow.getByTestId('restart-gnome-session').count()).toBe(1)
    await narrow.screenshot({ path: `${ARTEFACTS}page-services-800x480.png`, fullPage: true })
    await narrow.close()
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

// The panel's width and a narrow one.
const SIZES = [
  [1280, 800],
  [800, 480],
] as const

// Contrast ratio of an element's text against a colour, both as Chromium
// paints them (a canvas turns any CSS colour into sRGB bytes).
function contrastOf(testid: string, ground: string): Promise<number> {
  return page.evaluate(
    ([id, bg]) => {
      const ctx = document.createElement('canvas').getContext('2d', { willReadFrequently: true })!
      const rgb = (css: string) => {
        ctx.clearRect(0, 0, 1, 1)
        ctx.fillStyle = '#000'
        ctx.fillStyle = css
        ctx.fillRect(0, 0, 1, 1)
        return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)]
      }
      const lum = (c: number[]) => {
        const [r, g, b] = c.map((v) => {
          const s = v / 255
          return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
        })
        return 0.2126 * r + 0.7152 * g + 0.0722 * b
      }
      const el = document.querySelector(`[data-testid="${id}"]`)!
      const [a, b] = [lum(rgb(getComputedStyle(el).color)), lum(rgb(bg))]
      return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)
    },
    [testid, ground] as const,
  )
}

const background = (testid: string) =>
  page.evaluate((id) => getComputedStyle(document.querySelector(`[data-testid="${id}"]`)!).backgroundColor, testid)

describe('kiosk grounds', { timeout: 120_000 }, () => {
  // Step 950 of the brand scale, #0a161b.
  const DARK_GROUND = 'rgb(10, 22, 27)'

  for (const scheme of ['light', 'dark'] as const) {
    it(`paint the dark ground with readable text under a ${scheme} browser`, async () => {
      const kiosk = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: scheme })
      await keepOnLoopback(kiosk, (url) => outside.push(url))
      page = await kiosk.newPage()
      try {
        await page.goto(`${base}/enroll`)
        await page.getByTestId('enroll-code-text').waitFor()
        expect(await background('enroll-page')).toBe(DARK_GROUND)
        for (const id of ['enroll-hostname', 'enroll-serial', 'enroll-network', 'enroll-code-text']) {
          expect(await contrastOf(id, DARK_GROUND), id).toBeGreaterThanOrEqual(7)
        }
        await page.screenshot({ path: `${ARTEFACTS}kiosk-enroll-${scheme}.png` })

        enrollment = { ...enrollment, state: 'requesting', code: '' }
        await page.reload()
        await page.getByTestId('enroll-headline').waitFor()
        expect(await contrastOf('enroll-headline', DARK_GROUND)).toBeGreaterThanOrEqual(7)

        calibration = { state: 'idle', available: true, poll_interval_ms: 100 }
        await page.goto(`${base}/calibrate`)
        await page.getByTestId('calibrate-headline').waitFor()
        expect(await background('calibrate-page')).toBe(DARK_GROUND)
        expect(await contrastOf('calibrate-headline', DARK_GROUND)).toBeGreaterThanOrEqual(7)

        calibration = { state: 'capturing', targets: TARGETS, current: 0, poll_interval_ms: 100, available: true }
        await page.getByTestId('calibrate-band').waitFor()
        expect(await contrastOf('calibrate-instruction', DARK_GROUND)).toBeGreaterThanOrEqual(7)
        await page.screenshot({ path: `${ARTEFACTS}kiosk-calibrate-${scheme}.png` })
      } finally {
        await kiosk.close()
      }
    })
  }
})

describe('status tiles', { timeout: 120_000 }, () => {
  it('show memory and disk whole at both sizes', async () => {
    await signIn()
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height })
      for (const [tile, value] of [
        ['tile-ram', '6.2 GiB / 7.6 GiB'],
        ['tile-disk', '85.7 GiB / 117.2 GiB'],
      ]) {
        const el = page.getByTestId(tile).getByTestId('tile-value')
        await poll(() => el.textContent()).toBe(value)
        // Nothing cut: the text fits its box.
        expect(await el.evaluate((e) => e.scrollWidth <= e.clientWidth), `${tile} at ${width}`).toBe(true)
      }
      const hint = page.getByTestId('tile-disk').getByTestId('tile-hint')
      expect(await hint.evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true)
      await page.screenshot({ path: `${ARTEFACTS}page-status-${width}.png`, fullPage: true })
    }
  })
})

describe('a busy terminal still collecting', () => {
  it.each([
    ['/status', 'GET /status', 'status-collecting', 'its status', 'status-unreachable', 'status-system', '1.5.0-test'],
    ['/network', 'GET /network', 'network-collecting', 'its network state', 'network-unreachable', 'network-link', '10.0.0.7/24'],
  ])('on %s is said as such at both sizes, and the page asks again until it answers', async (path, key, notice, what, failed, section, value) => {
    collecting.add(key)
    await signIn()
    const alert = page.getByTestId(notice)
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height })
      await page.goto(`${base}${path}`)
      await poll(() => alert.textContent()).toContain('Still collecting')
      expect(await alert.textContent()).toContain(`The terminal is busy and still reading ${what}. Trying again in 1 s.`)
      expect(await page.getByTestId(failed).count()).toBe(0)
      await page.screenshot({ path: `${ARTEFACTS}collecting${path.replace('/', '-')}-${width}.png` })
    }
    // Each wait of Retry-After asks again: more reads than the one on opening.
    await poll(() => sent.filter((s) => `${s.method} ${s.path}` === key).length).toBeGreaterThan(2)
    collecting.delete(key)
    await poll(() => page.getByTestId(section).textContent()).toContain(value)
    expect(await alert.count()).toBe(0)
  })
})

describe('the status page behind a held read', () => {
  // The read on opening and the poll's read 5 s later both wait; the first
  // to answer says "still collecting" while the other still waits, and the
  // page shows it, whichever read asked.
  it.each(SIZES)('shows the first answer that arrives, at %ix%i', async (width, height) => {
    await signIn()
    await page.setViewportSize({ width, height })
    // Off the status page before its reads are held and its clock stopped.
    await page.goto(`${base}/enrollment`)
    await pauseClock(page)
    heldStatus = []
    await page.goto(`${base}/status`)
    await poll(() => heldStatus!.length).toBe(1)
    await page.clock.runFor(5000)
    await poll(() => heldStatus!.length).toBe(2)
    expect(await page.getByTestId('status-loading').count()).toBe(1)
    heldStatus[0]('collecting')
    await poll(() => page.getByTestId('status-collecting').textContent()).toContain('Still collecting')
    expect(await page.getByTestId('status-loading').count()).toBe(0)
    await page.screenshot({ path: `${ARTEFACTS}page-status-held-${width}x${height}.png` })
    heldStatus[1]('telemetry')
    await poll(() => page.getByTestId('status-system').textContent()).toContain('1.5.0-test')
    expect(await page.getByTestId('status-collecting').count()).toBe(0)
  })
})

describe('card headers', () => {
  it.each(['/diagnostics', '/backup', '/updates'])('on %s show their titles and subtitles whole at both sizes', async (path) => {
    await signIn()
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height })
      await page.goto(`${base}${path}`)
      const texts = page.locator('[data-slot="header"] :is(h2, p)')
      await poll(() => texts.count()).toBeGreaterThan(0)
      const cut = await texts.evaluateAll((els) =>
        els.filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.textContent),
      )
      expect(cut, `at ${width}`).toEqual([])
    }
  })
})

describe('printers page', { timeout: 120_000 }, () => {
  const HEADERS = ['Queue name', 'Device', 'State', 'Transport', 'Default', 'Identified by', 'Jobs', 'CUPS reason']

  // Reading until the first answer, then only the error while the read
  // fails: no "No print queues" before the agent listed them.
  it.each(SIZES)('reads, fails and then lists what the agent sent, at %ix%i', async (width, height) => {
    await page.setViewportSize({ width, height })
    await signIn()
    let open!: () => void
    printersGate = new Promise<void>((resolve) => (open = resolve))
    printersStatus = 500
    await page.goto(`${base}/printers`)
    await poll(() => page.getByTestId('printers-loading').count()).toBe(1)
    const main = page.locator('main')
    for (const id of ['printers-table', 'printers-unreachable']) expect(await page.getByTestId(id).count(), id).toBe(0)
    expect(await main.textContent()).not.toContain('No print queues')
    await page.screenshot({ path: `${ARTEFACTS}page-printers-loading-${width}x${height}.png` })

    open()
    await poll(() => page.getByTestId('printers-unreachable').count()).toBe(1)
    expect(await page.getByTestId('printers-loading').count()).toBe(0)
    expect(await page.getByTestId('printers-table').count()).toBe(0)
    expect(await main.textContent()).not.toContain('No print queues')
    await page.screenshot({ path: `${ARTEFACTS}page-printers-failed-${width}x${height}.png` })

    printersGate = null
    printersStatus = 200
    await page.getByTestId('printers-refresh').click()
    await page.getByTestId('printer-test-Kitchen').waitFor()
    expect(await page.getByTestId('printers-unreachable').count()).toBe(0)
    await page.screenshot({ path: `${ARTEFACTS}page-printers-read-${width}x${height}.png` })
  })

  it('shows every column without a sideways scroll at both sizes', async () => {
    await signIn()
    await page.goto(`${base}/printers`)
    await page.getByTestId('printer-test-Kitchen').waitFor()
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height })
      await poll(() =>
        page.getByTestId('printers-table').evaluate((e) => {
          const box = e.matches('.overflow-x-auto') ? e : e.querySelector('.overflow-x-auto') ?? e
          return box.scrollWidth <= box.clientWidth
        }),
      ).toBe(true)
      // Each header is shown once, in the table's head or in a queue's details, and is not cut.
      for (const header of HEADERS) {
        const label = page.getByTestId('printers-table').locator('th, dt').getByText(header, { exact: true }).first()
        expect(await label.isVisible(), `${header} at ${width}`).toBe(true)
        expect(await label.evaluate((e) => e.scrollWidth <= e.clientWidth), `${header} at ${width}`).toBe(true)
      }
      const kitchen = page.getByTestId('printers-table').getByText(LONG_REASON)
      expect(await kitchen.isVisible()).toBe(true)
      await page.screenshot({ path: `${ARTEFACTS}page-printers-${width}.png`, fullPage: true })
      const rowHeights = await page
        .getByTestId('printers-table')
        .locator('tbody tr')
        .evaluateAll((rows) => rows.map((r) => r.getBoundingClientRect().height))
      // A long reason takes the width of the details, not a narrow column's height.
      expect(Math.max(...rowHeights), `rows at ${width}`).toBeLessThan(width >= 1280 ? 160 : 200)
    }
  })

  it('prints a test ticket, sets the default, removes a queue and adds through both dialogs', async () => {
    await signIn()
    await page.goto(`${base}/printers`)
    await page.getByTestId('printer-test-Receipt').click()
    await poll(() => page.getByTestId('printer-test-result').textContent()).toContain('Test page sent to Receipt')
    expect(await page.getByTestId('printer-test-result').textContent()).toContain('812 bytes handed to CUPS.')

    expect(await page.getByTestId('printer-default-Receipt').isDisabled()).toBe(true)
    await page.getByTestId('printer-default-Kitchen').click()
    // Every button is disabled while the action runs: wait for its end, not its start.
    const defaults = async () => [
      await page.getByTestId('printer-default-Kitchen').isDisabled(),
      await page.getByTestId('printer-default-Receipt').isDisabled(),
    ]
    await poll(defaults).toEqual([true, false])

    await page.getByTestId('printer-remove-Kitchen').click()
    await poll(() => page.getByTestId('confirm-text').textContent()).toContain('Remove "Kitchen"?')
    await page.getByRole('dialog').getByRole('button', { name: 'Remove' }).click()
    await poll(() => page.getByTestId('printer-test-Kitchen').count()).toBe(0)

    await page.getByTestId('printer-add-serial').click()
    await page.getByTestId('serial-name').locator('input').or(page.getByTestId('serial-name')).first().fill('Bar')
    await page.getByTestId('serial-tty').locator('input').or(page.getByTestId('serial-tty')).first().fill('/dev/ttyUSB0')
    await page.screenshot({ path: `${ARTEFACTS}page-printers-serial.png` })
    await page.getByTestId('serial-submit').click()
    await poll(() => page.getByTestId('printer-test-Bar').count()).toBe(1)

    await page.getByTestId('printer-add-other').click()
    await page.getByTestId('other-device-1-3').click()
    await poll(() => page.getByTestId('other-name').locator('input').or(page.getByTestId('other-name')).first().inputValue()).toBe(
      'Custom_0195',
    )
    await page.screenshot({ path: `${ARTEFACTS}page-printers-other.png` })
    await page.getByTestId('other-submit').click()
    await poll(() => page.getByTestId('printer-test-Custom_0195').count()).toBe(1)

    const posts = sent.filter((r) => r.method !== 'GET').map((r) => `${r.method} ${r.path}`)
    expect(posts).toEqual([
      'POST /login',
      'POST /printers/Receipt/test',
      'POST /printers/Kitchen/default',
      'DELETE /printers/Kitchen',
      'POST /printers/serial',
      'POST /printers/other',
    ])
    expect(sent.find((r) => r.path === '/printers/serial')?.body).toEqual({ name: 'Bar', tty: '/dev/ttyUSB0', baud: 9600 })
    expect(sent.find((r) => r.path === '/printers/other')?.body).toMatchObject({ device: '1-3', name: 'Custom_0195', transport: 'kestova-usb' })
  })
})
