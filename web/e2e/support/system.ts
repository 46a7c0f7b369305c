import { spawn, type ChildProcess, type SpawnOptions } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createInterface } from 'node:readline'
import { once } from 'node:events'

const ROOT = resolve(fileURLToPath(new URL('../../..', import.meta.url)))

/** The program under test and the stand-in service: from the environment, or from build/. */
function programPath(variable: string, fallback: string): string {
  const path = process.env[variable] || join(ROOT, fallback)
  if (!existsSync(path)) throw new Error(`${path} is missing: build it, or set ${variable}`)
  return path
}

/** Resolves with the first line of the child's standard output that `match` accepts. */
function awaitLine(child: ChildProcess, match: (line: string) => string | null, what: string): Promise<string> {
  return new Promise((resolvePromise, reject) => {
    const lines = createInterface({ input: child.stdout! })
    const seen: string[] = []
    const timer = setTimeout(() => reject(new Error(`${what}: no matching line in ${seen.join(' | ')}`)), 15000)
    lines.on('line', (line) => {
      seen.push(line)
      const found = match(line)
      if (found !== null) {
        clearTimeout(timer)
        resolvePromise(found)
      }
    })
    child.once('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`${what} ended (${code}) before it was ready: ${seen.join(' | ')}`))
    })
  })
}

/**
 * Starts a program that the kernel ends (SIGKILL) when this test worker ends, however it ends:
 * a file whose set-up failed half-way, or a worker that was killed, never reaches the stop() of
 * what it had started. util-linux's setpriv sets the signal and then runs the program in its
 * place, under the same process id.
 */
function spawnOwned(program: string, args: string[], options: SpawnOptions): ChildProcess {
  return spawn('setpriv', ['--pdeathsig', 'KILL', '--', program, ...args], options)
}

function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve()
  return new Promise((resolvePromise) => {
    child.once('exit', () => resolvePromise())
    child.kill('SIGKILL')
  })
}

/** The stand-in generation service on a loopback port, with its control endpoints. */
export class FakeService {
  private constructor(
    private readonly child: ChildProcess,
    readonly port: number,
  ) {}

