// The WebSocket messages between the page and the server, in their JSON form.

export type TaskMode = 'txt2img' | 'img2img'
export type TaskStatus = 'queued' | 'processing' | 'completed' | 'cancelled' | 'failed'

export interface Task {
  id: string
  mode: TaskMode
  prompt: string
  resolution: string
  aspect_ratio: string | null
  /** The paths of the task's reference images on the server (/api/task_ref/{id}/{n}). */
  ref_images: string[] | null
  status: TaskStatus
  progress: number
  /** The whole result as a data URL; only in task_added and task_updated. */
  image?: string
  error: string | null
  /** Set in task-list copies whose image was left out; the page fetches it by id. */
  has_image?: boolean
  response_text?: string
}

export interface SavedPrompt {
  id: string
  prompt: string
  created_at: number
}

export interface TaskStats {
  total_completed: number
  today_completed: number
  week_completed: number
}

export interface ServiceConfig {
  /** A mask such as "****abcd", or "" when no key is set; never the key itself. */
  api_key: string
  api_url: string
  max_concurrent: number
}

/** A history search's status filter; "active" is queued or processing. */
export type StatusFilter = 'completed' | 'failed' | 'active'

export type ServerMessage =
  | { type: 'task_added'; task: Task }
  | { type: 'task_updated'; task: Task }
  | { type: 'task_deleted'; task_id: string }
  /** `query` and `status`: the search this list answers, as the page sent it (absent: none). */
  | { type: 'task_list'; tasks: Task[]; total?: number; page?: number; query?: string; status?: StatusFilter }
  /**
   * `login_required`: an access password is set, so this page's session came from /login.
   * `key_missing`: the key in force is the built-in placeholder.
   */
  | ({ type: 'config'; login_required?: boolean; key_missing?: boolean } & ServiceConfig)
  /** To the page whose settings took effect but could not be written to the file. */
  | { type: 'config_not_saved'; error: string }
  | { type: 'prompt_list'; prompts: SavedPrompt[] }
  | { type: 'prompt_saved'; prompt: SavedPrompt }
  | { type: 'prompt_deleted'; prompt_id: string }
  | ({ type: 'stats' } & TaskStats)

// Every client message is written with `type` first and the fields in the order given here.
export type ClientMessage =
  | {
      type: 'add_task'
      mode: TaskMode
      prompt: string
      resolution: string
      aspect_ratio: string | null
      ref_images: string[] | null
    }
  | { type: 'cancel_task'; task_id: string }
  | { type: 'delete_task'; task_id: string }
  /** With `query` or `status`, the matches, answered to this page alone. */
  | { type: 'get_task_list'; page: number; query?: string; status?: StatusFilter }
  | { type: 'save_prompt'; prompt: string }
  | { type: 'delete_prompt'; prompt_id: string }
  | { type: 'get_prompts' }
  | {
      type: 'update_config'
      api_key: string | null
      api_url: string | null
      max_concurrent: number | null
    }

export type AddTaskMessage = Extract<ClientMessage, { type: 'add_task' }>
