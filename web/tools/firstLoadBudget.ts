import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { gzipSync } from 'node:zlib'
import type { Plugin } from 'vite'

// Everything the page shell names (entry script, style sheet, preloaded
// chunks) is fetched before the first screen; pages come later as their own
// chunks. Prints the gzip size of that first load and fails the build when
// it grows past the budget.
export function firstLoadBudget({ limitBytes }: { limitBytes: number }): Plugin {
  let outDir = ''
  return {
    name: 'kestova:first-load-budget',
    apply: 'build',
    configResolved(config) {
      outDir = config.build.outDir
    },
    closeBundle() {
      const html = readFileSync(join(outDir, 'index.html'))
      const named = [...html.toString().matchAll(/(?:src|href)="\/(assets\/[^"?#]+)"/g)].map((m) => m[1])
      let total = gzipSync(html, { level: 9 }).length
      const rows = [`  index.html ${kb(total)}`]
      for (const path of new Set(named)) {
        const size = gzipSync(readFileSync(join(outDir, path)), { level: 9 }).length
        rows.push(`  ${path} ${kb(size)}`)
        total += size
      }
      console.log(`first page load, gzip: ${kb(total)} (budget ${kb(limitBytes)})\n${rows.join('\n')}`)
      if (total > limitBytes) {
        throw new Error(`first page load is ${kb(total)} gzip, over the budget of ${kb(limitBytes)}`)
      }
    },
  }
}

function kb(bytes: number): string {
  return `${(bytes / 1024).toFixed(1)} KB`
}
