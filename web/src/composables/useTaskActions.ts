import {
  PROMPT_TOO_LONG_TEXT,
  TOO_LARGE_TEXT,
  addTaskMessage,
  browserFiles,
  canSubmit,
  fitsMessageLimit,
  fitsPromptLimit,
  reuseTask,
} from '../logic/composer'
import { RETRIED_TEXT, continueEditing, fetchAsDataUrl, retryMessage } from '../logic/editLoop'
import { REF_READ_FAILED_TEXT, withReferenceBytes } from '../logic/references'
import type { PageState } from '../logic/state'
import type { AddTaskMessage, Task } from '../messages'
import type { ServerConnection } from './useServerConnection'

/**
 * What the composer, the task cards and the gallery's pages ask of the server, and what they do
 * to the composer: submitting, retrying, reusing a task, continuing to edit an image.
 */
export function useTaskActions(state: PageState, server: ServerConnection, toast: (text: string) => void) {
  /**
   * Sends an add_task unless it is beyond what the server takes, with its reference images read
   * into data URLs first (a reused or retried task holds their paths); true when it was sent.
   */
  async function sendAddTask(message: AddTaskMessage): Promise<boolean> {
    if (!fitsPromptLimit(message.prompt)) {
      toast(PROMPT_TOO_LONG_TEXT)
      return false
    }
    let complete: AddTaskMessage
    try {
      complete = await withReferenceBytes(message, fetchAsDataUrl)
    } catch {
      toast(REF_READ_FAILED_TEXT)
      return false
    }
    const text = JSON.stringify(complete)
    if (!fitsMessageLimit(text)) {
      toast(TOO_LARGE_TEXT)
      return false
    }
    server.sendText(text)
    return true
  }

  /** Whether the composer's task was sent (its references are read first). */
  async function submit(): Promise<boolean> {
    return canSubmit(state) && (await sendAddTask(addTaskMessage(state)))
  }

  /** Sends a failed or cancelled task again as it was; the composer is left as it is. */
  async function retry(task: Task) {
    const message = retryMessage(task)
    if (!state.connected || message === null) return
    if (await sendAddTask(message)) toast(RETRIED_TEXT)
  }

  function continueEditingFrom(url: string) {
    void continueEditing(state, url, fetchAsDataUrl, browserFiles.revokeObjectURL, toast)
  }

  function continueEditingViewed() {
    if (state.viewerImage) continueEditingFrom(state.viewerImage)
  }

  return {
    submit,
    retry,
    continueEditingFrom,
    continueEditingViewed,
    reuse: (task: Task) => reuseTask(state, task, browserFiles.revokeObjectURL, toast),
    cancel: (task: Task) => server.send({ type: 'cancel_task', task_id: task.id }),
    savePrompt: (task: Task) => {
      if (fitsPromptLimit(task.prompt)) server.send({ type: 'save_prompt', prompt: task.prompt })
      else toast(PROMPT_TOO_LONG_TEXT)
    },
  }
}
