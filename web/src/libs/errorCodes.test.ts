// @vitest-environment node
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { Errors } from './error'

// The agent's own table, read from its source: a code added or renumbered
// there and not here (or the other way round) fails this test.
const header = fileURLToPath(new URL('../../../agent/pkg/HTTPError/HTTPError.h', import.meta.url))

function agentCodes(text: string): Record<string, number> {
  const body = /\benum Code\s*\{([^}]*)\}/.exec(text)
  if (!body) throw new Error(`no "enum Code" in ${header}`)
  const codes: Record<string, number> = {}
  for (const raw of body[1].split('\n')) {
    const line = raw.replace(/\/\/.*$/, '').trim()
    if (line === '') continue
    const entry = /^(\w+)\s*=\s*(\d+)\s*,?$/.exec(line)
    if (!entry) throw new Error(`an entry of "enum Code" this test cannot read: ${line}`)
    codes[entry[1]] = Number(entry[2])
  }
  return codes
}

function webCodes(): Record<string, number> {
  return Object.fromEntries(Object.entries(Errors).filter(([, v]) => typeof v === 'number')) as Record<
    string,
    number
  >
}

describe('error codes', () => {
  it('are the agent’s, name for name and number for number', () => {
    const agent = agentCodes(readFileSync(header, 'utf8'))
    expect(Object.keys(agent).length).toBeGreaterThan(0)
    expect(webCodes()).toEqual(agent)
  })

  it.each([
    ['a missing value', 'enum Code {\n  A = 1,\n  B,\n};'],
    ['no table', 'struct Code {};'],
  ])('the reader refuses %s rather than pass', (_name, text) => {
    expect(() => agentCodes(text)).toThrow()
  })
})
