import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import router from '@/router'
import {
  advance,
  byTestId,
  codeBoxes,
  dialogButton,
  fakeAgent,
  mountAt,
  settle,
  text,
  typeCode,
  UUID,
  type AgentAnswer,
  type SentRequest,
  takenIn,
  until,
} from '@/testing/pages'
import type { EnrollmentView } from '@/types/agent'

const PENDING: EnrollmentView = {
  hostname: 'till-07',
  serial: 'SN7',
  ipv4: '10.0.0.7',
  agent_version: '1.5.0',
  state: 'pending',
  claimed: false,
  enrolled: false,
  backend_reachable: true,
  code: 'K7Q2-9XMF',
  claim_url: 'https://portal.kestova.example/claim?code=K7Q2-9XMF',
  steps: [],
}
const ENROLLED: EnrollmentView = {
  ...PENDING,
  state: 'enrolled',
  claimed: true,
  enrolled: true,
  code: '',
  claim_url: '',
  steps: [
    { name: 'jwt_persisted', state: 'done' },
    { name: 'pos', state: 'running' },
    { name: 'teleport', state: 'failed', last_error: 'tctl: connection refused' },
    { name: 'marker', state: 'never-heard-of' },
  ],
}

const section = (id: string) => byTestId(id)?.textContent ?? ''

function signIn() {
  localStorage.setItem('JWT', 'tok-1')
}

