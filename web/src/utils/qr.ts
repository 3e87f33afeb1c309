// QR Code (model 2) encoder for the claim link: byte mode, error-correction
// level M, versions 1 to 10. Pure functions; the tables are built once.

// Rows of flags, true for a dark module; no quiet zone.
export type QRMatrix = boolean[][]

export const MAX_VERSION = 10

// Index = version; 0 unused.
export const TOTAL_CODEWORDS = [0, 26, 44, 70, 100, 134, 172, 196, 242, 292, 346]

// Per version at level M: [EC codewords per block, group 1 blocks, group 1
// data codewords, group 2 blocks, group 2 data codewords].
export const BLOCKS_M: ReadonlyArray<readonly [number, number, number, number, number]> = [
  [0, 0, 0, 0, 0],
  [10, 1, 16, 0, 0],
  [16, 1, 28, 0, 0],
  [26, 1, 44, 0, 0],
  [18, 2, 32, 0, 0],
  [24, 2, 43, 0, 0],
  [16, 4, 27, 0, 0],
  [18, 4, 31, 0, 0],
  [22, 2, 38, 2, 39],
  [22, 3, 36, 2, 37],
  [26, 4, 43, 1, 44],
]

// Centre coordinates of the alignment patterns.
export const ALIGNMENT: ReadonlyArray<readonly number[]> = [
  [],
  [],
  [6, 18],
  [6, 22],
  [6, 26],
  [6, 30],
  [6, 34],
  [6, 22, 38],
  [6, 24, 42],
  [6, 26, 46],
  [6, 28, 50],
]

export const REMAINDER_BITS = [0, 0, 7, 7, 7, 7, 7, 0, 0, 0, 0]

// GF(256) over x^8 + x^4 + x^3 + x^2 + 1.
const EXP = new Uint8Array(512)
const LOG = new Uint8Array(256)
{
  let x = 1
  for (let i = 0; i < 255; i++) {
    EXP[i] = x
    LOG[x] = i
    x <<= 1
    if (x & 0x100) x ^= 0x11d
  }
  for (let i = 255; i < 512; i++) EXP[i] = EXP[i - 255]
}

function gfMul(a: number, b: number): number {
  return a === 0 || b === 0 ? 0 : EXP[LOG[a] + LOG[b]]
}

// Coefficients of (x - α^0)(x - α^1)...(x - α^(n-1)), highest degree first
// with the leading 1 left out.
const generators = new Map<number, Uint8Array>()
function generator(degree: number): Uint8Array {
  let g = generators.get(degree)
  if (g) return g
  let poly = [1]
  for (let i = 0; i < degree; i++) {
    const next = new Array<number>(poly.length + 1).fill(0)
    for (let j = 0; j < poly.length; j++) {
      next[j] ^= poly[j]
      next[j + 1] ^= gfMul(poly[j], EXP[i])
    }
    poly = next
  }
  g = Uint8Array.from(poly.slice(1))
  generators.set(degree, g)
  return g
}

function reedSolomon(data: Uint8Array, degree: number): Uint8Array {
  const g = generator(degree)
  const rem = new Uint8Array(degree)
  for (const byte of data) {
    const factor = byte ^ rem[0]
    rem.copyWithin(0, 1)
    rem[degree - 1] = 0
    for (let i = 0; i < degree; i++) rem[i] ^= gfMul(g[i], factor)
  }
  return rem
}

function dataCodewords(version: number): number {
  const [, b1, d1, b2, d2] = BLOCKS_M[version]
  return b1 * d1 + b2 * d2
}

function countBits(version: number): number {
  return version <= 9 ? 8 : 16
}

function chooseVersion(byteCount: number): number {
  for (let v = 1; v <= MAX_VERSION; v++) {
    if (4 + countBits(v) + 8 * byteCount <= 8 * dataCodewords(v)) return v
  }
  throw new Error(`text of ${byteCount} bytes does not fit a version ${MAX_VERSION} QR code at level M`)
}

function dataBits(bytes: Uint8Array, version: number): Uint8Array {
  const capacity = dataCodewords(version)
  const out = new Uint8Array(capacity)
  let bit = 0
  const put = (value: number, width: number) => {
    for (let i = width - 1; i >= 0; i--) {
      if ((value >>> i) & 1) out[bit >> 3] |= 0x80 >> (bit & 7)
      bit++
    }
  }
  put(0b0100, 4)
  put(bytes.length, countBits(version))
  for (const b of bytes) put(b, 8)
  // Terminator of up to four zero bits, then up to the byte boundary: the
  // array is zero already, so only the position moves.
  bit = Math.min(bit + 4, capacity * 8)
  let i = (bit + 7) >> 3
  for (let pad = 0xec; i < capacity; i++, pad ^= 0xec ^ 0x11) out[i] = pad
  return out
}

