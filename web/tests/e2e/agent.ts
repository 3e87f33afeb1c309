import { execFile, execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, existsSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'

const REPO = fileURLToPath(new URL('../../../', import.meta.url))
// The build whose agent serves the page; scripts/build writes build/.
const BUILD = process.env.KESTOVA_BUILD_DIR ?? join(REPO, 'build')
const TOOLS = [
  'systemctl', 'systemd-run', 'loginctl', 'journalctl', 'busctl', 'lpstat', 'lpadmin', 'lpinfo', 'lp',
  'cancel', 'cupsenable', 'cupsaccept', 'ipptool', 'nmcli', 'ip', 'nft', 'ping', 'traceroute', 'udevadm',
  'apt-get', 'apt-mark', 'dpkg', 'dpkg-query', 'needrestart', 'smartctl', 'lsblk', 'timedatectl',
  'chronyc', 'tar',
]

export interface RunningAgent {
  url: string
  // What the built program says of itself ("agent -version").
  version: string
  // A TOTP code of the seeded secret, from oathtool, that no caller has had
  // yet: the agent takes each code once.
  freshCode: () => Promise<string>
  // A real session of the agent, signed in with a fresh code.
  signIn: () => Promise<string>
  // The calls the fake tools recorded so far.
  calls: () => FakeCall[]
  // Replaces a fake tool's rules; the next call answers by them.
  setRules: (tool: string, rules: unknown[]) => void
  stop: () => Promise<void>
}

export interface FakeCall {
  tool: string
  args: string[]
  stdin?: string
}

export interface AgentOptions {
  // What the fake management server hands out for a join-code request.
  joinCode?: string
  claimURL?: string
  // Answers of the fake tools by tool name (tests/support/fake-tool rules).
  rules?: Record<string, unknown[]>
  // Files put in the point-of-sale data folder before the start.
  posData?: Record<string, string>
}

// The technician secret the agent starts with (Base32 of "kestova-e2e-secret!!").
const TOTP_SECRET = 'NNSXG5DPOZQS2ZJSMUWXGZLDOJSXIIJB'
const STEP_S = 30

// The code of one 30 s step, computed by oathtool; the secret goes on its
// standard input, never on a command line.
function oathtoolCode(step: number): Promise<string> {
  return new Promise((resolve, reject) => {
    const child = execFile('oathtool', ['--totp', '-b', '-N', `@${step * STEP_S}`, '-'], (err, stdout) => {
      if (err) reject(new Error(`oathtool failed: ${err.message}`))
      else resolve(stdout.trim())
    })
    child.stdin!.end(`${TOTP_SECRET}\n`)
  })
}

// Hands out the codes of successive steps. The agent also takes the code of
// the next step, so two codes are ready at once; a third waits for time to
// catch up. Each code handed out stays valid for at least a further step.
function codeSource(): () => Promise<string> {
  let lastStep = -1
  return async () => {
    for (;;) {
      const now = Math.floor(Date.now() / 1000 / STEP_S)
      const step = Math.max(now, lastStep + 1)
      if (step <= now + 1) {
        lastStep = step
        return oathtoolCode(step)
      }
      await new Promise((r) => setTimeout(r, 1000))
    }
  }
}

// A port below the kernel's range of outgoing ports, free at every address:
// a freed ephemeral port can become the source port of any connection on the
// machine before the agent binds it.
async function freePort(): Promise<number> {
  const low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || 32768
  for (let tries = 0; tries < 200; tries++) {
    const port = 10000 + Math.floor(Math.random() * (low - 10000))
    const free = await new Promise<boolean>((resolve) => {
      const s = createServer()
      s.once('error', () => resolve(false))
      s.listen(port, '::', () => s.close(() => resolve(true)))
    })
    if (free) return port
  }
  throw new Error('no free port to listen on')
}

function exited(child: ChildProcess): Promise<void> {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve()
    else child.once('exit', () => resolve())
  })
}

