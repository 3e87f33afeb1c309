// The pages test's scripted agent: serves the built tree on loopback the way the
// agent's file server does and hands the API prefix to the test, until the
// agent itself answers the routes these pages call.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import { readFileSync, statSync } from 'node:fs'
import { extname, join, normalize } from 'node:path'
import type { AddressInfo } from 'node:net'

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.map': 'application/json',
}

export type ApiHandler = (req: IncomingMessage, res: ServerResponse, path: string) => void

// Serves the built tree on loopback the way the agent does: unknown paths get
// the page shell, unknown pieces under assets/ a plain 404; the API prefix goes
// to the test's handler.
export async function serveTree(root: string, api: ApiHandler): Promise<{ url: string; server: Server }> {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)
    if (path.startsWith('/api/kestova-pos-agent/v1/')) return api(req, res, path.slice('/api/kestova-pos-agent/v1'.length))
    let name = path.replace(/^\//, '') || 'index.html'
    const file = normalize(join(root, name))
    let found = file.startsWith(root) && statSync(file, { throwIfNoEntry: false })?.isFile()
    if (!found) {
      if (name.startsWith('assets/')) {
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('404 page not found')
        return
      }
      name = 'index.html'
      found = true
    }
    const target = join(root, name)
    res.writeHead(200, { 'Content-Type': TYPES[extname(target)] ?? 'application/octet-stream' })
    res.end(readFileSync(target))
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address() as AddressInfo
  return { url: `http://127.0.0.1:${port}`, server }
}
