import type { ServerMessage, Task } from '../messages'
import { isFiltered, listFilter, sameFilter, taskMatches } from './search'
import type { PageState, TaskListView } from './state'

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

type TaskMessage = Extract<ServerMessage, { type: 'task_added' | 'task_updated' | 'task_deleted' }>

/** The designed list after a task message: null when the message leaves it as it is. */
function designedTasks(tasks: readonly Task[], message: TaskMessage): readonly Task[] | null {
  switch (message.type) {
    case 'task_added':
      // A task the page already shows (say, from its greeting) keeps its one card.
      return replaceTask(tasks, message.task) ?? [message.task, ...tasks]
    case 'task_updated':
      return replaceTask(tasks, message.task)
    case 'task_deleted':
      return tasks.some((t) => t.id === message.task_id) ? tasks.filter((t) => t.id !== message.task_id) : null
  }
}

/**
 * The list of a search after a task message: a new task appears only when it matches, and is
 * counted; a shown task is updated even when it no longer matches (it leaves at the next list).
 */
function searchedView(state: PageState, message: TaskMessage): TaskListView | null {
  const { tasks, total, page } = state
  if (message.type === 'task_added') {
    const replaced = replaceTask(tasks, message.task)
    if (replaced) return { tasks: replaced, total, page }
    if (!taskMatches(state.filter, message.task)) return null
    return { tasks: [message.task, ...tasks], total: total + 1, page }
  }
  const next = designedTasks(tasks, message)
  if (next === null) return null
  return { tasks: next, total: message.type === 'task_deleted' ? Math.max(0, total - 1) : total, page }
}

function applyTaskMessage(state: PageState, message: TaskMessage): void {
  const history = designedTasks(state.history.tasks, message)
  if (history !== null) state.history = { ...state.history, tasks: history }
  if (!isFiltered(state.filter)) {
    state.tasks = state.history.tasks
    return
  }
  const view = searchedView(state, message)
  if (view === null) return
  state.tasks = view.tasks
  state.total = view.total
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
    case 'task_list': {
      const view = { tasks: message.tasks, total: message.total ?? message.tasks.length, page: message.page ?? 1 }
      const answers = listFilter(message)
      if (!isFiltered(answers)) state.history = view
      // A list of another search (an answer that came after the search changed) is dropped, and so
      // is the designed list while a search is in force.
      if (!sameFilter(answers, state.filter)) break
      state.tasks = view.tasks
      state.total = view.total
      state.page = view.page
      break
    }
    case 'task_added': {
      applyTaskMessage(state, message)
      // A task the server could not save arrives failed and is never updated.
      if (message.task.status === 'failed' && message.task.error) toast(message.task.error)
      break
    }
    case 'task_updated': {
      // A search does not hide the failure of a task of the history's page.
      const shown = [state.tasks, state.history.tasks].some((list) => list.some((t) => t.id === message.task.id))
      applyTaskMessage(state, message)
      if (shown && message.task.status === 'failed' && message.task.error) toast(message.task.error)
      break
    }
    case 'task_deleted':
      applyTaskMessage(state, message)
      break
    case 'config':
      state.lastConfig = {
        api_key: message.api_key,
        api_url: message.api_url,
        max_concurrent: message.max_concurrent,
      }
      state.loginRequired = message.login_required === true
      state.keyMissing = message.key_missing === true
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
