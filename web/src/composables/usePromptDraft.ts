import { watch } from 'vue'
import type { PageState } from '../logic/state'

/** The one key the page keeps in the browser's storage. */
export const DRAFT_KEY = 'corvidpaint.prompt-draft'

/**
 * The prompt being written, kept in local storage as it is typed, so that a reload, a restart
 * behind a password or a closed tab does not lose it. It is restored when the page opens and
 * forgotten once it is sent; the composer keeps showing it. Storage that refuses (full, or turned
 * off) only costs the draft.
 */
export function usePromptDraft(state: PageState) {
  const storage = (): Storage | null => {
    try {
      return window.localStorage
    } catch {
      return null
    }
  }
  try {
    const kept = storage()?.getItem(DRAFT_KEY)
    if (kept && state.prompt === '') state.prompt = kept
  } catch {
    // Nothing to restore.
  }
  watch(
    () => state.prompt,
    (prompt) => {
      try {
        if (prompt === '') storage()?.removeItem(DRAFT_KEY)
        else storage()?.setItem(DRAFT_KEY, prompt)
      } catch {
        // The draft is lost, the prompt itself is not.
      }
    },
  )
  return {
    /** `prompt` was sent: forget it until it is edited again (unless it already was). */
    sent(prompt: string) {
      try {
        const kept = storage()
        if (kept?.getItem(DRAFT_KEY) === prompt) kept.removeItem(DRAFT_KEY)
      } catch {
        // Nothing kept.
      }
    },
  }
}