function interleave(data: Uint8Array, version: number): Uint8Array {
  const [ec, b1, d1, b2, d2] = BLOCKS_M[version]
  const blocks: Uint8Array[] = []
  let offset = 0
  for (let i = 0; i < b1 + b2; i++) {
    const len = i < b1 ? d1 : d2
    blocks.push(data.subarray(offset, offset + len))
    offset += len
  }
  const ecc = blocks.map((block) => reedSolomon(block, ec))
  const out = new Uint8Array(TOTAL_CODEWORDS[version])
  let n = 0
  const longest = Math.max(d1, d2)
  for (let i = 0; i < longest; i++) {
    for (const block of blocks) if (i < block.length) out[n++] = block[i]
  }
  for (let i = 0; i < ec; i++) {
    for (const block of ecc) out[n++] = block[i]
  }
  return out
}

// BCH remainder of value << (degree of poly) by poly, appended to value.
function bch(value: number, poly: number, polyDegree: number): number {
  let rem = value << polyDegree
  for (let i = 31 - Math.clz32(rem); i >= polyDegree; i--) {
    if ((rem >>> i) & 1) rem ^= poly << (i - polyDegree)
  }
  return (value << polyDegree) | rem
}

// Level M is 00.
export function formatBits(mask: number): number {
  return bch(mask & 7, 0x537, 10) ^ 0x5412
}

export function versionBits(version: number): number {
  return bch(version, 0x1f25, 12)
}

class Grid {
  readonly modules: Uint8Array
  readonly fixed: Uint8Array
  constructor(readonly side: number) {
    this.modules = new Uint8Array(side * side)
    this.fixed = new Uint8Array(side * side)
  }
  set(row: number, col: number, dark: boolean) {
    const i = row * this.side + col
    this.modules[i] = dark ? 1 : 0
    this.fixed[i] = 1
  }
}

function drawFinder(g: Grid, top: number, left: number) {
  // The 7×7 pattern with its one-module separator, clipped at the edges.
  for (let dr = -1; dr <= 7; dr++) {
    for (let dc = -1; dc <= 7; dc++) {
      const r = top + dr
      const c = left + dc
      if (r < 0 || c < 0 || r >= g.side || c >= g.side) continue
      const ring = Math.max(Math.abs(dr - 3), Math.abs(dc - 3))
      g.set(r, c, ring !== 2 && ring !== 4)
    }
  }
}

function drawAlignment(g: Grid, row: number, col: number) {
  for (let dr = -2; dr <= 2; dr++) {
    for (let dc = -2; dc <= 2; dc++) {
      g.set(row + dr, col + dc, Math.max(Math.abs(dr), Math.abs(dc)) !== 1)
    }
  }
}

function drawFormat(g: Grid, bits: number) {
  const s = g.side
  const bit = (i: number) => ((bits >>> i) & 1) === 1
  // Beside the top-left finder.
  for (let i = 0; i <= 5; i++) g.set(i, 8, bit(i))
  g.set(7, 8, bit(6))
  g.set(8, 8, bit(7))
  g.set(8, 7, bit(8))
  for (let i = 9; i < 15; i++) g.set(8, 14 - i, bit(i))
  // Under the top-right and beside the bottom-left finder.
  for (let i = 0; i < 8; i++) g.set(8, s - 1 - i, bit(i))
  for (let i = 8; i < 15; i++) g.set(s - 15 + i, 8, bit(i))
  g.set(s - 8, 8, true)
}

function drawVersion(g: Grid, version: number) {
  if (version < 7) return
  const bits = versionBits(version)
  const s = g.side
  for (let i = 0; i < 18; i++) {
    const dark = ((bits >>> i) & 1) === 1
    const a = Math.floor(i / 3)
    const b = s - 11 + (i % 3)
    g.set(a, b, dark)
    g.set(b, a, dark)
  }
}

function functionPatterns(version: number): Grid {
  const side = 4 * version + 17
  const g = new Grid(side)
  for (let i = 0; i < side; i++) {
    g.set(6, i, i % 2 === 0)
    g.set(i, 6, i % 2 === 0)
  }
  drawFinder(g, 0, 0)
  drawFinder(g, 0, side - 7)
  drawFinder(g, side - 7, 0)
  const centres = ALIGNMENT[version]
  const last = centres.length - 1
  for (let a = 0; a <= last; a++) {
    for (let b = 0; b <= last; b++) {
      // The three corners that hold a finder pattern.
      if ((a === 0 && b === 0) || (a === 0 && b === last) || (a === last && b === 0)) continue
      drawAlignment(g, centres[a], centres[b])
    }
  }
  // Reserve the format areas (and the dark module); the real bits come per mask.
  drawFormat(g, 0)
  drawVersion(g, version)
  return g
}

