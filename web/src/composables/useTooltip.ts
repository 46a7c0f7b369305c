import { watch } from 'vue'
import type { Task } from '../messages'
import type { PageState } from '../logic/state'
import { tooltipUnder } from '../logic/tooltip'
import { hasNoHover } from './useLongPress'
import { useWindowListener } from './useWindowListener'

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

  // Without hover no pointer leaves the card: a tooltip opened by a long press closes on the next
  // tap anywhere or when anything scrolls (scroll events do not bubble, hence the capture).
  if (hasNoHover()) {
    const dismiss = () => {
      if (state.tooltip.visible) hide()
    }
    useWindowListener('pointerdown', dismiss, { capture: true, passive: true })
    useWindowListener('scroll', dismiss, { capture: true, passive: true })
  }

  return { show, hide }
}
