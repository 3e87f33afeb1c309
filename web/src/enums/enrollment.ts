import type { TagColor } from '@/components/app/types'

export interface EnrollmentStateAppearance {
  icon: string
  tone: TagColor
  // Whether the join code means anything in this state.
  showsCode: boolean
  spins: boolean
}

export const ENROLLMENT_STATE_APPEARANCE: Record<string, EnrollmentStateAppearance> = {
  waiting_network: { icon: 'i-lucide-wifi-off', tone: 'warning', showsCode: false, spins: false },
  requesting: { icon: 'i-lucide-loader-circle', tone: 'neutral', showsCode: false, spins: true },
  updating: { icon: 'i-lucide-loader-circle', tone: 'primary', showsCode: false, spins: true },
  pending: { icon: 'i-lucide-qr-code', tone: 'primary', showsCode: true, spins: false },
  claimed: { icon: 'i-lucide-link', tone: 'secondary', showsCode: false, spins: false },
  provisioning: { icon: 'i-lucide-loader-circle', tone: 'secondary', showsCode: false, spins: true },
  enrolled: { icon: 'i-lucide-circle-check', tone: 'success', showsCode: false, spins: false },
  expired: { icon: 'i-lucide-timer-off', tone: 'warning', showsCode: false, spins: false },
  rejected: { icon: 'i-lucide-shield-alert', tone: 'error', showsCode: false, spins: false },
  failed: { icon: 'i-lucide-triangle-alert', tone: 'error', showsCode: false, spins: false },
  decommissioned: { icon: 'i-lucide-circle-slash', tone: 'error', showsCode: false, spins: false },
}

// A state the table does not know looks like "requesting".
export function enrollmentStateAppearance(state: string | undefined): EnrollmentStateAppearance {
  return (state && ENROLLMENT_STATE_APPEARANCE[state]) || ENROLLMENT_STATE_APPEARANCE.requesting
}

export type StepColor = 'dimmed' | 'primary' | 'secondary' | 'error'

export interface StepStateAppearance {
  icon: string
  color: StepColor
  spins: boolean
}

export const STEP_STATE_APPEARANCE: Record<string, StepStateAppearance> = {
  pending: { icon: 'i-lucide-circle', color: 'dimmed', spins: false },
  running: { icon: 'i-lucide-loader-circle', color: 'primary', spins: true },
  done: { icon: 'i-lucide-circle-check', color: 'secondary', spins: false },
  skipped: { icon: 'i-lucide-circle-minus', color: 'dimmed', spins: false },
  failed: { icon: 'i-lucide-circle-x', color: 'error', spins: false },
}

// A step never seen, or in a state the table does not know, is pending.
export function stepStateAppearance(state: string | undefined): StepStateAppearance {
  return (state && STEP_STATE_APPEARANCE[state]) || STEP_STATE_APPEARANCE.pending
}
