const MISSING = '—'

type MaybeNumber = number | null | undefined

function isMissing(value: MaybeNumber): value is null | undefined {
  return value === null || value === undefined
}

// A version-4 UUID. Plain-HTTP pages have no crypto.randomUUID, but they do
// have getRandomValues.
export function newRequestId(): string {
  const bytes = new Uint8Array(16)
  if (globalThis.crypto?.getRandomValues) {
    globalThis.crypto.getRandomValues(bytes)
  } else {
    for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256)
  }
  bytes[6] = (bytes[6] & 0x0f) | 0x40
  bytes[8] = (bytes[8] & 0x3f) | 0x80
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`
}

const BYTE_UNITS = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB']

export function formatBytes(bytes: MaybeNumber, digits = 1): string {
  if (isMissing(bytes) || Number.isNaN(bytes)) return MISSING
  if (Math.abs(bytes) < 1024) return `${bytes} B`
  let value = bytes / 1024
  let unit = 0
  while (Math.abs(value) >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024
    unit++
  }
  return `${value.toFixed(digits)} ${BYTE_UNITS[unit]}`
}

export function formatPercent(value: MaybeNumber, digits = 0): string {
  if (isMissing(value) || Number.isNaN(value)) return MISSING
  return `${value.toFixed(digits)} %`
}

export function usedRatio(used: MaybeNumber, total: MaybeNumber): number {
  if (isMissing(used) || isMissing(total) || !used || !total || total <= 0) return 0
  return Math.min(100, Math.round((used / total) * 100))
}

function pad2(n: number): string {
  return String(n).padStart(2, '0')
}

export function formatDuration(seconds: MaybeNumber): string {
  if (isMissing(seconds) || Number.isNaN(seconds) || seconds < 0) return MISSING
  const whole = Math.floor(seconds)
  const days = Math.floor(whole / 86400)
  const hours = Math.floor((whole % 86400) / 3600)
  const minutes = Math.floor((whole % 3600) / 60)
  const secs = whole % 60
  if (days > 0) return `${days}d ${pad2(hours)}:${pad2(minutes)}`
  return `${pad2(hours)}:${pad2(minutes)}:${pad2(secs)}`
}

export function formatTemperature(celsius: MaybeNumber): string {
  if (isMissing(celsius) || Number.isNaN(celsius) || celsius === 0) return MISSING
  return `${celsius.toFixed(1)} °C`
}
