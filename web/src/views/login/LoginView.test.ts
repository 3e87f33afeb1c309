import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import router from '@/router'
import { ticketRefused } from '@/libs/ticket'
import { byTestId, codeBoxes, fakeAgent, mountAt, settle, typeCode, type AgentAnswer } from '@/testing/pages'

const verdict = () => byTestId('login-verdict')?.textContent ?? ''
const coded = (status: number, code: number, message: string): AgentAnswer => ({
  status,
  body: { error: { code, message } },
})

beforeEach(() => {
  localStorage.clear()
  ticketRefused.value = false
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('sign-in page', { timeout: 20_000 }, () => {
  it.each([
    ['a wrong code', coded(401, 4, 'unauthorized'), 'Wrong code', 'Check the clock on the device you read it from.'],
    ['a replayed code', coded(401, 8, 'totp code already used'), 'Code already used', 'Each code works once.'],
    ['the lock-out', coded(429, 7, 'locked out'), 'Locked for one minute', 'Three wrong codes.'],
    ['a plain refusal', { status: 400, body: { error: 'unexpected end of JSON input' } }, 'unexpected end of JSON input', ''],
    ['an agent that is down', 'down' as const, 'Sign-in failed', ''],
    ['an answer that is not JSON', { status: 502 }, 'Sign-in failed', ''],
  ])('shows %s, empties the boxes and keeps the verdict until the next first digit', async (_name, answer, title, detail) => {
    const sent = fakeAgent(() => answer)
    await mountAt('/login')
    await typeCode('123456')
    await settle()
    expect(sent.map((r) => [r.method, r.path, r.body])).toEqual([['POST', '/login', { code: '123456' }]])
    expect(verdict()).toContain(title)
    expect(verdict()).toContain(detail)
    expect(codeBoxes().join('')).toBe('')
    expect(router.currentRoute.value.path).toBe('/login')
    expect(localStorage.getItem('JWT')).toBeNull()

    await typeCode('9')
    await settle()
    expect(byTestId('login-verdict')).toBeNull()
  })

  it('colours the lock-out as a warning and the wrong code as an error', async () => {
    let answer = coded(429, 7, 'locked out')
    fakeAgent(() => answer)
    await mountAt('/login')
    await typeCode('111111')
    await settle()
    expect(byTestId('login-verdict')?.className).toMatch(/warning/)
    answer = coded(401, 4, 'unauthorized')
    await typeCode('222222')
    await settle()
    expect(byTestId('login-verdict')?.className).toMatch(/error/)
  })

  it('never submits five digits, not even on Enter', async () => {
    const sent = fakeAgent(() => ({ status: 200, body: { token: 't' } }))
    await mountAt('/login')
    await typeCode('12345')
    expect((byTestId('login-submit') as HTMLButtonElement).disabled).toBe(true)
    document.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }))
    await settle()
    expect(sent).toEqual([])
  })

  it.each([
    ['/login?redirect=/printers', '/printers'],
    ['/login', '/status'],
    ['/login?redirect=//evil.example/x', '/status'],
    ['/login?redirect=/%5Cevil.example', '/status'],
    ['/login?redirect=https://evil.example/', '/status'],
  ])('signs in from %s, holds "Signed in" 600 ms and opens %s', async (start, target) => {
    fakeAgent((r) => (r.path === '/login' ? { status: 200, body: { token: 'tok-9' } } : { status: 200, body: {} }))
    await mountAt(start)
    const push = vi.spyOn(router, 'push')
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await typeCode('654321')
    await settle()
    expect(verdict()).toContain('Signed in')
    expect(localStorage.getItem('JWT')).toBe('tok-9')
    await vi.advanceTimersByTimeAsync(590)
    expect(push).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(20)
    expect(push).toHaveBeenCalledWith(target)
    vi.useRealTimers()
    push.mockRestore()
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe(target), { timeout: 15_000 })
  })

  it('says that the session expired, or that the portal link expired', async () => {
    fakeAgent(() => ({ status: 500 }))
    await mountAt('/login?expired=1')
    expect(verdict()).toContain('Session expired')
    expect(verdict()).toContain('You were signed out.')

    ticketRefused.value = true
    await mountAt('/login?expired=1')
    expect(verdict()).toContain('Link expired')
  })
})
