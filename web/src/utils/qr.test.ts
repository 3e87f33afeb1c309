// @vitest-environment node
import { execFileSync, spawnSync } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import { encodeQR, encodeQRDetailed, penalty, penaltyScores, qrPath, type QRMatrix } from './qr'

// Debian's python3-qrcode as the independent encoder (the system python, not
// whatever python3 comes first on PATH).
const PYTHON = '/usr/bin/python3'
const REFERENCE = fileURLToPath(new URL('../../tests/support/pyqrcode.py', import.meta.url))
const haveReference = spawnSync(PYTHON, ['-c', 'import qrcode']).status === 0

interface Reference {
  version: number
  rows: string[]
}

function reference(items: { text: string; mask?: number }[]): Reference[] {
  return JSON.parse(execFileSync(PYTHON, [REFERENCE], { input: JSON.stringify(items) }).toString())
}

function rows(matrix: QRMatrix): string[] {
  return matrix.map((row) => row.map((dark) => (dark ? '1' : '0')).join(''))
}

const URL_TEXT = 'https://portal.kestova.example/claim?code=K7Q2-9XMF&serial=SN%200042&tz=Europe%2FBerlin'

// Lengths around every version's capacity, a few URLs with queries, UTF-8.
const TEXTS = [
  'h',
  'K7Q2-9XMF',
  'x'.repeat(14),
  'x'.repeat(15),
  'https://kestova.example/c/1234',
  'https://portal.kestova.example/claim?c=1',
  URL_TEXT,
  'Zürich – Filiale 12 €',
  '日本語のテキスト',
  ...[26, 27, 42, 43, 62, 63, 84, 85, 106, 107, 122, 123, 152, 153, 180, 181, 213].map((n) =>
    URL_TEXT.repeat(3).slice(0, n),
  ),
]

describe('encodeQR against an independent encoder', () => {
  it.skipIf(!haveReference)('chooses the same version and draws the same modules', () => {
    const ours = TEXTS.map((text) => encodeQRDetailed(text))
    // Its own mask choice does not follow the four-rule score, so it is asked
    // for the matrix under the mask we chose.
    const theirs = reference(TEXTS.map((text, i) => ({ text, mask: ours[i].mask })))
    TEXTS.forEach((text, i) => {
      expect(ours[i].version, text).toBe(theirs[i].version)
      expect(rows(ours[i].matrix), text).toEqual(theirs[i].rows)
    })
  })

  it.skipIf(!haveReference)('writes every mask and its format bits alike', () => {
    for (const text of ['K7Q2-9XMF', URL_TEXT, URL_TEXT.repeat(2).slice(0, 150)]) {
      const masks = [0, 1, 2, 3, 4, 5, 6, 7]
      const theirs = reference(masks.map((mask) => ({ text, mask })))
      for (const mask of masks) {
        expect(rows(encodeQRDetailed(text, mask).matrix), `${text} mask ${mask}`).toEqual(theirs[mask].rows)
      }
    }
  })
})

describe('encodeQR', () => {
  it.each([
    [14, 1],
    [15, 2],
    [26, 2],
    [27, 3],
    [42, 3],
    [43, 4],
    [62, 4],
    [63, 5],
    [84, 5],
    [85, 6],
    [106, 6],
    [107, 7],
    [122, 7],
    [123, 8],
    [152, 8],
    [153, 9],
    [180, 9],
    [181, 10],
    [213, 10],
  ])('puts %i bytes into version %i', (bytes, version) => {
    const { version: got, matrix } = encodeQRDetailed('a'.repeat(bytes))
    expect(got).toBe(version)
    expect(matrix).toHaveLength(4 * version + 17)
    for (const row of matrix) expect(row).toHaveLength(4 * version + 17)
  })

  it('gives a 40-character URL version 3 and refuses 214 bytes', () => {
    const url = 'https://portal.kestova.example/c?k=ABCD1'
    expect(url).toHaveLength(40)
    expect(encodeQR(url)).toHaveLength(29)
    expect(() => encodeQR('a'.repeat(214))).toThrow()
  })

  it('counts characters by their UTF-8 bytes', () => {
    // "é" is two bytes: 106 of them are 212 bytes, 107 are 214.
    expect(encodeQRDetailed('é'.repeat(106)).version).toBe(10)
    expect(() => encodeQR('é'.repeat(107))).toThrow()
    // 14 ASCII bytes fit version 1; "€" adds three.
    expect(encodeQRDetailed('x'.repeat(11) + '€').version).toBe(1)
    expect(encodeQRDetailed('x'.repeat(12) + '€').version).toBe(2)
  })

  it('draws the same matrix on every call', () => {
    expect(encodeQR(URL_TEXT)).toEqual(encodeQR(URL_TEXT))
  })

  it('keeps the candidate with the lowest score, the lower mask on a tie', () => {
    let ties = 0
    for (let n = 1; n <= 120; n++) {
      const text = URL_TEXT.repeat(2).slice(0, n)
      const scores = [0, 1, 2, 3, 4, 5, 6, 7].map((mask) => {
        const m = encodeQRDetailed(text, mask).matrix
        return penalty(Uint8Array.from(m.flat(), Number), m.length)
      })
      const lowest = Math.min(...scores)
      if (scores.filter((s) => s === lowest).length > 1) ties++
      expect(encodeQRDetailed(text).mask, text).toBe(scores.indexOf(lowest))
    }
    // The table must hold at least one tie, or the rule went untested.
    expect(ties).toBeGreaterThan(0)
  })
})

