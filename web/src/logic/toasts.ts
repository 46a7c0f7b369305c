import type { PageState, Toast, ToastAction } from './state'

export const TOAST_LIFETIME_MS = 3000

type Schedule = (run: () => void, delayMs: number) => unknown

/**
 * Adds a toast at the bottom of the stack and removes it again after three seconds. A message
 * already shown by a plain toast is not stacked again: that toast counts it and its three
 * seconds start again, so a burst of one failure is one toast.
 */
export function showToast(state: PageState, message: string, schedule: Schedule = setTimeout): number {
  const shown = state.toasts.find((t) => t.message === message && t.action === undefined)
  if (shown === undefined) return addToast(state, message, undefined, TOAST_LIFETIME_MS, schedule)
  const again: Toast = { ...shown, count: shown.count + 1, round: shown.round + 1 }
  state.toasts = state.toasts.map((t) => (t.id === shown.id ? again : t))
  schedule(() => expire(state, again.id, again.round), TOAST_LIFETIME_MS)
  return shown.id
}

/** Adds a toast with a button of its own (such as an undo), never merged with another. */
export function showActionToast(
  state: PageState,
  message: string,
  action: ToastAction,
  lifetimeMs: number,
  schedule: Schedule = setTimeout,
): number {
  return addToast(state, message, action, lifetimeMs, schedule)
}

export function dismissToast(state: PageState, id: number): void {
  if (state.toasts.some((t) => t.id === id)) state.toasts = state.toasts.filter((t) => t.id !== id)
}

function addToast(state: PageState, message: string, action: ToastAction | undefined, lifetimeMs: number, schedule: Schedule) {
  const id = state.lastToastId + 1
  state.lastToastId = id
  state.toasts = [...state.toasts, { id, message, count: 1, round: 0, action }]
  schedule(() => expire(state, id, 0), lifetimeMs)
  return id
}

/** Removes the toast unless it was shown again since this timer was set. */
function expire(state: PageState, id: number, round: number): void {
  if (state.toasts.some((t) => t.id === id && t.round === round)) dismissToast(state, id)
}
