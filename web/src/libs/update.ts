import type { TagItem } from '@/components/app/types'
import { formatDateTime, isZeroTime } from '@/libs/dayjs'
import { t } from '@/libs/i18n'
import type { IUpdateOverview } from '@/types/agent'

// The makers' own archive, by the origin word of its release file.
export function isKestova(origin: string | undefined): boolean {
  return (origin ?? '').split(',').some((piece) => piece.trim().split(':')[0].trim().toLowerCase() === 'kestova')
}

export function transactionSource(source: string | undefined): string {
  switch (source) {
    case 'command':
      return t('update.source_command')
    case 'local':
      return t('update.source_local')
    case 'window':
      return t('update.source_window')
    case 'boot':
      return t('update.source_boot')
    default:
      return t('update.source_unknown')
  }
}

export function transactionDescription(overview: IUpdateOverview | null): string {
  const tx = overview?.transaction
  if (!tx?.unit) return ''
  const parts = [t('update.transaction_source', { source: transactionSource(tx.source) })]
  if (tx.started_at && !isZeroTime(tx.started_at))
    parts.push(t('update.transaction_started', { time: formatDateTime(tx.started_at) }))
  if (tx.packages?.length) parts.push(t('update.transaction_packages', { packages: tx.packages.join(', ') }))
  parts.push(t('update.transaction_unit', { unit: tx.unit }))
  return parts.join(' ')
}

// The banner's sentences, one a line: two of them end without a full stop.
export function rebootDescription(overview: IUpdateOverview | null): string[] {
  const parts = [t('update.reboot_banner_body', { window: overview?.maintenance_window || '—' })]
  if (overview?.reboot_packages?.length)
    parts.push(t('update.reboot_banner_pkgs', { packages: overview.reboot_packages.join(', ') }))
  const at = overview?.status?.reboot_scheduled_at
  if (at && !isZeroTime(at)) parts.push(t('update.reboot_scheduled', { time: formatDateTime(at) }))
  return parts
}

export function lastApplyTag(exitCode: number | undefined): TagItem {
  const code = exitCode ?? 0
  if (code === 0) return { label: t('update.last_apply_ok'), color: 'secondary' }
  if (code === -1) return { label: t('update.last_apply_run'), color: 'info' }
  return { label: t('update.last_apply_bad', { code }), color: 'error' }
}
