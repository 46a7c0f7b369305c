import { onBeforeUnmount } from 'vue'
import type { PageState } from '../logic/state'
import { dismissToast, showActionToast } from '../logic/toasts'
import type { ServerConnection } from './useServerConnection'
import { useWindowListener } from './useWindowListener'

export const UNDO_WINDOW_MS = 5000
export const DELETED_TEXT = '已删除'
export const UNDO_TEXT = '撤销'

type Kind = 'task' | 'prompt'

interface Pending {
  timer: ReturnType<typeof setTimeout>
  toastId: number
}

/**
 * Deleting a task or a saved prompt hides it at once and leaves five seconds to take it back;
 * only then is the delete sent. Nothing pending survives the page: a page closed or left within
 * the five seconds sends nothing, and whatever it hid is simply shown again by the server.
 */
export function useUndoableDelete(state: PageState, server: ServerConnection) {
  const pending = new Map<string, Pending>()
  const keyOf = (kind: Kind, id: string) => `${kind}:${id}`

  function setHidden(kind: Kind, id: string, hidden: boolean) {
    const current = kind === 'task' ? state.hiddenTasks : state.hiddenPrompts
    const next = new Set(current)
    if (hidden) next.add(id)
    else next.delete(id)
    if (kind === 'task') state.hiddenTasks = next
    else state.hiddenPrompts = next
  }

  function restore(kind: Kind, id: string) {
    const key = keyOf(kind, id)
    const entry = pending.get(key)
    if (!entry) return
    clearTimeout(entry.timer)
    pending.delete(key)
    dismissToast(state, entry.toastId)
    setHidden(kind, id, false)
  }

  function commit(kind: Kind, id: string) {
    pending.delete(keyOf(kind, id))
    if (!state.connected) {
      // The delete would be lost on a closed socket: show the entry again rather than keep it
      // hidden while the server still has it.
      setHidden(kind, id, false)
      return
    }
    server.send(kind === 'task' ? { type: 'delete_task', task_id: id } : { type: 'delete_prompt', prompt_id: id })
    // Stays hidden until the server's own delete message removes it.
  }

  function remove(kind: Kind, id: string) {
    const key = keyOf(kind, id)
    if (pending.has(key)) return
    setHidden(kind, id, true)
    const toastId = showActionToast(state, DELETED_TEXT, { label: UNDO_TEXT, run: () => restore(kind, id) }, UNDO_WINDOW_MS)
    pending.set(key, { timer: setTimeout(() => commit(kind, id), UNDO_WINDOW_MS), toastId })
  }

  function abandonAll() {
    for (const key of [...pending.keys()]) {
      const [kind, id] = key.split(/:(.*)/s) as [Kind, string]
      restore(kind, id)
    }
  }

  useWindowListener('pagehide', abandonAll)
  onBeforeUnmount(abandonAll)

  return {
    deleteTask: (id: string) => remove('task', id),
    deletePrompt: (id: string) => remove('prompt', id),
  }
}
