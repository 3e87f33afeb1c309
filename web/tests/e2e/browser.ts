// What the browser tests share: the built tree they load, where their
// screenshots go, Debian's Chromium kept on loopback, and zbarimg to read
// back the QR codes it draws.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core'

export const TREE = fileURLToPath(new URL('../../../agent/web/assets/', import.meta.url))
export const ARTEFACTS = fileURLToPath(new URL('../../test-results/', import.meta.url))
const CHROMIUM = '/usr/bin/chromium'

export function assertBuiltTree(): void {
  if (!existsSync(`${TREE}index.html`)) {
    throw new Error(`no built tree in ${TREE}: run "npm run build" first`)
  }
}

// Headless, with Chromium's own background traffic turned off; makes the
// screenshot folder too.
export async function launchChromium(): Promise<Browser> {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  })
  mkdirSync(ARTEFACTS, { recursive: true })
  return browser
}

// Requests to loopback, data: and blob: go through; any other is handed to
// `refused` and aborted, never sent.
export async function keepOnLoopback(context: BrowserContext, refused: (url: string) => void): Promise<void> {
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url())
    if (url.protocol === 'data:' || url.protocol === 'blob:' || url.hostname === '127.0.0.1') return route.continue()
    refused(route.request().url())
    return route.abort()
  })
}

// zbarimg's reading of a PNG, as raw bytes decoded as UTF-8.
export function decode(png: Buffer, name: string): string {
  const dir = mkdtempSync(join(tmpdir(), 'kestova-qr-'))
  try {
    const file = join(dir, `${name}.png`)
    writeFileSync(file, png)
    try {
      return execFileSync('zbarimg', ['-q', '--raw', '-Sbinary', file]).toString('utf8').replace(/\n$/, '')
    } catch {
      return '<nothing decoded>'
    }
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

// Fakes the page's clock and stops it, for this document and the ones it
// opens: its timers fire only when the test runs the clock. An installed
// clock alone follows the real one, and so the machine's speed.
export async function pauseClock(page: Page): Promise<void> {
  const now = Date.now()
  await page.clock.install({ time: now })
  await page.clock.pauseAt(now + 60_000)
}
