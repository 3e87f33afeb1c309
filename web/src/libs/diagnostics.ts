import type { TagItem } from '@/components/app/types'
import { t } from '@/libs/i18n'
import { getServiceLabel } from '@/libs/service'
import type { BackupResult, DiagnosticsBundle } from '@/types/agent'

// The closed set of units the agent reads the journal of; '' is the whole boot.
export const DIAGNOSTICS_UNITS = ['', 'kestova-pos-agent', 'pos', 'cups', 'ssh', 'teleport', 'rustdesk', 'gdm', 'enrollment'] as const
export type DiagnosticsUnit = (typeof DIAGNOSTICS_UNITS)[number]

export function unitLabel(unit: DiagnosticsUnit): string {
  switch (unit) {
    case '':
      return t('diagnostics.unit_boot')
    case 'kestova-pos-agent':
      return t('diagnostics.unit_agent')
    case 'gdm':
      return t('diagnostics.unit_gdm')
    case 'enrollment':
      return t('diagnostics.unit_enrollment')
    default:
      return getServiceLabel(unit)
  }
}

export function periodLabel(seconds: number): string {
  if (seconds % 86400 === 0 && seconds > 86400) return t('diagnostics.last_days', { days: seconds / 86400 })
  if (seconds % 3600 === 0) return t('diagnostics.last_hours', { hours: seconds / 3600 })
  return t('diagnostics.last_minutes', { minutes: seconds / 60 })
}

export const JOURNAL_PERIODS = [300, 1800, 3600, 21600, 86400]
export const JOURNAL_LINES = [200, 500, 1000, 5000]
export const BUNDLE_PERIODS = [3600, 86400, 604800]

export function bundleState(bundle: DiagnosticsBundle): TagItem {
  if (bundle.uploaded) return { label: t('diagnostics.uploaded'), color: 'success' }
  if (bundle.local) return { label: t('diagnostics.on_terminal'), color: 'neutral' }
  return { label: t('diagnostics.upload_pending'), color: 'warning' }
}

export function backupState(backup: BackupResult): TagItem {
  if (backup.uploaded) return { label: t('backup.on_server'), color: 'success' }
  if (backup.send_state === 'sending') return { label: t('backup.sending'), color: 'info' }
  if (backup.send_state === 'failed') return { label: t('backup.send_failed_tag'), color: 'error' }
  return { label: t('backup.on_terminal'), color: 'neutral' }
}
