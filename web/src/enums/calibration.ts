import type { TagColor } from '@/components/app/types'

export interface CalibrationAppearance {
  icon: string
  color: TagColor
  live: boolean
}

export const CALIBRATION_STATE_APPEARANCE: Record<string, CalibrationAppearance> = {
  idle: { icon: 'i-lucide-circle-dashed', color: 'neutral', live: false },
  starting: { icon: 'i-lucide-loader', color: 'info', live: true },
  capturing: { icon: 'i-lucide-crosshair', color: 'primary', live: true },
  solving: { icon: 'i-lucide-sigma', color: 'info', live: true },
  verifying: { icon: 'i-lucide-scan-eye', color: 'info', live: true },
  passed: { icon: 'i-lucide-circle-check', color: 'success', live: false },
  failed: { icon: 'i-lucide-circle-x', color: 'error', live: false },
  aborted: { icon: 'i-lucide-circle-slash', color: 'warning', live: false },
}

export const CALIBRATION_TARGETS = 9

export function calibrationAppearance(state?: string): CalibrationAppearance {
  return (state && Object.hasOwn(CALIBRATION_STATE_APPEARANCE, state) && CALIBRATION_STATE_APPEARANCE[state]) ||
    CALIBRATION_STATE_APPEARANCE.idle
}

export function isCalibrationLive(state?: string): boolean {
  return calibrationAppearance(state).live
}

// A fraction as a percentage with two decimals.
export function formatFraction(value: number | null | undefined): string {
  if (value === undefined || value === null || Number.isNaN(value)) return '—'
  return `${(value * 100).toFixed(2)} %`
}
