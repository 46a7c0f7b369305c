import type { PageState } from './state'

export const TOAST_LIFETIME_MS = 3000

type Schedule = (run: () => void, delayMs: number) => unknown

/** Adds a toast at the bottom of the stack and removes it again after three seconds. */
export function showToast(state: PageState, message: string, schedule: Schedule = setTimeout): number {
  const id = state.lastToastId + 1
  state.lastToastId = id
  state.toasts = [...state.toasts, { id, message }]
  schedule(() => dismissToast(state, id), TOAST_LIFETIME_MS)
  return id
}

export function dismissToast(state: PageState, id: number): void {
  if (state.toasts.some((t) => t.id === id)) state.toasts = state.toasts.filter((t) => t.id !== id)
}
