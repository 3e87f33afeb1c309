import type { TagItem } from '@/components/app/types'
import { EMPTY_REASON, REASON_SUFFIX, SERIAL_MARKER, TRANSPORT, URI_SCHEME } from '@/enums/printer'
import { t } from '@/libs/i18n'
import type { FetchReply } from '@/stores/fetch'
import type { Printer } from '@/types/agent'

export function getPrinterState(state: string | undefined): TagItem {
  switch (state) {
    case 'idle':
      return { label: t('printer.state.idle'), color: 'success' }
    case 'processing':
      return { label: t('printer.state.processing'), color: 'info' }
    case 'stopped':
      return { label: t('printer.state.stopped'), color: 'error' }
    case 'offline':
      return { label: t('printer.state.offline'), color: 'warning' }
    default:
      return { label: state || '—', color: 'neutral' }
  }
}

// A stopped queue already shows its error; a missing flag flags nothing.
export function getPrinterRejecting(printer: Pick<Printer, 'rejecting' | 'state'>): TagItem | null {
  if (printer.rejecting !== true || printer.state === 'stopped') return null
  return { label: t('printer.rejecting'), color: 'warning' }
}

// Keywords stay untranslated: they are what a technician looks up.
export function getPrinterReasons(reasons: readonly string[] | null | undefined): TagItem[] {
  return (reasons ?? [])
    .filter((r) => r !== '' && r !== EMPTY_REASON)
    .map((r) => ({
      label: r,
      color: r.endsWith(REASON_SUFFIX.error) ? 'error' : r.endsWith(REASON_SUFFIX.warning) ? 'warning' : 'neutral',
    }))
}

// What identifies the queue, read from its device URI.
export function getPrinterBinding(printer: Pick<Printer, 'device_uri'>): TagItem | null {
  const uri = printer.device_uri ?? ''
  const kestova = uri.startsWith(URI_SCHEME.kestovaUsb)
  if (!kestova && !uri.startsWith(URI_SCHEME.usb)) return null
  if (uri.includes(SERIAL_MARKER)) return { label: t('printer.bound_serial'), color: 'neutral' }
  if (kestova) return { label: t('printer.bound_identity'), color: 'neutral' }
  return { label: t('printer.bound_model'), color: 'neutral' }
}

export function getPrinterTransport(transport: string | undefined): string {
  switch (transport) {
    case TRANSPORT.cupsUsb:
      return t('printer.transport.cups_usb')
    case TRANSPORT.kestovaUsb:
      return t('printer.transport.kestova_usb')
    case TRANSPORT.serial:
      return t('printer.transport.serial')
    default:
      return transport || '—'
  }
}

export function printerDescriptor(value: string | undefined): string {
  return value || '—'
}

export function printerInterfaceTriple(cls?: string, subclass?: string, protocol?: string): string {
  return cls && subclass && protocol ? `${cls}/${subclass}/${protocol}` : '—'
}

export const QUEUE_NAME_PATTERN = /^[A-Za-z0-9_-]+$/
export const TTY_PATTERN = /^\/dev\/[A-Za-z0-9/_.-]+$/
export const ENDPOINT_PATTERN = /^0x[0-9a-fA-F]{2}$/
export const BYTE_PATTERN = /^\d{1,3}$/

export function isByte(text: string): boolean {
  return BYTE_PATTERN.test(text) && Number(text) <= 255
}

// The toast's text for a queue the agent added; null for a refusal.
export function addedText(reply: FetchReply<unknown>, name: string): string | null {
  return reply.status === 201 || reply.status === 200 ? t('printer.added', { name }) : null
}
