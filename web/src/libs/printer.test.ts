import { describe, expect, it } from 'vitest'
import {
  ENDPOINT_PATTERN,
  getPrinterBinding,
  getPrinterReasons,
  getPrinterRejecting,
  getPrinterState,
  getPrinterTransport,
  isByte,
  printerInterfaceTriple,
  QUEUE_NAME_PATTERN,
  TTY_PATTERN,
} from './printer'

describe('printer badges', () => {
  it.each([
    ['usb://EPSON/TM-T20?serial=X1', 'Serial number'],
    ['kestova-usb://04b8:0202?serial=X1', 'Serial number'],
    ['kestova-usb://04b8:0202', 'VID:PID'],
    ['usb://EPSON/TM-T20', 'Model'],
    ['serial:/dev/ttyUSB0?baud=9600', null],
    ['socket://10.0.0.5', null],
    ['', null],
  ])('binding of %s', (uri, want) => {
    expect(getPrinterBinding({ device_uri: uri })?.label ?? null).toBe(want)
  })

  it.each([
    ['idle', 'Idle', 'success'],
    ['processing', 'Printing', 'info'],
    ['stopped', 'Stopped', 'error'],
    ['offline', 'Offline', 'warning'],
    ['paused-ish', 'paused-ish', 'neutral'],
    ['', '—', 'neutral'],
  ])('state %s', (state, label, color) => {
    expect(getPrinterState(state)).toEqual({ label, color })
  })

  it.each([
    [true, 'idle', 'Rejecting jobs'],
    [true, 'stopped', null],
    [false, 'idle', null],
    [undefined, 'idle', null],
  ])('rejecting %s in %s', (rejecting, state, want) => {
    expect(getPrinterRejecting({ rejecting, state })?.label ?? null).toBe(want)
  })

  it('reasons drop "none" and empties and colour by suffix', () => {
    expect(getPrinterReasons(['none', '', 'media-empty-warning', 'offline-report', 'door-open-error'])).toEqual([
      { label: 'media-empty-warning', color: 'warning' },
      { label: 'offline-report', color: 'neutral' },
      { label: 'door-open-error', color: 'error' },
    ])
    expect(getPrinterReasons(null)).toEqual([])
  })

  it.each([
    ['cups-usb', 'USB'],
    ['kestova-usb', 'Kestova USB'],
    ['serial', 'Serial'],
    ['ipp', 'ipp'],
    ['', '—'],
    [undefined, '—'],
  ])('transport %s', (transport, want) => {
    expect(getPrinterTransport(transport)).toBe(want)
  })

  it('interface triple needs all three', () => {
    expect(printerInterfaceTriple('ff', '00', '00')).toBe('ff/00/00')
    expect(printerInterfaceTriple('ff', '', '00')).toBe('—')
  })
})

describe('printer form rules', () => {
  it.each([
    ['0x02', true],
    ['0xAF', true],
    ['0x2', false],
    ['0X02', false],
    ['02', false],
  ])('endpoint %s', (text, ok) => {
    expect(ENDPOINT_PATTERN.test(text)).toBe(ok)
  })

  it.each([
    ['0', true],
    ['255', true],
    ['256', false],
    ['1000', false],
    ['-1', false],
    ['1.5', false],
  ])('byte %s', (text, ok) => {
    expect(isByte(text)).toBe(ok)
  })

  it('queue names and ttys', () => {
    expect(QUEUE_NAME_PATTERN.test('Receipt_1-a')).toBe(true)
    expect(QUEUE_NAME_PATTERN.test('Receipt 1')).toBe(false)
    expect(TTY_PATTERN.test('/dev/ttyUSB0')).toBe(true)
    expect(TTY_PATTERN.test('ttyUSB0')).toBe(false)
    expect(TTY_PATTERN.test('/dev/tty USB0')).toBe(false)
  })
})
