/** Whether the device's main pointer cannot hover (a touch screen): read once, as the page starts. */
export function hasNoHover(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(hover: none)').matches
}

export const LONG_PRESS_MS = 500
/** A finger that moves further than this is scrolling, not pressing. */
const MOVE_TOLERANCE_PX = 10

/**
 * A press of a finger held still for half a second. Returns the handlers for the element: `fire`
 * runs once the press has lasted long enough; a lift, a cancel or a move before then ends it.
 */
export function useLongPress(fire: (target: HTMLElement) => void) {
  let timer: ReturnType<typeof setTimeout> | undefined
  let startX = 0
  let startY = 0
  let fired = false

  function end() {
    clearTimeout(timer)
    timer = undefined
  }
  return {
    onPointerdown(event: PointerEvent) {
      if (event.pointerType !== 'touch') return
      end()
      fired = false
      startX = event.clientX
      startY = event.clientY
      const target = event.currentTarget as HTMLElement
      timer = setTimeout(() => {
        timer = undefined
        fired = true
        fire(target)
      }, LONG_PRESS_MS)
    },
    onPointermove(event: PointerEvent) {
      if (timer !== undefined && Math.hypot(event.clientX - startX, event.clientY - startY) > MOVE_TOLERANCE_PX) end()
    },
    onPointerend: end,
    /** A long press ends in the browser's own menu; the tooltip takes its place. */
    onContextmenu(event: Event) {
      if (fired) event.preventDefault()
    },
  }
}
