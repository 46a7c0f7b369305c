import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { Connection, RECONNECT_DELAY_MS, socketUrl } from '../src/logic/connection'

describe('socket address', () => {
  it.each([
    ['http:', 'localhost:3004', 'ws://localhost:3004/ws'],
    ['https:', 'paint.example:8443', 'wss://paint.example:8443/ws'],
    ['http:', '[::1]:80', 'ws://[::1]:80/ws'],
  ])('%s//%s', (protocol, host, expected) => {
    expect(socketUrl({ protocol, host })).toBe(expected)
  })
})

class FakeSocket {
  readyState = 0
  sent: string[] = []
  closed = false
  onopen: (() => void) | null = null
  onclose: (() => void) | null = null
  onmessage: ((e: { data: unknown }) => void) | null = null
  send(text: string) {
    this.sent.push(text)
  }
  close() {
    this.closed = true
  }
  open() {
    this.readyState = 1
    this.onopen?.()
  }
  drop() {
    this.readyState = 3
    this.onclose?.()
  }
}

describe('connection', () => {
  let sockets: FakeSocket[]
  let log: string[]
  let connection: Connection

  beforeEach(() => {
    vi.useFakeTimers()
    sockets = []
    log = []
    connection = new Connection(
      'ws://h/ws',
      { open: () => log.push('open'), close: () => log.push('close'), message: (t) => log.push(`message ${t}`) },
      {
        createSocket: () => {
          const socket = new FakeSocket()
          sockets.push(socket)
          return socket as unknown as WebSocket
        },
        setTimeout: (run, delay) => setTimeout(run, delay),
        clearTimeout: (handle) => clearTimeout(handle),
      },
    )
  })
  afterEach(() => vi.useRealTimers())

  it('sends nothing before the first socket and only while the socket is open', () => {
    expect(connection.hasSocket).toBe(false)
    connection.send('lost')
    connection.start()
    expect(connection.hasSocket).toBe(true)
    connection.send('still connecting')
    sockets[0].open()
    connection.send('one')
    expect(sockets[0].sent).toEqual(['one'])
  })

  it('tries again every 3 s after a close, for as long as it takes', () => {
    connection.start()
    sockets[0].drop()
    expect(log).toEqual(['close'])
    vi.advanceTimersByTime(RECONNECT_DELAY_MS - 1)
    expect(sockets).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(sockets).toHaveLength(2)
    sockets[1].drop()
    vi.advanceTimersByTime(RECONNECT_DELAY_MS)
    sockets[2].open()
    sockets[2].onmessage?.({ data: '{"type":"stats"}' })
    sockets[2].onmessage?.({ data: new ArrayBuffer(2) })
    expect(log).toEqual(['close', 'close', 'open', 'message {"type":"stats"}'])
  })

  it('stop cancels a pending attempt and closes the socket without reporting it', () => {
    connection.start()
    sockets[0].drop()
    connection.stop()
    vi.advanceTimersByTime(10 * RECONNECT_DELAY_MS)
    expect(sockets).toHaveLength(1)

    connection.start()
    sockets[1].open()
    connection.stop()
    expect(sockets[1].closed).toBe(true)
    sockets[1].drop()
    expect(log).toEqual(['close', 'open'])
  })
})
