import { beforeEach, describe, expect, it, vi } from 'vitest'
import { byTestId, dialogButton, fakeAgent, mountAt, settle, text, until, UUID, type AgentAnswer } from '@/testing/pages'
import type { Printer, UnknownUSBDevice } from '@/types/agent'

// Mounts and waits for the page itself: its lazy chunk may take a while on a busy machine.
async function open(path: string) {
  await mountAt(path)
  await until(() => expect(byTestId('printers-refresh')).not.toBeNull(), 60_000)
  await settle()
}

const QUEUES: Printer[] = [
  {
    name: 'Receipt',
    device_uri: 'kestova-usb://04b8:0202?serial=X1',
    state: 'idle',
    is_default: true,
    certified: true,
    transport: 'kestova-usb',
    queued_jobs: 0,
    rejecting: true,
    state_reasons: ['none'],
  },
  {
    name: 'Kitchen',
    device_uri: 'usb://EPSON/TM-T20',
    state: 'stopped',
    rejecting: true,
    transport: '',
    queued_jobs: 3,
    reason: 'Paper out',
    state_reasons: ['media-empty-warning', 'offline-report'],
  },
]

const DEVICES: UnknownUSBDevice[] = [
  { device: '1-2', vendor_id: '0fe6', product_id: '811e', has_bulk_out: false, suggested_name: 'NoOut' },
  {
    device: '1-3',
    vendor_id: '0dd4',
    product_id: '0195',
    manufacturer: 'Custom',
    has_bulk_out: true,
    suggested_name: 'Custom_0195',
    interfaces: [{ number: 0, alternate_setting: 0, endpoints: [{ address: '0x02', type: 'bulk', direction: 'out', max_packet_size: 64 }] }],
  },
]

// A queue's row and, while columns are folded, its details row under it.
function row(name: string) {
  const main = byTestId(`printer-test-${name}`)!.closest('tr')!
  const details = byTestId(`printer-details-${name}`)
  return {
    textContent: (main.textContent ?? '') + (details?.textContent ?? ''),
    querySelector: (selector: string) => main.querySelector(selector) ?? details?.querySelector(selector) ?? null,
  }
}
const input = (id: string) => byTestId(id)!.querySelector('input') ?? (byTestId(id) as HTMLInputElement)
async function type(id: string, value: string) {
  const el = input(id)
  el.value = value
  el.dispatchEvent(new Event('input', { bubbles: true }))
  await settle()
}

beforeEach(() => {
  localStorage.clear()
  localStorage.setItem('JWT', 'tok-1')
})

