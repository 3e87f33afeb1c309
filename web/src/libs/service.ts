import type { TagItem } from '@/components/app/types'
import { t } from '@/libs/i18n'

// The units the agent watches, in their display order; no other unit can be
// restarted from the web interface.
export const SERVICE_NAMES = ['pos', 'cups', 'teleport', 'rustdesk', 'ssh', 'gnome-session', 'pos-frontend'] as const
export type ServiceName = (typeof SERVICE_NAMES)[number]

export function isServiceName(name: string): name is ServiceName {
  return (SERVICE_NAMES as readonly string[]).includes(name)
}

export function getServiceLabel(name: string): string {
  return isServiceName(name) ? t(`service.names.${name}`) : name
}

// A unit without a state text is one whose status the agent could not read
// (it leaves such a unit out of its report): nothing is known of it.
export function serviceUnread(state: string): boolean {
  return state === ''
}

export function getServiceState(state: string, healthy: boolean): TagItem {
  switch (state) {
    case '':
      return { label: t('service.state.unread'), color: 'warning' }
    case 'active':
      return { label: t('service.state.active'), color: healthy ? 'success' : 'warning' }
    case 'inactive':
      // A unit that is not there is healthy while inactive.
      return healthy
        ? { label: t('service.state.absent'), color: 'neutral' }
        : { label: t('service.state.inactive'), color: 'warning' }
    case 'failed':
      return { label: t('service.state.failed'), color: 'error' }
    default:
      return { label: state, color: 'neutral' }
  }
}
