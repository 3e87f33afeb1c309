import { describe, expect, it } from 'vitest'
import { errorCode, errorText, parseError } from './error'

describe('parseError', () => {
  const coded = (code: number, message = 'agent text') => ({ error: { code, message } })

  it.each([
    ['no body', undefined, undefined, 'Something went wrong'],
    ['no body, fallback', null, 'Could not save', 'Could not save'],
    ['empty object', {}, 'Could not save', 'Could not save'],
    ['a string body', 'oops', undefined, 'Something went wrong'],
    ['plain text error', { error: 'invalid character in JSON' }, 'fb', 'invalid character in JSON'],
    ['empty text error', { error: '' }, 'fb', 'fb'],
    ['internal', coded(1), 'fb', 'fb'],
    ['internal, no fallback', coded(1), undefined, 'Something went wrong'],
    ['invalid data', coded(2), 'fb', 'Invalid data'],
    ['not found', coded(3), 'fb', 'Not found'],
    ['unauthorized', coded(4), 'fb', 'Not authorised'],
    ['failed to insert', coded(5), 'fb', 'fb'],
    ['not enrolled', coded(6), 'fb', 'Terminal not enrolled'],
    ['locked out', coded(7), 'fb', 'Locked for a minute'],
    ['replayed', coded(8), 'fb', 'Code already used'],
    ['not implemented', coded(9), 'fb', 'Not available on this terminal'],
    ['printer not found', coded(10), 'fb', 'Not found'],
    ['expired', coded(11), 'fb', 'Command expired'],
    ['unknown command', coded(12), 'fb', 'Unknown command'],
    ['incorrect status', coded(13, 'a transaction is running'), 'fb', 'a transaction is running'],
    ['incorrect status, empty', coded(13, ''), 'fb', 'fb'],
    ['incorrect status, empty, no fallback', coded(13, ''), undefined, 'Something went wrong'],
    ['spooler unavailable', coded(14, 'the print spooler did not answer: lpstat -v'), 'fb', 'the print spooler did not answer: lpstat -v'],
    ['spooler unavailable, empty', coded(14, ''), 'fb', 'fb'],
    ['unknown code', coded(99), 'fb', 'fb'],
    ['code as text', { error: { code: '2', message: 'x' } }, 'fb', 'fb'],
  ])('%s', (_name, body, fallback, want) => {
    expect(parseError(body, fallback)).toBe(want)
  })

  it('reads code and text of both error forms', () => {
    expect(errorCode({ error: { code: 7, message: 'locked out' } })).toBe(7)
    expect(errorCode({ error: 'plain' })).toBeUndefined()
    expect(errorCode(null)).toBeUndefined()
    expect(errorText({ error: { code: 7, message: 'locked out' } })).toBe('locked out')
    expect(errorText({ error: { code: 7 } })).toBe('')
    expect(errorText({ error: 'plain' })).toBe('plain')
    expect(errorText(undefined)).toBe('')
  })
})