describe('printers page', { timeout: 120_000 }, () => {
  it('draws states, rejecting, reasons, bindings, transports and the default mark', async () => {
    fakeAgent(() => ({ status: 200, body: { items: QUEUES } }))
    await open('/printers')
    const receipt = row('Receipt').textContent!
    expect(receipt).toContain('Idle')
    expect(receipt).toContain('Rejecting jobs')
    expect(receipt).toContain('Serial number')
    expect(receipt).toContain('Kestova USB')
    expect(receipt).not.toContain('none')
    expect(row('Receipt').querySelector('[data-testid="printer-certified"]')).not.toBeNull()
    expect((byTestId('printer-default-Receipt') as HTMLButtonElement).disabled).toBe(true)
    const kitchen = row('Kitchen').textContent!
    expect(kitchen).toContain('Stopped')
    expect(kitchen).not.toContain('Rejecting jobs')
    expect(kitchen).toContain('Model')
    expect(kitchen).toContain('Paper out')
    expect(kitchen).toContain('media-empty-warning')
    expect(row('Kitchen').querySelector('.text-warning')?.textContent).toBe('3')
    expect((byTestId('printer-default-Kitchen') as HTMLButtonElement).disabled).toBe(false)
  })

  it('holds a test result in the warning colour while jobs wait, and drops it when the next test fails', async () => {
    let testAnswer: AgentAnswer = { status: 200, body: { printer: 'Kitchen', bytes: 312, state: 'idle', queued_jobs: 1 } }
    const sent = fakeAgent((r) => (r.method === 'POST' ? testAnswer : { status: 200, body: { items: QUEUES } }))
    await open('/printers')
    ;(byTestId('printer-test-Kitchen') as HTMLButtonElement).click()
    await until(() => expect(byTestId('printer-test-result')).not.toBeNull())
    const alert = byTestId('printer-test-result')!
    expect(alert.textContent).toContain('Test page sent to Kitchen')
    expect(alert.textContent).toContain('312 bytes handed to CUPS.')
    expect(alert.textContent).toContain('Queue is idle with 1 job(s) waiting.')
    expect(alert.outerHTML).toMatch(/warning/)
    const post = sent.find((r) => r.method === 'POST')!
    expect(post.path).toBe('/printers/Kitchen/test')
    expect(post.headers['x-request-id']).toMatch(UUID)
    // The list is read again after the test.
    expect(sent.filter((r) => r.method === 'GET')).toHaveLength(2)

    testAnswer = { status: 409, body: { error: { code: 13, message: 'the queue is stopped' } } }
    ;(byTestId('printer-test-Kitchen') as HTMLButtonElement).click()
    await until(() => expect(text()).toContain('the queue is stopped'))
    expect(byTestId('printer-test-result')).toBeNull()
  })

  it('says the spooler did not answer instead of "No print queues", until a list comes', async () => {
    let answer: AgentAnswer = {
      status: 503,
      body: { error: { code: 14, message: 'the print spooler did not answer: lpstat -v: exit status 1: lpstat: Scheduler is not running.' } },
    }
    fakeAgent(() => answer)
    await open('/printers')
    await until(() => expect(byTestId('printer-spooler-down')).not.toBeNull())
    expect(byTestId('printer-spooler-down')!.textContent).toContain('The print spooler did not answer')
    expect(byTestId('printer-spooler-down')!.textContent).toContain('Scheduler is not running.')
    expect(text()).toContain('The print queues could not be read')
    expect(text()).not.toContain('No print queues')

    answer = { status: 200, body: { items: [] } }
    ;(byTestId('printers-refresh') as HTMLButtonElement).click()
    await until(() => expect(byTestId('printer-spooler-down')).toBeNull())
    expect(text()).toContain('No print queues')
  })

  it('keeps the last list under an alert while a read fails, until one answers', async () => {
    let answer: AgentAnswer | 'down' = { status: 200, body: { items: QUEUES } }
    fakeAgent(() => answer)
    await open('/printers')
    await until(() => expect(byTestId('printer-test-Kitchen')).not.toBeNull())
    answer = 'down'
    ;(byTestId('printers-refresh') as HTMLButtonElement).click()
    await until(() => expect(byTestId('printers-unreachable')).not.toBeNull())
    expect(byTestId('printer-test-Kitchen')).not.toBeNull()

    answer = { status: 200, body: { items: QUEUES } }
    ;(byTestId('printers-refresh') as HTMLButtonElement).click()
    await until(() => expect(byTestId('printers-unreachable')).toBeNull())
  })

  it('removes after confirmation with the name URL-encoded', async () => {
    const sent = fakeAgent((r) =>
      r.method === 'DELETE' ? { status: 204 } : { status: 200, body: { items: [{ name: 'a b', state: 'idle' }] } },
    )
    await open('/printers')
    ;(byTestId('printer-remove-a b') as HTMLButtonElement).click()
    await until(() => expect(byTestId('confirm-text')?.textContent).toContain('A point of sale printing to that name stops printing.'))
    dialogButton('Remove').click()
    await until(() => expect(text()).toContain('Queue "a b" removed'))
    expect(sent.find((r) => r.method === 'DELETE')?.path).toBe('/printers/a%20b')
  })

  it('refuses a bad serial form without a request and sends a good one', async () => {
    const sent = fakeAgent((r) => (r.method === 'POST' ? { status: 201, body: {} } : { status: 200, body: { items: [] } }))
    await open('/printers')
    ;(byTestId('printer-add-serial') as HTMLButtonElement).click()
    await until(() => expect(byTestId('serial-name')).not.toBeNull())
    await type('serial-name', 'Bad name')
    await type('serial-tty', 'ttyUSB0')
    ;(byTestId('serial-submit') as HTMLButtonElement).click()
    await until(() => expect(text()).toContain('Letters, digits, - and _'))
    expect(text()).toContain('Must start with /dev/')
    expect(sent.filter((r) => r.method === 'POST')).toHaveLength(0)

    await type('serial-name', 'Receipt2')
    await type('serial-tty', '/dev/ttyUSB0')
    ;(byTestId('serial-submit') as HTMLButtonElement).click()
    await until(() => expect(text()).toContain('Printer "Receipt2" added'))
    expect(sent.find((r) => r.method === 'POST')).toMatchObject({
      path: '/printers/serial',
      body: { name: 'Receipt2', tty: '/dev/ttyUSB0', baud: 9600 },
    })
  })

  it('in the other dialog skips a device without bulk-OUT and sends untouched overrides as empty texts', async () => {
    const sent = fakeAgent((r) => {
      if (r.path === '/printers/usb-devices') return { status: 200, body: { items: DEVICES } }
      if (r.method === 'POST') return { status: 201, body: {} }
      return { status: 200, body: { items: [] } }
    })
    await open('/printers')
    ;(byTestId('printer-add-other') as HTMLButtonElement).click()
    await until(() => expect(byTestId('other-device-1-3')).not.toBeNull())
    ;(byTestId('other-device-1-2')!.closest('tr') as HTMLElement).click()
    await settle()
    expect(input('other-name').value).toBe('')
    ;(byTestId('other-device-1-3')!.closest('tr') as HTMLElement).click()
    await settle()
    expect(input('other-name').value).toBe('Custom_0195')
    expect(byTestId('other-endpoints')?.textContent).toContain('0/0 0x02 bulk out 64 B')

    await type('other-endpoint', '0X02')
    await type('other-interface', '256')
    ;(byTestId('other-submit') as HTMLButtonElement).click()
    await until(() => expect(text()).toContain('0x and two hex digits'))
    expect(text()).toContain('A number from 0 to 255')
    expect(sent.filter((r) => r.method === 'POST')).toHaveLength(0)

    await type('other-endpoint', '')
    await type('other-interface', '')
    ;(byTestId('other-submit') as HTMLButtonElement).click()
    await until(() => expect(sent.filter((r) => r.method === 'POST')).toHaveLength(1))
    expect(sent.find((r) => r.method === 'POST')?.body).toEqual({
      device: '1-3',
      name: 'Custom_0195',
      transport: 'kestova-usb',
      out_endpoint: '',
      interface_number: '',
      alternate_setting: '',
    })
  })
})
