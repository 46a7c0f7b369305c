import { reactive, shallowReactive } from 'vue'
import type { SavedPrompt, ServiceConfig, Task, TaskMode, TaskStats } from '../messages'
import { NO_FILTER, type TaskFilter } from './search'

export type Resolution = '1k' | '2k' | '4k'

/** One reference image: `url` is what the page shows, `base64` the data URL that is sent. */
export interface RefImage {
  readonly url: string
  readonly base64: string
}

export interface ToastAction {
  readonly label: string
  readonly run: () => void
}

export interface Toast {
  readonly id: number
  readonly message: string
  /** How many times the message was shown while this toast stood; shown from 2 on as "×n". */
  readonly count: number
  /** Raised each time the message comes again, so that only the newest timer removes it. */
  readonly round: number
  readonly action?: ToastAction
}

export interface Tooltip {
  readonly visible: boolean
  readonly text: string
  readonly x: number
  readonly y: number
}

/** One page of a task list as the server sent it, kept up to date by the task messages. */
export interface TaskListView {
  readonly tasks: readonly Task[]
  readonly total: number
  readonly page: number
}

export interface SettingsForm {
  api_key: string
  api_url: string
  /** A number while the field reads as one, "" when it is empty. */
  max_concurrent: number | ''
}

/**
 * Everything the page holds. Lists are never changed in place: each change puts a new array in
 * place, so the state can be shallow and the multi-megabyte image strings inside tasks are never
 * wrapped or walked by the reactivity system.
 */
export interface PageState {
  connected: boolean
  mode: TaskMode
  prompt: string
  resolution: Resolution
  aspectRatio: string
  refImages: readonly RefImage[]
  /** What the gallery shows: the designed list, or the matches of the search in force. */
  tasks: readonly Task[]
  total: number
  page: number
  /** The search in force (NO_FILTER: none). */
  filter: TaskFilter
  /**
   * The designed list of the whole history, also while a search is in force: the latest image
   * panel reads it, and the gallery returns to it when the search ends.
   */
  history: TaskListView
  viewerImage: string | null
  lastConfig: ServiceConfig | null
  /** The server's key is still its built-in placeholder: nothing can be generated yet. */
  keyMissing: boolean
  /** The server asks for an access password: a refused connection may mean the session ended. */
  loginRequired: boolean
  settingsForm: SettingsForm
  settingsOpen: boolean
  libraryOpen: boolean
  savedPrompts: readonly SavedPrompt[]
  stats: TaskStats | null
  tooltip: Tooltip
  toasts: readonly Toast[]
  lastToastId: number
  /** Tasks and saved prompts deleted on the page whose delete can still be undone. */
  hiddenTasks: ReadonlySet<string>
  hiddenPrompts: ReadonlySet<string>
}

export function initialState(): PageState {
  return {
    connected: false,
    mode: 'txt2img',
    prompt: '',
    resolution: '2k',
    aspectRatio: '1:1',
    refImages: [],
    tasks: [],
    total: 0,
    page: 1,
    filter: NO_FILTER,
    history: { tasks: [], total: 0, page: 1 },
    viewerImage: null,
    lastConfig: null,
    keyMissing: false,
    loginRequired: false,
    settingsForm: { api_key: '', api_url: '', max_concurrent: 3 },
    settingsOpen: false,
    libraryOpen: false,
    savedPrompts: [],
    stats: null,
    tooltip: { visible: false, text: '', x: 0, y: 0 },
    toasts: [],
    lastToastId: 0,
    hiddenTasks: new Set(),
    hiddenPrompts: new Set(),
  }
}

/** The page's live state: shallow at the top, with the small settings form deeply reactive. */
export function createPageState(): PageState {
  const state = initialState()
  state.settingsForm = reactive(state.settingsForm)
  return shallowReactive(state)
}

export function countByStatus(tasks: readonly Task[], status: Task['status']): number {
  let n = 0
  for (const task of tasks) if (task.status === status) n++
  return n
}

/** `list` without the entries whose id is in `hidden`; the list itself when nothing is hidden. */
export function withoutHidden<T extends { readonly id: string }>(list: readonly T[], hidden: ReadonlySet<string>): readonly T[] {
  return hidden.size === 0 ? list : list.filter((entry) => !hidden.has(entry.id))
}
