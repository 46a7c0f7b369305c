import { computed, onBeforeUnmount, ref, watch } from 'vue'
import type { PageState } from '../logic/state'
import { filterOf, isFiltered, sameFilter, taskListRequest, type StatusFilter } from '../logic/search'
import type { ServerConnection } from './useServerConnection'

/** How long typing must pause before the search is sent. */
export const SEARCH_DELAY_MS = 250

/**
 * The history search: the text of the search field and the chosen status chip, put in force
 * (`state.filter`) 250 ms after the last key or at once for a chip or a clearing. A search in
 * force asks the server for its matches, which answers this page alone; ending it shows the
 * designed list kept meanwhile. Nothing of it outlives the page.
 */
export function useTaskSearch(state: PageState, server: ServerConnection) {
  const text = ref('')
  const status = ref<StatusFilter | null>(null)
  let timer: ReturnType<typeof setTimeout> | undefined

  function cancelPending() {
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
  }

  function apply() {
    cancelPending()
    const filter = filterOf(text.value, status.value)
    if (sameFilter(filter, state.filter)) return
    state.filter = filter
    if (isFiltered(filter)) {
      server.send(taskListRequest(filter, 1))
    } else {
      state.tasks = state.history.tasks
      state.total = state.history.total
      state.page = state.history.page
    }
  }

  function setText(value: string) {
    text.value = value
    cancelPending()
    timer = setTimeout(apply, SEARCH_DELAY_MS)
  }

  function setStatus(value: StatusFilter | null) {
    status.value = value
    apply()
  }

  /** Clears the text and keeps the chip. */
  function clearText() {
    text.value = ''
    apply()
  }

  function showPage(page: number) {
    server.send(taskListRequest(state.filter, page))
  }

  // A page that connects again is greeted with the designed list; a search in force asks again.
  watch(
    () => state.connected,
    (connected) => {
      if (connected && isFiltered(state.filter)) server.send(taskListRequest(state.filter, state.page))
    },
  )

  /** "进行中" is offered while a task the page knows of is queued or processing, or while chosen. */
  const offerActive = computed(
    () =>
      status.value === 'active' ||
      [state.tasks, state.history.tasks].some((tasks) =>
        tasks.some((task) => task.status === 'queued' || task.status === 'processing'),
      ),
  )

  onBeforeUnmount(cancelPending)

  return { text, status, offerActive, setText, setStatus, clearText, showPage }
}
