import { onBeforeUnmount, onMounted } from 'vue'
import type { ClientMessage } from '../messages'
import { Connection, sessionEnded, socketUrl } from '../logic/connection'
import { applyServerMessage, parseServerMessage } from '../logic/dispatch'
import type { PageState } from '../logic/state'
import { useWindowListener } from './useWindowListener'

export interface ServerConnection {
  send(message: ClientMessage): void
  /** Sends a message already written out, for callers that had to measure its text first. */
  sendText(text: string): void
  /** Whether the first attempt to connect has been made. */
  started(): boolean
}

/**
 * The page's one connection to its server, open while the page is mounted and shown. Every
 * message received is applied to `state`; `toast` shows what the server reports to the user.
 */
export function useServerConnection(state: PageState, toast: (text: string) => void): ServerConnection {
  const connection = new Connection(socketUrl(window.location), {
    open: () => (state.connected = true),
    close: () => {
      state.connected = false
      // Behind an access password the connection may be refused for a session that ended with a
      // restart; the user can only go on from the login form. Without one nothing is asked.
      if (state.loginRequired)
        void sessionEnded().then((ended) => {
          if (ended) window.location.assign('/login?restarted')
        })
    },
    message: (text) => {
      const message = parseServerMessage(text)
      if (message) applyServerMessage(state, message, toast)
    },
  })

  function stop() {
    connection.stop()
    state.connected = false
  }

  onMounted(() => connection.start())
  onBeforeUnmount(stop)
  // A page left for another one may be kept by the browser and shown again on "back": it then
  // connects anew, and the server's greeting brings it up to date.
  useWindowListener('pagehide', stop)
  useWindowListener('pageshow', (event) => {
    if (event.persisted) connection.start()
  })

  return {
    send: (message) => connection.send(JSON.stringify(message)),
    sendText: (text) => connection.send(text),
    started: () => connection.hasSocket,
  }
}
