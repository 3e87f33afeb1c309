// The calibration kiosk's poll bookkeeping apart from any DOM: which state
// counts as shown and held, and the query that says so.
import { geometryQuery, type PanelGeometryInput } from '@/libs/enrollDisplay'
import type { CalibrationView } from '@/types/agent'

export const FALLBACK_POLL_MS = 250
export const FALLBACK_RESULT_HOLD_MS = 2500
export const RESULT_STATES = ['passed', 'failed', 'aborted']

export function holdMs(state: string | null, view: CalibrationView | null): number {
  if (!state || !RESULT_STATES.includes(state)) return 0
  const hold = view?.result_hold_ms ?? 0
  return hold > 0 ? hold : FALLBACK_RESULT_HOLD_MS
}

export function pollMs(view: CalibrationView | null): number {
  const ms = view?.poll_interval_ms ?? 0
  return ms > 0 ? ms : FALLBACK_POLL_MS
}

export class CalibrateKiosk {
  view: CalibrationView | null = null
  reachable = true
  painted = false
  shownState: string | null = null
  stateShownAt = 0
  heldState: string | null = null

  // Before each poll: a shown state that stood for its hold becomes held.
  noteHeld(now: number) {
    if (this.shownState !== null && now - this.stateShownAt >= holdMs(this.shownState, this.view))
      this.heldState = this.shownState
  }

  query(g: PanelGeometryInput): string {
    const parts: string[] = []
    if (this.painted) parts.push('painted=1')
    if (this.shownState) parts.push(`shown=${encodeURIComponent(this.shownState)}`)
    if (this.heldState) parts.push(`held=${encodeURIComponent(this.heldState)}`)
    parts.push(...geometryQuery(g))
    return parts.join('&')
  }

  // The answer of a poll; the received state when it differs from the one
  // shown (the caller notes it as shown after two frames).
  answer(view: CalibrationView | null): string | null {
    if (!view) {
      this.reachable = false
      return null
    }
    this.reachable = true
    this.view = view
    const state = view.state || 'idle'
    return state !== this.shownState ? state : null
  }

  noteShown(state: string, now: number) {
    this.shownState = state
    this.stateShownAt = now
  }

  state(): string {
    return this.view?.state || 'idle'
  }
}