  static async start(): Promise<FakeService> {
    const child = spawnOwned(programPath('FAKE_SERVICE_EXE', 'build/tests/fake_gen_service'), ['0', '--exit-on-stdin-eof'], {
      stdio: ['pipe', 'pipe', 'inherit'],
    })
    const port = await awaitLine(child, (line) => (/^\d+$/.test(line.trim()) ? line.trim() : null), 'fake_gen_service')
    return new FakeService(child, Number(port))
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}`
  }

  /** Queues behaviours for the next generation requests, one each, in order. */
  async next(...behaviours: object[]): Promise<void> {
    const answer = await fetch(`${this.url}/control/next`, { method: 'POST', body: JSON.stringify(behaviours) })
    if (!answer.ok) throw new Error(`control/next: ${answer.status} ${await answer.text()}`)
  }

  async requests(): Promise<{ target: string; body: string }[]> {
    const answer = await fetch(`${this.url}/control/requests`)
    return ((await answer.json()) as { requests: { target: string; body: string }[] }).requests
  }

  async reset(): Promise<void> {
    await fetch(`${this.url}/control/reset`, { method: 'POST' })
  }

  stop(): Promise<void> {
    return stopChild(this.child)
  }
}

/**
 * Keeps a stopped server's port from every other program on the machine until it starts again:
 * a socket bound to the port that does not listen. Connections to it are refused, as with no
 * socket at all, and the kernel hands the port to no other bind or outgoing connection meanwhile.
 * perl-base, which binds it, is part of every Debian system.
 */
class PortHold {
  private constructor(private readonly child: ChildProcess) {}

  /** Null when the port is already another's: the restart then waits for it (see startAgain). */
  static async take(port: number): Promise<PortHold | null> {
    const script = [
      'use Socket;',
      '$| = 1;',
      'socket(my $s, PF_INET, SOCK_STREAM, 0) or die "socket: $!\\n";',
      'setsockopt($s, SOL_SOCKET, SO_REUSEADDR, 1) or die "setsockopt: $!\\n";',
      'bind($s, pack_sockaddr_in($ARGV[0], INADDR_ANY)) or die "bind: $!\\n";',
      'print "held\\n";',
      '<STDIN>;',
    ].join(' ')
    const child = spawnOwned('perl', ['-e', script, String(port)], { stdio: ['pipe', 'pipe', 'ignore'] })
    try {
      await awaitLine(child, (line) => (line === 'held' ? line : null), `holding port ${port}`)
      return new PortHold(child)
    } catch {
      await stopChild(child)
      return null
    }
  }

  release(): Promise<void> {
    return stopChild(this.child)
  }
}

/** How often, and how far apart, a restart tries again for a port that is not yet free. */
const RESTART_ATTEMPTS = 40
const RESTART_PAUSE_MS = 500

export interface ServerOptions {
  serviceUrl: string
  key?: string
  concurrency?: number
  /** Reuse this port (to bring a stopped server back where the page expects it). */
  port?: number
  /** Reuse this working directory (its corvid.db and 配置.env). */
  dir?: string
  /** Written to 配置.env before the start (the command line still overrides its values). */
  configText?: string
  env?: Record<string, string>
}

/** A server that ended before it was ready, with what it wrote to standard error. */
class StartFailure extends Error {
  constructor(
    message: string,
    readonly standardError: string,
  ) {
    super(message)
  }
}

/** The real executable, in a working directory of its own, on a loopback port. */
export class CorvidServer {
  private portHold: Promise<PortHold | null> | undefined

  private constructor(
    private readonly child: ChildProcess,
    readonly port: number,
    readonly dir: string,
    private readonly ownsDir: boolean,
  ) {}

  static async start(options: ServerOptions): Promise<CorvidServer> {
    const dir = options.dir ?? mkdtempSync(join(tmpdir(), 'corvid-e2e-'))
    if (options.configText !== undefined) writeFileSync(join(dir, '配置.env'), options.configText)
    const args = ['-port', String(options.port ?? 0), '-url', options.serviceUrl]
    if (options.key !== undefined) args.push('-key', options.key)
    if (options.concurrency !== undefined) args.push('-c', String(options.concurrency))
    const child = spawnOwned(programPath('CORVID_EXE', 'build/corvidpaint'), args, {
      cwd: dir,
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, ...options.env },
    })
    // Passed on as it comes, and kept for the error of a start that fails.
    let errors = ''
    child.stderr!.on('data', (chunk: Buffer) => {
      process.stderr.write(chunk)
      errors += chunk.toString('utf8')
    })
    try {
      const port = await awaitLine(child, (line) => /访问地址: http:\/\/localhost:(\d+)/.exec(line)?.[1] ?? null, 'corvidpaint')
      return new CorvidServer(child, Number(port), dir, options.dir === undefined)
    } catch (error) {
      await stopChild(child)
      // The exit can be told before the last of standard error has been read.
      if (!child.stderr!.closed) await once(child.stderr!, 'close')
      throw new StartFailure(`${(error as Error).message}; standard error: ${errors}`, errors)
    }
  }

  get origin(): string {
    return `http://127.0.0.1:${this.port}`
  }

  configFile(): string {
    return readFileSync(join(this.dir, '配置.env'), 'utf8')
  }

  /**
   * Ends the process, once it has exited, and holds its port for startAgain(); the working
   * directory stays for a restart.
   */
  async kill(): Promise<void> {
    await stopChild(this.child)
    this.portHold ??= PortHold.take(this.port)
    await this.portHold
  }

  private async releasePort(): Promise<void> {
    const hold = await this.portHold
    this.portHold = undefined
    await hold?.release()
  }

  /**
   * Starts the executable again after kill(), on the same port and in the same working directory,
   * which the new server then removes on stop() if this one would have. The old process has
   * exited (its store lock is free); a port that some other program took meanwhile (on a shared
   * machine any bind or outgoing connection may get it) is tried again a bounded number of times.
   * Any other failure to start is thrown at once.
   */
  async startAgain(options: Omit<ServerOptions, 'port' | 'dir'>): Promise<CorvidServer> {
    await this.kill()
    await this.releasePort()
    for (let attempt = 1; ; attempt++) {
      try {
        const again = await CorvidServer.start({ ...options, port: this.port, dir: this.dir })
        return new CorvidServer(again.child, again.port, again.dir, this.ownsDir)
      } catch (error) {
        const portTaken = error instanceof StartFailure && error.standardError.includes(`端口 ${this.port} 绑定失败`)
        if (!portTaken || attempt === RESTART_ATTEMPTS) throw error
        await new Promise((resolvePromise) => setTimeout(resolvePromise, RESTART_PAUSE_MS))
      }
    }
  }

  async stop(): Promise<void> {
    await stopChild(this.child)
    await this.releasePort()
    if (this.ownsDir) rmSync(this.dir, { recursive: true, force: true })
  }
}
