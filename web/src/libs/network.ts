import type { TagItem } from '@/components/app/types'
import { t } from '@/libs/i18n'
import type { FetchReply } from '@/stores/fetch'

const OCTET = '(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)'
const IPV4 = `(${OCTET}\\.){3}${OCTET}`

// Four decimal octets 0-255, no leading zeros.
export const IPV4_PATTERN = new RegExp(`^${IPV4}$`)
// A static address must carry its prefix: the agent does not guess a netmask.
export const CIDR_PATTERN = new RegExp(`^${IPV4}\\/(3[0-2]|[12]?\\d)$`)

// The agent's one reading of the server's reachability, as every page shows
// it: not yet known before any exchange with the server ended.
export function serverReachTag(reachable: boolean | undefined, known: boolean | undefined): TagItem {
  if (known === false) return { label: t('general.server_unknown'), color: 'neutral' }
  return reachable
    ? { label: t('general.server_reachable'), color: 'success' }
    : { label: t('general.server_unreachable'), color: 'warning' }
}

export function parseDnsList(text: string): string[] {
  return text
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '')
}

export function formatDnsList(list: readonly string[] | null | undefined): string {
  return (list ?? []).join(', ')
}

// Negative: the link's dBm; positive: a scan's percentage.
export function formatSignal(signal: number | null | undefined): string {
  if (signal === undefined || signal === null || Number.isNaN(signal) || signal === 0) return '—'
  return signal < 0 ? `${signal} dBm` : `${signal} %`
}

export function getInterfaceStateTag(state: string | undefined): TagItem {
  const text = state ?? ''
  const s = text.toLowerCase()
  if (s.includes('unavailable') || s.includes('unmanaged')) return { label: text, color: 'neutral' }
  if (s.includes('connected') && !s.includes('dis')) return { label: text, color: 'success' }
  if (s.includes('connecting') || s.includes('prepare') || s.includes('config')) return { label: text, color: 'info' }
  return { label: text || t('network.state_unknown'), color: 'warning' }
}

export function isWireless(iface: { type?: string }): boolean {
  const type = (iface.type ?? '').toLowerCase()
  return type.includes('wifi') || type.includes('wireless')
}

export function isSecured(security: string | undefined): boolean {
  const s = (security ?? '').trim().toLowerCase()
  return s !== '' && s !== '--' && s !== 'none' && s !== 'open'
}

export function getMethodLabel(method: string | undefined): string {
  const m = (method ?? '').toLowerCase()
  if (m === 'static' || m === 'manual') return t('network.method_static')
  if (m === 'dhcp' || m === 'auto') return t('network.method_dhcp')
  return method || '—'
}

// A change of the network is taken when the agent says so, and also when no
// answer came: the link it was sent over may be the one that changed.
export function appliedText(reply: FetchReply<unknown>, done: string): string | null {
  if (reply.status === 200) return done
  return reply.status === null ? t('network.applied_lost') : null
}
