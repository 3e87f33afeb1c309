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

export const TERMINAL_STEP_STATES = ['done', 'skipped', 'failed'] as const
export const TERMINAL_REFUSAL_STATES = ['decommissioned', 'rejected'] as const
export const KNOWN_MESSAGE_CODES = ['decommissioned', 'refused', 'unreachable', 'no_network', 'step_failed'] as const

export const isTerminalStep = (state: string | undefined) => (TERMINAL_STEP_STATES as readonly string[]).includes(state ?? '')
export const isTerminalRefusal = (state: string | undefined) =>
  (TERMINAL_REFUSAL_STATES as readonly string[]).includes(state ?? '')
export const isKnownMessageCode = (code: string | undefined) =>
  (KNOWN_MESSAGE_CODES as readonly string[]).includes(code ?? '')

export const MIN_STATE_MS = 1000
export const MIN_STATE_CLAIMED_MS = 2500
export const MIN_STATE_ENROLLED_MS = 1500

export function minStateMs(state: string | null | undefined): number {
  if (state === 'claimed') return MIN_STATE_CLAIMED_MS
  if (state === 'enrolled') return MIN_STATE_ENROLLED_MS
  return MIN_STATE_MS
}
