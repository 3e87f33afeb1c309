import { describe, expect, it } from 'vitest'
import {
  CIDR_PATTERN,
  formatSignal,
  getInterfaceStateTag,
  getMethodLabel,
  IPV4_PATTERN,
  isSecured,
  isWireless,
  parseDnsList,
  serverReachTag,
} from './network'
import { networkStatus } from './enrollTexts'

describe('network formats', () => {
  it.each([
    ['192.168.1.50', true],
    ['255.255.255.255', true],
    ['0.0.0.0', true],
    ['192.168.1.256', false],
    ['192.168.01.5', false],
    ['192.168.1', false],
    ['192.168.1.50/24', false],
  ])('IPv4 %s', (text, ok) => {
    expect(IPV4_PATTERN.test(text)).toBe(ok)
  })

  it.each([
    ['192.168.1.50/24', true],
    ['10.0.0.1/0', true],
    ['10.0.0.1/32', true],
    ['10.0.0.1/33', false],
    ['192.168.1.50', false],
    ['192.168.1.50/', false],
  ])('address with prefix %s', (text, ok) => {
    expect(CIDR_PATTERN.test(text)).toBe(ok)
  })

  it('DNS lists are trimmed and lose empty entries', () => {
    expect(parseDnsList(' 1.1.1.1 , ,9.9.9.9 ')).toEqual(['1.1.1.1', '9.9.9.9'])
    expect(parseDnsList('')).toEqual([])
  })

  it.each([
    [-61, '-61 dBm'],
    [72, '72 %'],
    [0, '—'],
    [Number.NaN, '—'],
    [undefined, '—'],
  ])('signal %s', (signal, want) => {
    expect(formatSignal(signal)).toBe(want)
  })

  it.each([
    ['connected', 'success'],
    ['disconnected', 'warning'],
    ['connecting (getting IP configuration)', 'info'],
    ['unavailable', 'neutral'],
    ['unmanaged', 'neutral'],
    ['', 'warning'],
  ])('interface state %s', (state, color) => {
    expect(getInterfaceStateTag(state).color).toBe(color)
  })

  it('empty interface state reads Unknown', () => {
    expect(getInterfaceStateTag('').label).toBe('Unknown')
  })

  it.each([
    ['WPA2', true],
    ['--', false],
    [' none ', false],
    ['Open', false],
    ['', false],
  ])('secured %s', (security, want) => {
    expect(isSecured(security)).toBe(want)
  })

  it('wireless and method labels', () => {
    expect(isWireless({ type: 'WiFi' })).toBe(true)
    expect(isWireless({ type: 'ethernet' })).toBe(false)
    expect(getMethodLabel('manual')).toBe('Static')
    expect(getMethodLabel('AUTO')).toBe('DHCP')
    expect(getMethodLabel('')).toBe('—')
  })
})

// The one reading of the server's reachability, on the pages and the kiosk:
// not yet known before any exchange ended, never "Unreachable" then.
describe('server reachability', () => {
  it.each([
    [false, false, 'Not yet known', 'neutral', 'Network OK, server not yet known'],
    [false, true, 'Unreachable', 'warning', 'Server unreachable'],
    [true, true, 'Reachable', 'success', 'Network and server OK'],
    [true, undefined, 'Reachable', 'success', 'Network and server OK'],
  ])('reachable %s, known %s: %s', (reachable, known, label, color, kiosk) => {
    expect(serverReachTag(reachable, known)).toEqual({ label, color })
    const view = { state: 'pending', link_up: true, backend_reachable: reachable, backend_known: known }
    expect(networkStatus(true, true, view, false, 'pending').text).toBe(kiosk)
  })
})
