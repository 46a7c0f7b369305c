import { watch } from 'vue'
import type { Task } from '../messages'
import type { PageState } from '../logic/state'
import { tooltipUnder } from '../logic/tooltip'

/** The prompt tooltip of the card under the pointer, kept in `state.tooltip`. */
export function useTooltip(state: PageState) {
  // A card removed from under the pointer gets no mouseleave, so the tooltip is hidden when its
  // task leaves the list.
  let hoveredTaskId: string | null = null

  function show(task: Task, card: DOMRect) {
    hoveredTaskId = task.id
    state.tooltip = tooltipUnder(card, task.prompt)
  }

  function hide() {
    hoveredTaskId = null
    if (state.tooltip.visible) state.tooltip = { ...state.tooltip, visible: false }
  }

  watch(
    () => state.tasks,
    (tasks) => {
      if (hoveredTaskId !== null && !tasks.some((t) => t.id === hoveredTaskId)) hide()
    },
  )

  return { show, hide }
}