beforeEach(() => {
  localStorage.clear()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('enrollment page without a session', () => {
  it('shows the join code and its QR code, no actions, and a sign-in that comes back', async () => {
    const sent = fakeAgent(() => ({ status: 200, body: PENDING }))
    await mountAt('/enrollment')
    expect(sent.map((r) => `${r.method} ${r.path}`)).toEqual(['GET /enrollment'])
    expect(byTestId('enrollment-code')?.textContent?.trim()).toBe('K7Q2-9XMF')
    expect(byTestId('enrollment-claim-url')?.textContent).toBe(PENDING.claim_url)
    const qr = document.querySelector('[data-testid="claim-qr"] svg')!
    expect(qr.getAttribute('role')).toBe('img')
    expect(qr.getAttribute('aria-label')).toBe('QR code with the claim link')
    expect(qr.getAttribute('viewBox')).toBe('0 0 33 33')
    expect(section('enrollment-identity')).toContain('Hostnametill-07')
    expect(section('enrollment-state')).toContain('Waiting to be claimed')
    expect(section('enrollment-state')).toContain('ClaimedNo')
    expect(section('enrollment-state')).toContain('ServerReachable')
    expect(byTestId('enrollment-readopt')).toBeNull()
    expect(byTestId('enrollment-danger')).toBeNull()
    expect(byTestId('sidebar')).toBeNull()
    expect(byTestId('enrollment-sign-in')?.getAttribute('href')).toBe('/login?redirect=/enrollment')
  })

  it('shows no join code while provisioning, and the steps with their states', async () => {
    fakeAgent(() => ({ status: 200, body: { ...ENROLLED, state: 'provisioning', code: 'K7Q2-9XMF' } }))
    await mountAt('/enrollment')
    expect(byTestId('enrollment-claim')).toBeNull()
    expect(section('enrollment-state')).toContain('Setting up')
    const steps = [...document.querySelectorAll('[data-testid="enrollment-steps"] li')]
    expect(steps.map((s) => s.textContent?.trim())).toEqual([
      'Identity',
      'Point of sale',
      'Remote accesstctl: connection refused',
      'Finishing',
    ])
    expect(steps[1].querySelector('.animate-spin')).not.toBeNull()
    expect(steps[2].querySelector('.block.text-error')?.textContent).toBe('tctl: connection refused')
    // A state the table does not know looks pending: dimmed.
    expect(steps[3].querySelector('.text-dimmed')).not.toBeNull()
  })

  it('polls every 10 s, hides the code while unreachable, and stops when left', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    let answer: AgentAnswer = { status: 200, body: PENDING }
    const sent = fakeAgent(() => answer)
    await mountAt('/enrollment')
    await takenIn(sent)
    answer = 'down'
    await advance(sent, 10_000, 1000)
    expect(sent).toHaveLength(2)
    expect(byTestId('enrollment-unreachable')?.textContent).toContain('Agent not responding')
    expect(byTestId('enrollment-claim')).toBeNull()
    expect(section('enrollment-identity')).toContain('till-07')

    await router.push('/login')
    await settle()
    await advance(sent, 30_000, 1000)
    expect(sent.filter((r) => r.path === '/enrollment')).toHaveLength(2)
  })
})

describe('enrollment page with a session', () => {
  it('re-adopts after confirmation and reads again', async () => {
    signIn()
    const sent = fakeAgent((r) => (r.method === 'POST' ? { status: 202 } : { status: 200, body: ENROLLED }))
    await mountAt('/enrollment')
    expect(byTestId('sidebar')).not.toBeNull()
    ;(byTestId('enrollment-readopt') as HTMLButtonElement).click()
    await until(() => expect(byTestId('confirm-text')?.textContent).toBe('Request a re-adoption? Nothing local is removed.'))
    dialogButton('Re-adopt').click()
    await until(() => expect(text()).toContain('Re-adoption requested'))
    const post = sent.find((r) => r.method === 'POST')!
    expect(post.path).toBe('/enrollment/readopt')
    expect(post.headers['x-request-id']).toMatch(UUID)
    expect(sent.filter((r) => r.path === '/enrollment')).toHaveLength(2)
  })
})

describe('enrollment page before and beyond what the agent sent', () => {
  it('offers no re-adoption before the first view, and shows no flag the view lacks', async () => {
    signIn()
    let release!: () => void
    const held = new Promise<AgentAnswer>((resolve) => {
      release = () => resolve({ status: 200, body: { hostname: 'till-07', state: 'pending' } })
    })
    fakeAgent(() => held)
    await mountAt('/enrollment')
    expect(byTestId('enrollment-loading')).not.toBeNull()
    expect((byTestId('enrollment-readopt') as HTMLButtonElement).disabled).toBe(true)
    release()
    await until(() => expect(section('enrollment-identity')).toContain('Hostnametill-07'))
    expect(byTestId('enrollment-loading')).toBeNull()
    expect(section('enrollment-state')).toContain('Waiting to be claimed')
    for (const label of ['Claimed', 'Enrolled', 'Server']) expect(section('enrollment-state')).not.toContain(label)
    expect((byTestId('enrollment-readopt') as HTMLButtonElement).disabled).toBe(false)
  })
})

describe('de-enrolment dialog', () => {
  // A scripted agent for the dialog: the view, then the answers of the fresh
  // sign-in and of the de-enrolment, and the view afterwards.
  function agent(login: AgentAnswer, deEnroll: AgentAnswer, after: AgentAnswer = { status: 200, body: ENROLLED }) {
    let deEnrolled = false
    return fakeAgent((r: SentRequest) => {
      if (r.path === '/login') return login
      if (r.path === '/enrollment/de-enroll') {
        deEnrolled = true
        return deEnroll
      }
      return deEnrolled ? after : { status: 200, body: ENROLLED }
    })
  }

  async function open() {
    signIn()
    await mountAt('/enrollment')
    ;(byTestId('enrollment-de-enroll') as HTMLButtonElement).click()
    await until(() => expect(byTestId('de-enroll-hostname')).not.toBeNull())
  }

  const dialog = () => [...document.querySelectorAll('[role="dialog"]')].find((d) => d.querySelector('form'))
  async function fill(code: string, hostname: string) {
    await typeCode(code, dialog()!)
    const input = byTestId('de-enroll-hostname')!.querySelector('input') ?? (byTestId('de-enroll-hostname') as HTMLInputElement)
    ;(input as HTMLInputElement).value = hostname
    input.dispatchEvent(new Event('input', { bubbles: true }))
    await settle()
  }
  async function submit(confirm = true) {
    document.querySelector('#de-enroll-form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }))
    await settle()
    if (confirm) {
      await until(() => expect(byTestId('confirm-text')).not.toBeNull())
      dialogButton('De-enroll the terminal').click()
      await settle()
    }
  }
  const posts = (sent: SentRequest[]) => sent.filter((r) => r.method === 'POST').map((r) => r.path)

  it('refuses a wrong hostname without any request', async () => {
    const sent = agent({ status: 200, body: { token: 'fresh' } }, { status: 200 })
    await open()
    expect(text()).toContain('Type "till-07" to confirm.')
    await fill('123456', 'till-08')
    await submit(false)
    await until(() => expect(text()).toContain('That is not this terminal hostname'))
    expect(byTestId('confirm-text')).toBeNull()
    expect(posts(sent)).toEqual([])
  })

  it('takes the hostname in any case with blanks, signs in afresh and de-enrols', async () => {
    const sent = agent({ status: 200, body: { token: 'fresh' } }, { status: 200 })
    await open()
    await fill('123456', '  TILL-07 ')
    await submit()
    await until(() => expect(text()).toContain('Terminal de-enrolled'))
    expect(posts(sent)).toEqual(['/login', '/enrollment/de-enroll'])
    expect(sent.find((r) => r.path === '/login')!.body).toEqual({ code: '123456' })
    const deEnroll = sent.find((r) => r.path === '/enrollment/de-enroll')!
    expect(deEnroll.headers.authorization).toBe('Bearer fresh')
    expect(deEnroll.headers['x-request-id']).toMatch(UUID)
    expect(localStorage.getItem('JWT')).toBe('fresh')
    expect(text()).toContain('Terminal de-enrolled')
    await until(() => expect(dialog()).toBeUndefined())
    expect(sent.filter((r) => r.path === '/enrollment').length).toBeGreaterThanOrEqual(2)
  })

  it.each([
    [8, 401, 'Code already used'],
    [7, 429, 'Locked for one minute'],
    [4, 401, 'Wrong code'],
  ])('stops on a fresh code refused with code %i', async (code, status, toast) => {
    const sent = agent({ status, body: { error: { code, message: 'x' } } }, { status: 200 })
    await open()
    await fill('123456', 'till-07')
    await submit()
    await until(() => expect(text()).toContain(toast))
    expect(posts(sent)).toEqual(['/login'])
    expect(codeBoxes(dialog()!).join('')).toBe('')
    expect(dialog()).toBeDefined()
    expect(localStorage.getItem('JWT')).toBe('tok-1')
    expect(router.currentRoute.value.path).toBe('/enrollment')
  })

  it.each([
    ['the view says not enrolled', { status: 200, body: { ...PENDING } } as AgentAnswer, 'De-enrollment accepted; the connection to this page was lost.', false],
    ['the view still says enrolled', { status: 200, body: ENROLLED } as AgentAnswer, 'Could not de-enroll the terminal', true],
    ['the agent stays silent', 'down' as const, 'Could not de-enroll the terminal', true],
  ])('after a lost connection reports what the agent reads back: %s', async (_name, after, toast, stillOpen) => {
    const sent = agent({ status: 200, body: { token: 'fresh' } }, 'down', after)
    await open()
    await fill('123456', 'till-07')
    await submit()
    await until(() => expect(text()).toContain(toast))
    expect(posts(sent)).toEqual(['/login', '/enrollment/de-enroll'])
    expect(sent.at(-1)?.path).toBe('/enrollment')
    await until(() => expect(dialog() !== undefined).toBe(stillOpen))
  })

  it('shows the refusal of the de-enrolment and stays open', async () => {
    agent({ status: 200, body: { token: 'fresh' } }, { status: 409, body: { error: { code: 13, message: 'an update is running' } } })
    await open()
    await fill('123456', 'till-07')
    await submit()
    await until(() => expect(text()).toContain('an update is running'))
    expect(dialog()).toBeDefined()
  })
})
