// The enrollment kiosk's derived texts, apart from any DOM.
import { isKnownMessageCode, isTerminalRefusal } from '@/enums/enrollment'
import { i18n, t } from '@/libs/i18n'

const has = (key: string) => i18n.global.te(key)
import type { EnrollmentStepView, EnrollmentUpgradeView, EnrollmentView } from '@/types/agent'

const KNOWN_STATES = [
  'waiting_network',
  'requesting',
  'updating',
  'pending',
  'claimed',
  'provisioning',
  'enrolled',
  'expired',
  'rejected',
  'failed',
  'decommissioned',
]
const known = (state: string) => (KNOWN_STATES.includes(state) ? state : 'requesting')

export const stateText = (state: string) => t(`enroll.state.${known(state)}`)
export const stateDetail = (state: string) => t(`enroll.detail.${known(state)}`)

export function upgradePercent(u: EnrollmentUpgradeView): number {
  const total = u.total ?? 0
  if (total > 0) return Math.min(100, Math.round((Math.min(u.done ?? 0, total) / total) * 100))
  return Math.min(100, Math.max(0, u.percent ?? 0))
}

export function upgradeHeadline(u: EnrollmentUpgradeView): string {
  const total = u.total ?? 0
  const done = Math.min(u.done ?? 0, total)
  if (u.phase === 'failed')
    return (u.attempts ?? 0) > 1 ? t('enroll.upgrade.attempts', { attempts: u.attempts! }) : t('enroll.upgrade.failed')
  if (u.kind === 'boot') return total > 0 ? t('enroll.upgrade.boot_counted', { done, total }) : t('enroll.upgrade.boot_title')
  return total > 0 ? t('enroll.upgrade.counted', { done, total }) : t('enroll.upgrade.title')
}

export function upgradeDetail(u: EnrollmentUpgradeView): string {
  if (u.phase === 'failed') return ''
  if (u.phase === 'index') return t('enroll.upgrade.phase.index')
  return u.detail || t('enroll.upgrade.phase.upgrade')
}

export function elapsed(seconds: number | undefined): string {
  if (!seconds || seconds <= 0) return ''
  const s = Math.floor(seconds)
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`
}

export interface StepMeter {
  label: string
  // A fraction in percent, or null for the moving bar.
  percent: number | null
}

export function stepLabel(name: string): string {
  const key = `enroll.steps.${name}`
  return has(key) ? t(key) : name
}

export function stepMeter(steps: EnrollmentStepView[] | null | undefined): StepMeter | null {
  const step = (steps ?? []).find((s) => s.progress?.phase === 'downloading' || s.progress?.phase === 'installing')
  if (!step) return null
  const subjectKey = `enroll.progress.subject.${step.name}`
  const subject = has(subjectKey) ? t(subjectKey) : stepLabel(step.name).toLowerCase()
  const p = step.progress!
  if (p.phase === 'installing') return { label: t('enroll.progress.installing', { subject }), percent: null }
  const total = p.total_bytes ?? 0
  if (total <= 0) return { label: t('enroll.progress.title', { subject }), percent: null }
  const done = Math.min(p.done_bytes ?? 0, total)
  return {
    label: t('enroll.progress.counted', {
      subject,
      done: Math.floor(done / 1_000_000),
      total: Math.floor(total / 1_000_000),
    }),
    percent: Math.min(100, Math.round((done / total) * 100)),
  }
}

export type Dot = 'faint' | 'error' | 'secondary' | 'warning'

export function networkStatus(
  answered: boolean,
  reachable: boolean,
  view: EnrollmentView | null,
  updateShown: boolean,
  screen: string,
): { text: string; dot: Dot } {
  const bootUpdate = view?.upgrade?.kind === 'boot' && screen === 'updating'
  if (!answered) return { text: t('enroll.network.checking'), dot: 'faint' }
  if (!reachable && !bootUpdate) return { text: t('enroll.network.agent_unreachable'), dot: 'error' }
  if (view?.link_up === false) return { text: t('enroll.network.no_link'), dot: 'error' }
  if (updateShown) return { text: t('enroll.network.link_ok'), dot: 'secondary' }
  if (isTerminalRefusal(screen)) return { text: t('enroll.network.server_reachable'), dot: 'secondary' }
  if (view?.backend_known === false) return { text: t('enroll.network.server_unknown'), dot: 'faint' }
  if (view?.backend_reachable === false) return { text: t('enroll.network.no_backend'), dot: 'warning' }
  return { text: t('enroll.network.ok'), dot: 'secondary' }
}

export function detailLine(reachable: boolean, view: EnrollmentView | null, screen: string): string {
  if (!reachable) return t('enroll.detail.agent_unreachable')
  const code = view?.message_code
  if (code && isKnownMessageCode(code)) return t(`enroll.message.${code}`)
  return stateDetail(screen)
}