describe('penaltyScores', () => {
  const SIDE = 21
  // A checkerboard scores nothing under any rule; fixtures paint over it.
  function board(paint: (m: Uint8Array) => void = () => {}): Uint8Array {
    const m = new Uint8Array(SIDE * SIDE)
    for (let r = 0; r < SIDE; r++) for (let c = 0; c < SIDE; c++) m[r * SIDE + c] = (r + c) % 2 === 0 ? 1 : 0
    paint(m)
    return m
  }
  const put = (m: Uint8Array, r: number, c: number, bits: number[], down = false) =>
    bits.forEach((v, k) => (m[down ? (r + k) * SIDE + c : r * SIDE + c + k] = v))
  // Dark modules on a 4-step lattice, turned light one by one: each stays an
  // isolated light cross, so only the dark share changes.
  const lattice: [number, number][] = []
  for (let r = 0; r < SIDE; r += 4) for (let c = 0; c < SIDE; c += 4) lattice.push([r, c])
  const lighten = (n: number) => (m: Uint8Array) => lattice.slice(0, n).forEach(([r, c]) => (m[r * SIDE + c] = 0))

  it.each([
    ['a checkerboard', board(), [0, 0, 0, 0]],
    // 42 lines of 21 cost 19 each, 400 squares 3 each, 100 % dark 100.
    ['an all-dark symbol', new Uint8Array(SIDE * SIDE).fill(1), [42 * 19, 400 * 3, 0, 100]],
    ['a run of five', board((m) => put(m, 10, 4, [1, 1, 1, 1, 1])), [3, 0, 0, 0]],
    ['a run of seven in a column', board((m) => put(m, 4, 10, [1, 1, 1, 1, 1, 1, 1], true)), [5, 0, 0, 0]],
    ['a 2 × 2 block', board((m) => (put(m, 10, 4, [1, 1]), put(m, 11, 4, [1, 1]))), [0, 3, 0, 0]],
    // Two overlapping squares; the lower row joins its neighbours into a run of five.
    ['a 2 × 3 block', board((m) => (put(m, 10, 4, [1, 1, 1]), put(m, 11, 4, [1, 1, 1]))), [3, 6, 0, 0]],
    ['the window in a row', board((m) => put(m, 10, 3, [1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0])), [0, 0, 40, 0]],
    ['the window reversed in a column', board((m) => put(m, 3, 10, [0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1], true)), [0, 0, 40, 0]],
    // "1011101" against the right edge: the four light modules would lie outside.
    ['the pattern against the edge', board((m) => put(m, 10, 14, [1, 0, 1, 1, 1, 0, 1])), [0, 0, 0, 0]],
    // 441 modules: 199 dark is 45.1 % (nothing), 198 is 44.9 % (10), 185 is 41.9 % (10).
    ['199 dark modules', board(lighten(22)), [0, 0, 0, 0]],
    ['198 dark modules', board(lighten(23)), [0, 0, 0, 10]],
    ['185 dark modules', board(lighten(36)), [0, 0, 0, 10]],
  ])('scores %s', (_name, m, scores) => {
    expect(penaltyScores(m, SIDE)).toEqual(scores)
    expect(penalty(m, SIDE)).toBe(scores.reduce((a, b) => a + b))
  })
})

describe('qrPath', () => {
  it('draws each dark module as a unit square, row by row', () => {
    expect(
      qrPath([
        [true, false, true],
        [false, false, false],
        [false, true, false],
      ]),
    ).toBe('M0 0h1v1h-1zM2 0h1v1h-1zM1 2h1v1h-1z')
    expect(qrPath([[false]])).toBe('')
  })
})
