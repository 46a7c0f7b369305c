import type { ServerMessage, Task } from '../messages'
import type { PageState } from './state'

const KNOWN_TYPES = new Set([
  'task_added',
  'task_updated',
  'task_deleted',
  'task_list',
  'config',
  'config_not_saved',
  'prompt_list',
  'prompt_saved',
  'prompt_deleted',
  'stats',
])

/** Reads one text message from the server; anything that is not a known message gives null. */
export function parseServerMessage(text: string): ServerMessage | null {
  let value: unknown
  try {
    value = JSON.parse(text)
  } catch {
    return null
  }
  if (typeof value !== 'object' || value === null) return null
  const type = (value as { type?: unknown }).type
  return typeof type === 'string' && KNOWN_TYPES.has(type) ? (value as ServerMessage) : null
}

function replaceTask(tasks: readonly Task[], task: Task): Task[] | null {
  const index = tasks.findIndex((t) => t.id === task.id)
  if (index < 0) return null
  const next = tasks.slice()
  next[index] = task
  return next
}

/**
 * Applies one server message to the page state. Lists get a new array for every change, and the
 * task objects from the message are kept as they are (never copied or wrapped).
 */
export function applyServerMessage(
  state: PageState,
  message: ServerMessage,
  toast: (text: string) => void,
): void {
  switch (message.type) {
    case 'task_list':
      state.tasks = message.tasks
      state.total = message.total ?? message.tasks.length
      state.page = message.page ?? 1
      break
    case 'task_added': {
      // A task the page already shows (say, from its greeting) keeps its one card.
      state.tasks = replaceTask(state.tasks, message.task) ?? [message.task, ...state.tasks]
      // A task the server could not save arrives failed and is never updated.
      if (message.task.status === 'failed' && message.task.error) toast(message.task.error)
      break
    }
    case 'task_updated': {
      const next = replaceTask(state.tasks, message.task)
      if (next === null) break
      state.tasks = next
      if (message.task.status === 'failed' && message.task.error) toast(message.task.error)
      break
    }
    case 'task_deleted':
      if (state.tasks.some((t) => t.id === message.task_id))
        state.tasks = state.tasks.filter((t) => t.id !== message.task_id)
      break
    case 'config':
      state.lastConfig = {
        api_key: message.api_key,
        api_url: message.api_url,
        max_concurrent: message.max_concurrent,
      }
      state.loginRequired = message.login_required === true
      break
    case 'config_not_saved':
      toast(`设置已生效，但未能保存到 配置.env：${message.error}`)
      break
    case 'prompt_list':
      state.savedPrompts = message.prompts
      break
    case 'prompt_saved':
      state.savedPrompts = [message.prompt, ...state.savedPrompts]
      toast('已收藏')
      break
    case 'prompt_deleted':
      if (state.savedPrompts.some((p) => p.id === message.prompt_id))
        state.savedPrompts = state.savedPrompts.filter((p) => p.id !== message.prompt_id)
      break
    case 'stats':
      state.stats = {
        total_completed: message.total_completed,
        today_completed: message.today_completed,
        week_completed: message.week_completed,
      }
      break
  }
}