// Starts the built agent as the local trial does: against the fake management
// server, with fake system tools first on PATH and every path it writes in a
// temporary directory (as root, inside scripts/sandbox). Resolves once its web
// interface answers.
export async function startAgent(opts: AgentOptions = {}): Promise<RunningAgent> {
  const agentBin = join(BUILD, 'agent/agent')
  const serverBin = join(BUILD, 'tests/agent/kestova-fake-management-server')
  for (const bin of [agentBin, serverBin]) {
    if (!existsSync(bin)) throw new Error(`no ${bin}: run scripts/build first`)
  }
  const dir = mkdtempSync(join(tmpdir(), 'kestova-web-e2e-'))
  mkdirSync(join(dir, 'fake/bin'), { recursive: true })
  mkdirSync(join(dir, 'fake/rules'), { recursive: true })
  for (const tool of TOOLS) symlinkSync(join(REPO, 'tests/support/fake-tool'), join(dir, 'fake/bin', tool))
  for (const [tool, rules] of Object.entries(opts.rules ?? {})) {
    writeFileSync(join(dir, 'fake/rules', `${tool}.json`), JSON.stringify(rules))
  }
  mkdirSync(join(dir, 'pos-data'), { recursive: true })
  for (const [name, text] of Object.entries(opts.posData ?? {})) writeFileSync(join(dir, 'pos-data', name), text)
  mkdirSync(join(dir, 'state'), { mode: 0o700 })
  writeFileSync(join(dir, 'state/config.json'), JSON.stringify({ totp_secret: TOTP_SECRET }), { mode: 0o600 })

  const version = execFileSync(agentBin, ['-version']).toString().trim()
  const serverArgs = [
    ...(opts.joinCode ? ['-join-code', opts.joinCode] : []),
    ...(opts.claimURL ? ['-claim-url', opts.claimURL] : []),
  ]
  const server = spawn(serverBin, serverArgs, { stdio: ['ignore', 'pipe', 'inherit'] })
  const address = await new Promise<string>((resolve, reject) => {
    server.once('error', reject)
    server.once('exit', (code) => reject(new Error(`the fake management server exited (${code})`)))
    createInterface({ input: server.stdout! }).once('line', resolve)
  })

  const port = await freePort()
  const env: NodeJS.ProcessEnv = {
    PATH: `${join(dir, 'fake/bin')}:/usr/bin:/bin`,
    KESTOVA_FAKE_DIR: join(dir, 'fake'),
    SERVER_ADDR: address,
    SERVER_INSECURE: 'true',
    // The fake tools upgrade nothing: without this the join code would wait
    // for the pre-enrolment upgrade to give up.
    PRE_ENROLL_UPGRADE: 'false',
    HTTP_PORT: `:${port}`,
    STATE_DIR: join(dir, 'state'),
    EVENT_SOCKET: join(dir, 'events.sock'),
    PUBLIC_SOCKET: join(dir, 'public.sock'),
    APT_SOURCES_PATH: join(dir, 'kestova.sources'),
    AUTHORIZED_KEYS_PATH: join(dir, 'authorized_keys'),
    BUNDLE_DIR: join(dir, 'bundles'),
    DEB_CACHE_DIR: join(dir, 'debs'),
    POS_DATA_DIR: join(dir, 'pos-data'),
    BACKUP_DIR: join(dir, 'backups'),
  }
  const argv = process.getuid?.() === 0 ? [join(REPO, 'scripts/sandbox'), '--keep', dir, agentBin] : [agentBin]
  let log = ''
  const agent = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] })
  agent.stdout!.on('data', (d) => (log += d))
  agent.stderr!.on('data', (d) => (log += d))

  const stop = async () => {
    agent.kill('SIGINT')
    await exited(agent)
    server.kill('SIGTERM')
    await exited(server)
    rmSync(dir, { recursive: true, force: true })
  }
  const url = `http://127.0.0.1:${port}`
  const deadline = Date.now() + 60_000
  for (;;) {
    if (agent.exitCode !== null) {
      await stop()
      throw new Error(`the agent exited (${agent.exitCode}):\n${log}`)
    }
    try {
      if ((await fetch(`${url}/index.html`)).ok) break
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await stop()
      throw new Error(`the agent's web interface did not answer within 60 s:\n${log}`)
    }
    await new Promise((r) => setTimeout(r, 100))
  }
  const freshCode = codeSource()
  const signIn = async () => {
    const reply = await fetch(`${url}/api/kestova-pos-agent/v1/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ code: await freshCode() }),
    })
    const body = (await reply.json()) as { token?: string }
    if (!reply.ok || !body.token) throw new Error(`the agent refused the sign-in (${reply.status}): ${JSON.stringify(body)}`)
    return body.token
  }
  const calls = (): FakeCall[] => {
    const file = join(dir, 'fake/calls.jsonl')
    if (!existsSync(file)) return []
    return readFileSync(file, 'utf8')
      .split('\n')
      .filter((l) => l.trim() !== '')
      .map((l) => JSON.parse(l) as FakeCall)
  }
  const setRules = (tool: string, rules: unknown[]) =>
    writeFileSync(join(dir, 'fake/rules', `${tool}.json`), JSON.stringify(rules))
  return { url, version, freshCode, signIn, calls, setRules, stop }
}

// The page shell the agent serves must be the tree that was just built, or
// the test would judge an older build.
export async function assertServesTree(url: string, tree: string): Promise<void> {
  const served = await (await fetch(`${url}/index.html`)).text()
  if (served !== readFileSync(join(tree, 'index.html'), 'utf8')) {
    throw new Error(`the agent in ${BUILD} embeds another build of the web interface: run scripts/build`)
  }
}
