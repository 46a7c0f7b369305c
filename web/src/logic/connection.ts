/** The WebSocket address of the page's own server: secure when the page itself was. */
export function socketUrl(location: { protocol: string; host: string }): string {
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://'
  return `${scheme}${location.host}/ws`
}

export const RECONNECT_DELAY_MS = 3000

/**
 * Whether the server now sends this browser to its login form, that is, it no longer knows the
 * page's session (it restarted). Asked only of a server with an access password, after a
 * connection closed: the refusal of a WebSocket upgrade cannot be read from the page, an
 * answer to a plain request can. A server that cannot be reached gives false.
 */
export async function sessionEnded(fetchPage: typeof fetch = fetch): Promise<boolean> {
  try {
    const answer = await fetchPage('/', { method: 'HEAD', redirect: 'manual', cache: 'no-store' })
    return answer.type === 'opaqueredirect'
  } catch {
    return false
  }
}

// WebSocket.OPEN, spelled out so that the module also loads where WebSocket is not global.
const OPEN = 1

export interface ConnectionEvents {
  open(): void
  close(): void
  message(text: string): void
}

/** The parts of the browser a connection uses, so that tests can stand in for them. */
export interface ConnectionHost {
  createSocket(url: string): WebSocket
  setTimeout(run: () => void, delayMs: number): ReturnType<typeof setTimeout>
  clearTimeout(handle: ReturnType<typeof setTimeout>): void
}

const browserHost: ConnectionHost = {
  createSocket: (url) => new WebSocket(url),
  setTimeout: (run, delay) => setTimeout(run, delay),
  clearTimeout: (handle) => clearTimeout(handle),
}

/**
 * One WebSocket to the server, opened again 3 s after every close (a failed attempt ends in a
 * close too), for as long as the page runs. No back-off: the server is on the same machine.
 */
export class Connection {
  private socket: WebSocket | null = null
  private retry: ReturnType<typeof setTimeout> | null = null
  private stopped = false

  constructor(
    private readonly url: string,
    private readonly events: ConnectionEvents,
    private readonly host: ConnectionHost = browserHost,
  ) {}

  start(): void {
    this.stopped = false
    this.connect()
  }

  stop(): void {
    this.stopped = true
    if (this.retry !== null) this.host.clearTimeout(this.retry)
    this.retry = null
    const socket = this.socket
    if (socket) {
      socket.onopen = socket.onclose = socket.onmessage = null
      socket.close()
    }
  }

  /** Whether a socket has been created at all (the first attempt has been made). */
  get hasSocket(): boolean {
    return this.socket !== null
  }

  /** Sends one text message; it is lost without notice unless the socket is open. */
  send(text: string): void {
    const socket = this.socket
    if (socket && socket.readyState === OPEN) socket.send(text)
  }

  private connect(): void {
    this.retry = null
    const socket = this.host.createSocket(this.url)
    this.socket = socket
    socket.onopen = () => {
      if (this.socket === socket) this.events.open()
    }
    socket.onclose = () => {
      if (this.socket !== socket || this.stopped) return
      this.events.close()
      this.retry = this.host.setTimeout(() => this.connect(), RECONNECT_DELAY_MS)
    }
    socket.onmessage = (event: MessageEvent) => {
      if (this.socket === socket && typeof event.data === 'string') this.events.message(event.data)
    }
  }
}