function placeData(g: Grid, codewords: Uint8Array) {
  const s = g.side
  const total = codewords.length * 8
  let bit = 0
  for (let right = s - 1; right >= 1; right -= 2) {
    if (right === 6) right = 5
    const upward = ((right + 1) & 2) === 0
    for (let v = 0; v < s; v++) {
      const row = upward ? s - 1 - v : v
      for (let j = 0; j < 2; j++) {
        const i = row * s + right - j
        if (g.fixed[i]) continue
        // Past the codewords come the remainder bits, which are zero.
        if (bit < total) g.modules[i] = (codewords[bit >> 3] >> (7 - (bit & 7))) & 1
        bit++
      }
    }
  }
}

const MASKS: ReadonlyArray<(r: number, c: number) => boolean> = [
  (r, c) => (r + c) % 2 === 0,
  (r) => r % 2 === 0,
  (_r, c) => c % 3 === 0,
  (r, c) => (r + c) % 3 === 0,
  (r, c) => (Math.floor(r / 2) + Math.floor(c / 3)) % 2 === 0,
  (r, c) => ((r * c) % 2) + ((r * c) % 3) === 0,
  (r, c) => (((r * c) % 2) + ((r * c) % 3)) % 2 === 0,
  (r, c) => (((r + c) % 2) + ((r * c) % 3)) % 2 === 0,
]

function applyMask(base: Grid, mask: number): Grid {
  const g = new Grid(base.side)
  g.modules.set(base.modules)
  g.fixed.set(base.fixed)
  const s = g.side
  const cond = MASKS[mask]
  for (let r = 0; r < s; r++) {
    for (let c = 0; c < s; c++) {
      const i = r * s + c
      if (!g.fixed[i] && cond(r, c)) g.modules[i] ^= 1
    }
  }
  drawFormat(g, formatBits(mask))
  return g
}

const FINDER_LIKE = [
  [1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0],
  [0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1],
]

// The four rules' scores of one candidate, flat and row-major.
export function penaltyScores(m: Uint8Array, s: number): [number, number, number, number] {
  let runs = 0
  let windows = 0
  // Runs and finder-like windows, on rows (line = 0) and on columns (line = 1).
  for (let line = 0; line < 2; line++) {
    const at = line === 0 ? (a: number, b: number) => m[a * s + b] : (a: number, b: number) => m[b * s + a]
    for (let a = 0; a < s; a++) {
      let run = 1
      for (let b = 1; b <= s; b++) {
        if (b < s && at(a, b) === at(a, b - 1)) {
          run++
        } else {
          if (run >= 5) runs += run - 2
          run = 1
        }
      }
      for (let b = 0; b + 11 <= s; b++) {
        for (const pattern of FINDER_LIKE) {
          let k = 0
          while (k < 11 && at(a, b + k) === pattern[k]) k++
          if (k === 11) windows += 40
        }
      }
    }
  }
  let squares = 0
  for (let r = 0; r + 1 < s; r++) {
    for (let c = 0; c + 1 < s; c++) {
      const v = m[r * s + c]
      if (v === m[r * s + c + 1] && v === m[(r + 1) * s + c] && v === m[(r + 1) * s + c + 1]) squares += 3
    }
  }
  let dark = 0
  for (const v of m) dark += v
  const balance = 10 * Math.floor(Math.abs((dark * 100) / (s * s) - 50) / 5)
  return [runs, squares, windows, balance]
}

export function penalty(m: Uint8Array, s: number): number {
  const [runs, squares, windows, balance] = penaltyScores(m, s)
  return runs + squares + windows + balance
}

export interface QREncoding {
  version: number
  mask: number
  matrix: QRMatrix
}

function toMatrix(g: Grid): QRMatrix {
  const rows: QRMatrix = []
  for (let r = 0; r < g.side; r++) {
    rows.push(Array.from(g.modules.subarray(r * g.side, (r + 1) * g.side), (v) => v === 1))
  }
  return rows
}

// The whole encoding with the version and mask it chose; `mask` forces one.
export function encodeQRDetailed(text: string, mask?: number): QREncoding {
  const bytes = new TextEncoder().encode(text)
  const version = chooseVersion(bytes.length)
  const base = functionPatterns(version)
  placeData(base, interleave(dataBits(bytes, version), version))
  let best: Grid | undefined
  let bestMask = 0
  let bestScore = Infinity
  for (let k = 0; k < 8; k++) {
    if (mask !== undefined && k !== mask) continue
    const candidate = applyMask(base, k)
    const score = penalty(candidate.modules, candidate.side)
    // Strictly lower only: on a tie the lower mask stays.
    if (score < bestScore) {
      best = candidate
      bestMask = k
      bestScore = score
    }
  }
  return { version, mask: bestMask, matrix: toMatrix(best!) }
}

export function encodeQR(text: string): QRMatrix {
  return encodeQRDetailed(text).matrix
}

export function qrPath(matrix: QRMatrix): string {
  let path = ''
  matrix.forEach((row, r) => {
    row.forEach((dark, c) => {
      if (dark) path += `M${c} ${r}h1v1h-1z`
    })
  })
  return path
}
