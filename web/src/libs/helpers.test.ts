import { describe, expect, it } from 'vitest'
import { formatDateTime, isZeroTime } from './dayjs'
import {
  formatBytes,
  formatDuration,
  formatPercent,
  formatTemperature,
  newRequestId,
  usedRatio,
} from './helpers'

describe('formats', () => {
  it.each([
    [undefined, undefined, '—'],
    [null, undefined, '—'],
    [Number.NaN, undefined, '—'],
    [0, undefined, '0 B'],
    [1023, undefined, '1023 B'],
    [1024, undefined, '1.0 KiB'],
    [1536, undefined, '1.5 KiB'],
    [1536, 2, '1.50 KiB'],
    [5 * 1024 ** 3, undefined, '5.0 GiB'],
    [3 * 1024 ** 6, undefined, '3072.0 PiB'],
  ])('formatBytes(%s, %s) = %s', (bytes, digits, want) => {
    expect(formatBytes(bytes, digits)).toBe(want)
  })

  it.each([
    [undefined, undefined, '—'],
    [0, undefined, '0 %'],
    [12.345, undefined, '12 %'],
    [12.345, 1, '12.3 %'],
  ])('formatPercent(%s, %s) = %s', (value, digits, want) => {
    expect(formatPercent(value, digits)).toBe(want)
  })

  it.each([
    [undefined, 100, 0],
    [50, undefined, 0],
    [50, 0, 0],
    [0, 100, 0],
    [50, -10, 0],
    [1, 3, 33],
    [2, 3, 67],
    [150, 100, 100],
  ])('usedRatio(%s, %s) = %s', (used, total, want) => {
    expect(usedRatio(used, total)).toBe(want)
  })

  it.each([
    [undefined, '—'],
    [Number.NaN, '—'],
    [-1, '—'],
    [0, '00:00:00'],
    [59.9, '00:00:59'],
    [86399, '23:59:59'],
    [86400, '1d 00:00'],
    [86400 + 3600 + 60 + 1, '1d 01:01'],
    [12 * 86400 + 23 * 3600 + 59 * 60, '12d 23:59'],
  ])('formatDuration(%s) = %s', (seconds, want) => {
    expect(formatDuration(seconds)).toBe(want)
  })

  it.each([
    [undefined, '—'],
    [Number.NaN, '—'],
    [0, '—'],
    [41.26, '41.3 °C'],
    [-5, '-5.0 °C'],
  ])('formatTemperature(%s) = %s', (celsius, want) => {
    expect(formatTemperature(celsius)).toBe(want)
  })

  it.each([
    ['', true],
    [undefined, true],
    [null, true],
    ['0001-01-01T00:00:00Z', true],
    ['0001-01-01T00:00:00.5+02:00', true],
    ['2024-03-05T08:09:00Z', false],
  ])('isZeroTime(%s) = %s', (value, want) => {
    expect(isZeroTime(value)).toBe(want)
  })

  it('formats times in the browser zone as day.month.year hours:minutes', () => {
    expect(formatDateTime('')).toBe('')
    const local = new Date(2024, 2, 5, 8, 9, 30)
    expect(formatDateTime(local.toISOString())).toBe('05.03.2024 08:09')
  })
})

describe('newRequestId', () => {
  it('is a lower-case version-4 UUID, fresh each time', () => {
    const ids = new Set<string>()
    for (let i = 0; i < 200; i++) {
      const id = newRequestId()
      expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/)
      ids.add(id)
    }
    expect(ids.size).toBe(200)
  })
})
