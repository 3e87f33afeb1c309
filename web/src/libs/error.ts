import { t } from '@/libs/i18n'

// The agent's error codes, the same numbers its replies carry.
export enum Errors {
  InternalServerError = 1,
  InvalidData = 2,
  NotFound = 3,
  Unauthorized = 4,
  FailedToInsert = 5,
  NotEnrolled = 6,
  LockedOut = 7,
  CodeReplayed = 8,
  NotImplemented = 9,
  PrinterNotFound = 10,
  CommandExpired = 11,
  UnknownCommandType = 12,
  IncorrectStatus = 13,
  SpoolerUnavailable = 14,
  StillCollecting = 15,
}

// An error reply of the agent: a coded error, or a plain text for a body it
// could not decode.
export interface IErrorBody {
  error?: { code?: number; message?: string } | string
}

// Codes whose sentence is fixed; the others fall back to the caller's text.
const FIXED_TEXT_KEYS: Partial<Record<Errors, string>> = {
  [Errors.InvalidData]: 'errors.invalid_data',
  [Errors.NotFound]: 'errors.not_found',
  [Errors.Unauthorized]: 'errors.unauthorized',
  [Errors.NotEnrolled]: 'errors.not_enrolled',
  [Errors.LockedOut]: 'errors.locked_out',
  [Errors.CodeReplayed]: 'errors.code_replayed',
  [Errors.NotImplemented]: 'errors.not_implemented',
  [Errors.PrinterNotFound]: 'errors.not_found',
  [Errors.CommandExpired]: 'errors.command_expired',
  [Errors.UnknownCommandType]: 'errors.unknown_command_type',
  [Errors.StillCollecting]: 'errors.still_collecting',
}

function errorField(body: unknown): unknown {
  if (body === null || typeof body !== 'object') return undefined
  return (body as Record<string, unknown>).error
}

export function errorCode(body: unknown): number | undefined {
  const error = errorField(body)
  if (error === null || typeof error !== 'object') return undefined
  const code = (error as Record<string, unknown>).code
  return typeof code === 'number' ? code : undefined
}

export function errorText(body: unknown): string {
  const error = errorField(body)
  if (typeof error === 'string') return error
  if (error !== null && typeof error === 'object') {
    const message = (error as Record<string, unknown>).message
    return typeof message === 'string' ? message : ''
  }
  return ''
}

// The English sentence for an error reply; never fails, whatever the body.
export function parseError(body: unknown, fallback?: string): string {
  const orFallback = () => fallback || t('errors.generic_error')
  const code = errorCode(body)
  if (code === undefined) {
    const text = errorField(body)
    return typeof text === 'string' && text !== '' ? text : orFallback()
  }
  // The agent's own sentence: a refusal it phrases, or the spooler's failure it quotes.
  if (code === Errors.IncorrectStatus || code === Errors.SpoolerUnavailable) return errorText(body) || orFallback()
  const key = FIXED_TEXT_KEYS[code as Errors]
  return key ? t(key) : orFallback()
}
