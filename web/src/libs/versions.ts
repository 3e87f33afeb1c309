import type { InfoRow } from '@/components/info/types'
import { t } from '@/libs/i18n'
import type { VersionReport } from '@/types/agent'

// The ten installed-version rows shared by the status and about pages.
export function versionRows(v: VersionReport, agentFallback = ''): InfoRow[] {
  return [
    { label: t('status.version.kestova_release'), value: v.kestova_release },
    { label: t('status.version.metapackage'), value: v.metapackage },
    { label: t('status.version.base'), value: v.base },
    { label: t('status.version.agent'), value: v.agent || agentFallback },
    { label: t('status.version.guard'), value: v.guard },
    { label: t('status.version.pos'), value: v.pos },
    { label: t('status.version.teleport'), value: v.teleport },
    { label: t('status.version.rustdesk'), value: v.rustdesk },
    { label: t('status.version.jre'), value: v.jre },
    { label: t('status.version.kernel'), value: v.kernel },
  ]
}
