import { computed } from 'vue'
import { keyPlaceholder, openSettings, saveSettings } from '../logic/settings'
import type { PageState } from '../logic/state'
import type { ServerConnection } from './useServerConnection'

/** The prompt library and the settings dialog: opening them, what they send, closing them. */
export function useDialogs(state: PageState, server: ServerConnection, toast: (text: string) => void) {
  function openLibrary() {
    server.send({ type: 'get_prompts' })
    state.libraryOpen = true
  }
  function reuseSavedPrompt(prompt: string) {
    state.prompt = prompt
    state.libraryOpen = false
    toast('已复用提示词')
  }
  function saveConfig() {
    if (!server.started()) return
    const outcome = saveSettings(state.settingsForm, state.lastConfig)
    if ('refuse' in outcome) {
      toast(outcome.refuse)
      return
    }
    server.send(outcome.send)
    state.settingsOpen = false
  }

  return {
    // While an overlay is up the page behind it takes neither clicks nor focus, so the keyboard
    // cannot reach the header's buttons and open the other dialog either.
    overlayOpen: computed(() => state.libraryOpen || state.settingsOpen || state.viewerImage !== null),
    keyPlaceholder: computed(() => keyPlaceholder(state.lastConfig, state.keyMissing)),
    openLibrary,
    closeLibrary: () => {
      state.libraryOpen = false
    },
    reuseSavedPrompt,
    openSettings: () => openSettings(state),
    closeSettings: () => {
      state.settingsOpen = false
    },
    saveConfig,
  }
}
