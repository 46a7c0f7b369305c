import { computed, provide, reactive } from 'vue'
import { addFiles, browserFiles, removeRefImage, setMode } from '../logic/composer'
import { latestImageTask } from '../logic/images'
import { isFiltered } from '../logic/search'
import { withoutHidden, type PageState } from '../logic/state'
import { dismissToast, showToast } from '../logic/toasts'
import { CARD_ACTIONS, COMPOSER_ACTIONS, HISTORY_SEARCH, OVERLAY_ACTIONS, VIEWER } from './pageActions'
import { useDialogs } from './useDialogs'
import { useInlineImages } from './useInlineImages'
import { usePastedImages } from './usePastedImages'
import { usePromptDraft } from './usePromptDraft'
import { useServerConnection } from './useServerConnection'
import { useTaskActions } from './useTaskActions'
import { useTaskSearch } from './useTaskSearch'
import { useTooltip } from './useTooltip'
import { useUndoableDelete } from './useUndoableDelete'
import { useViewer } from './useViewer'
import { useWindowListener } from './useWindowListener'

/**
 * The page put together over `state`: its connection, images, viewer, dialogs, search, deletes
 * and draft. The actions of the task cards, the composer, the history and the overlays are
 * provided here for them to inject; what is returned is what the page's own template binds.
 */
export function usePage(state: PageState) {
  const toast = (message: string) => showToast(state, message)
  const release = browserFiles.revokeObjectURL
  const server = useServerConnection(state, toast)
  const { shown } = useInlineImages(state)
  const viewer = useViewer(state, shown)
  const tooltip = useTooltip(state)
  const actions = useTaskActions(state, server, toast)
  const dialogs = useDialogs(state, server, toast)
  const search = useTaskSearch(state, server)
  const undo = useUndoableDelete(state, server)
  const draft = usePromptDraft(state)
  usePastedImages(state, dialogs.overlayOpen, toast)
  // A drop is allowed anywhere, so that files dropped beside the reference zone are taken too.
  useWindowListener('dragover', (event) => event.preventDefault())

  provide(CARD_ACTIONS, {
    view: viewer.open,
    cancel: actions.cancel,
    save: actions.savePrompt,
    reuse: actions.reuse,
    delete: (task) => undo.deleteTask(task.id),
    continueEditing: actions.continueEditingFrom,
    retry: actions.retry,
    hover: tooltip.show,
    hoverEnd: tooltip.hide,
  })
  provide(COMPOSER_ACTIONS, {
    setMode: (mode) => setMode(state, mode, release),
    addReferences: (files) => void addFiles(state, files, browserFiles, toast),
    removeReference: (index) => removeRefImage(state, index, release),
    view: viewer.open,
    submit: async () => {
      const prompt = state.prompt
      if (await actions.submit()) draft.sent(prompt)
    },
  })
  provide(HISTORY_SEARCH, reactive({ ...search }))
  provide(
    VIEWER,
    reactive({
      image: viewer.source,
      canPrevious: viewer.canPrevious,
      canNext: viewer.canNext,
      canEdit: viewer.canEdit,
      close: viewer.close,
      previous: viewer.previous,
      next: viewer.next,
      download: viewer.download,
      edit: actions.continueEditingViewed,
    }),
  )
  provide(OVERLAY_ACTIONS, {
    closeLibrary: dialogs.closeLibrary,
    reusePrompt: dialogs.reuseSavedPrompt,
    deletePrompt: undo.deletePrompt,
    closeSettings: dialogs.closeSettings,
    saveSettings: dialogs.saveConfig,
    dismissToast: (id) => dismissToast(state, id),
  })

  return {
    shown,
    view: viewer.open,
    dialogs,
    // What a pending delete hid stays out of sight until it is sent or taken back.
    tasks: computed(() => withoutHidden(state.tasks, state.hiddenTasks)),
    prompts: computed(() => withoutHidden(state.savedPrompts, state.hiddenPrompts)),
    // The latest image is the history's, whatever the search shows.
    latestTask: computed(() => latestImageTask(withoutHidden(state.history.tasks, state.hiddenTasks))),
    filtered: computed(() => isFiltered(state.filter)),
  }
}
