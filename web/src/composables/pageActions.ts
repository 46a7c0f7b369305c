import { inject, type InjectionKey } from 'vue'
import type { Task, TaskMode } from '../messages'

// The task cards and the composer reach what they do by injection: usePage provides these
// actions, so no component between the page and a card passes a card's events on. What they
// show still comes in through their props.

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

export const CARD_ACTIONS: InjectionKey<CardActions> = Symbol('card actions')
export const COMPOSER_ACTIONS: InjectionKey<ComposerActions> = Symbol('composer actions')

/** The actions provided under `key`; a component placed outside the page that provides them throws. */
export function useActions<T>(key: InjectionKey<T>): T {
  const actions = inject(key)
  if (actions === undefined) throw new Error(`no ${key.description ?? 'actions'} provided`)
  return actions
}
