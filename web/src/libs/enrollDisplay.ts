// What the enrollment kiosk puts on the panel, apart from any DOM: the queue
// of states each shown for its minimum, the step rows each shown for 700 ms,
// the paint and hold reports and the poll cadence. Times are milliseconds
// from the page's clock, handed in by the caller.
import { isTerminalStep, minStateMs } from '@/enums/enrollment'
import type { EnrollmentView } from '@/types/agent'

export const POLL_INTERVAL_MS = 1000
export const POLL_INTERVAL_ACTIVE_MS = 500
export const MIN_STEP_MS = 700
export const DISPLAY_TICK_MS = 100
export const MAX_QUEUED_STATES = 6

export interface StepRow {
  name: string
  shown: string
  queue: string[]
  changedAt: number
}

export class EnrollDisplay {
  view: EnrollmentView | null = null
  reachable = true
  answered = false
  shownState: string | null = null
  queue: string[] = []
  cursor = 0
  heldState: string | null = null
  paintedState: string | null = null
  paintedAt = 0
  started = false
  steps = new Map<string, StepRow>()
  private firstVersion = ''
  private reloading = false
  private newestHandled = 0

  // One answer of the poll numbered seq (numbered as sent). An answer older
  // than the newest one handled is dropped: a stale "pending" must not bring
  // the join code back. True when the page must reload for a new agent.
  answer(seq: number, view: EnrollmentView | null, now: number): boolean {
    if (seq <= this.newestHandled) return false
    this.newestHandled = seq
    this.answered = true
    if (!view) {
      this.reachable = false
      return false
    }
    this.reachable = true
    const first = this.view === null
    this.view = view
    let reload = false
    const version = view.agent_version ?? ''
    if (version) {
      if (!this.firstVersion) this.firstVersion = version
      else if (version !== this.firstVersion && !this.reloading) reload = this.reloading = true
    }
    if (first) this.takeFirst(view)
    else this.feed(view)
    this.feedSteps(view, now)
    if (this.screenState() === 'enrolled') {
      for (const row of this.steps.values()) {
        if (row.queue.length) {
          row.shown = row.queue[row.queue.length - 1]
          row.queue = []
          row.changedAt = now
        }
      }
    }
    return reload
  }

  private takeFirst(view: EnrollmentView) {
    let state = view.state ?? ''
    if (state === 'claimed' && (view.steps ?? []).some((s) => s.state !== 'pending')) state = 'provisioning'
    this.shownState = state || null
    const timeline = view.state_timeline ?? []
    this.cursor = timeline.length ? timeline[timeline.length - 1].seq : 0
    if (state === 'provisioning' || state === 'enrolled') this.started = true
  }

  private feed(view: EnrollmentView) {
    for (const entry of view.state_timeline ?? []) {
      if (entry.seq <= this.cursor) continue
      this.cursor = entry.seq
      this.offer(entry.state)
    }
    // The agent works out some states without recording them.
    this.offer(view.state ?? '')
  }

  offer(state: string) {
    if (!state) return
    if (state === 'claimed' && this.started) return
    if (state === 'provisioning' || state === 'enrolled') this.started = true
    const last = this.queue.length ? this.queue[this.queue.length - 1] : this.shownState
    if (state === last) return
    this.queue.push(state)
    if (this.queue.length > MAX_QUEUED_STATES) this.queue.splice(0, this.queue.length - MAX_QUEUED_STATES)
  }

  private feedSteps(view: EnrollmentView, now: number) {
    for (const step of view.steps ?? []) {
      const row = this.steps.get(step.name)
      if (!row) {
        this.steps.set(step.name, { name: step.name, shown: step.state, queue: [], changedAt: now })
        continue
      }
      const last = row.queue.length ? row.queue[row.queue.length - 1] : row.shown
      if (step.state !== last) row.queue.push(step.state)
    }
  }

  // The step rows in the order the agent lists them.
  rows(): StepRow[] {
    return (this.view?.steps ?? []).map((s) => this.steps.get(s.name)).filter((r): r is StepRow => !!r)
  }

  // What the screen shows: "enrolled" stays "provisioning" until every row
  // on the screen has finished.
  screenState(): string {
    const state = this.shownState ?? (this.view?.state || 'requesting')
    if (state === 'enrolled' && this.rows().some((r) => !isTerminalStep(r.shown))) return 'provisioning'
    return state
  }

  private rowsSettled(now: number): boolean {
    return this.rows().every((r) => r.queue.length === 0 && now - r.changedAt >= MIN_STEP_MS)
  }

  settled(now: number): boolean {
    const screen = this.screenState()
    if (this.paintedState !== screen) return false
    if (now - this.paintedAt < minStateMs(screen)) return false
    return screen !== 'provisioning' || this.rowsSettled(now)
  }

  noteHeld(now: number) {
    if (this.settled(now)) this.heldState = this.screenState()
  }

  tick(now: number) {
    this.noteHeld(now)
    if (this.queue.length && this.settled(now)) this.shownState = this.queue.shift()!
    for (const row of this.steps.values()) {
      if (row.queue.length && now - row.changedAt >= MIN_STEP_MS) {
        row.shown = row.queue.shift()!
        row.changedAt = now
      }
    }
  }

  // The screen state as the second frame after it was drawn saw it; false
  // when it was painted already.
  painted(state: string, now: number): boolean {
    if (state === this.paintedState) return false
    this.paintedState = state
    this.paintedAt = now
    return true
  }

  pollInterval(): number {
    const raw = this.view?.state
    return raw === 'claimed' || raw === 'provisioning' || this.queue.length ? POLL_INTERVAL_ACTIVE_MS : POLL_INTERVAL_MS
  }
}

export interface PanelGeometryInput {
  innerWidth: number
  innerHeight: number
  devicePixelRatio?: number
  screenWidth?: number
  screenHeight?: number
}

// The poll's query: panel first, then the paint and hold reports, then the
// browser's view of the panel when it has one.
export function enrollQuery(display: EnrollDisplay, g: PanelGeometryInput): string {
  const parts = ['panel=1']
  if (display.paintedState) parts.push(`shown=${encodeURIComponent(display.paintedState)}`)
  if (display.heldState) parts.push(`held=${encodeURIComponent(display.heldState)}`)
  parts.push(...geometryQuery(g))
  return parts.join('&')
}

export function geometryQuery(g: PanelGeometryInput): string[] {
  const vw = Math.round(g.innerWidth)
  const vh = Math.round(g.innerHeight)
  if (!(vw > 0 && vh > 0)) return []
  const screen = `${Math.round(g.screenWidth ?? 0)}x${Math.round(g.screenHeight ?? 0)}`
  return [`vw=${vw}`, `vh=${vh}`, `dpr=${g.devicePixelRatio || 1}`, `screen=${encodeURIComponent(screen)}`]
}
