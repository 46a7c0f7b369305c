import { inject, type InjectionKey } from 'vue'
import type { Task, TaskMode } from '../messages'
import type { StatusFilter } from '../logic/search'

// The task cards, the composer, the history and the overlays reach what they do by injection:
// usePage provides these actions, so no component between the page and a card or a dialog
// passes its events on. What they show of the page's state still comes in through their props;
// the viewer and the search, whose state is their own, come with it.

/** What a task card does to its task, to the viewer and to the prompt tooltip. */
export interface CardActions {
  view(url: string): void
  cancel(task: Task): void
  save(task: Task): void
  reuse(task: Task): void
  delete(task: Task): void
  /** Add the result `url` to the composer's reference images. */
  continueEditing(url: string): void
  retry(task: Task): void
  /** The pointer came onto the card of `task`, whose place in the window is `bounds`. */
  hover(task: Task, bounds: DOMRect): void
  hoverEnd(): void
}

/** What the composer does beyond the fields it edits through v-model. */
export interface ComposerActions {
  /** Switching to text-to-image lets go of the reference images. */
  setMode(mode: TaskMode): void
  addReferences(files: readonly File[]): void
  removeReference(index: number): void
  view(url: string): void
  submit(): void
}

/** The history search: the field's text, the chosen chip, and what the search bar and the pager do. */
export interface HistorySearch {
  readonly text: string
  readonly status: StatusFilter | null
  /** Whether the "进行中" chip is offered. */
  readonly offerActive: boolean
  setText(text: string): void
  setStatus(status: StatusFilter | null): void
  clearText(): void
  showPage(page: number): void
}

/** The image viewer: the image it shows (null while closed), its neighbours, its controls. */
export interface ViewerControls {
  readonly image: string | null
  readonly canPrevious: boolean
  readonly canNext: boolean
  readonly canEdit: boolean
  close(): void
  previous(): void
  next(): void
  download(): void
  /** Add the image shown to the composer's reference images. */
  edit(): void
}

/** What the prompt library, the settings dialog and the toasts do. */
export interface OverlayActions {
  closeLibrary(): void
  reusePrompt(prompt: string): void
  deletePrompt(id: string): void
  closeSettings(): void
  saveSettings(): void
  dismissToast(id: number): void
}

export const CARD_ACTIONS: InjectionKey<CardActions> = Symbol('card actions')
export const COMPOSER_ACTIONS: InjectionKey<ComposerActions> = Symbol('composer actions')
export const HISTORY_SEARCH: InjectionKey<HistorySearch> = Symbol('history search')
export const VIEWER: InjectionKey<ViewerControls> = Symbol('viewer')
export const OVERLAY_ACTIONS: InjectionKey<OverlayActions> = Symbol('overlay actions')

/** What is provided under `key`; a component placed outside the page that provides it throws. */
export function useActions<T>(key: InjectionKey<T>): T {
  const actions = inject(key)
  if (actions === undefined) throw new Error(`no ${key.description ?? 'actions'} provided`)
  return actions
}
