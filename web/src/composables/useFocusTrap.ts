import { type Ref, watch } from 'vue'
import { useWindowListener } from './useWindowListener'

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])'

/**
 * Keeps the keyboard inside an overlay while `open()` holds: the overlay's `container` takes the
 * focus when it opens, Tab and Shift+Tab wrap around inside it, and the element that had the focus
 * before it opened gets it back when it closes (if that element is still on the page).
 */
export function useFocusTrap(container: Ref<HTMLElement | null>, open: () => boolean) {
  let opener: HTMLElement | null = null

  // After the render, so that the overlay exists when it opens and the page behind it is no
  // longer inert when it closes.
  watch(
    open,
    (isOpen) => {
      if (isOpen) {
        opener = document.activeElement instanceof HTMLElement ? document.activeElement : null
        container.value?.focus()
      } else {
        const back = opener
        opener = null
        if (back?.isConnected) back.focus()
      }
    },
    { flush: 'post', immediate: true },
  )

  useWindowListener('keydown', (event) => {
    const box = container.value
    if (event.key !== 'Tab' || !open() || box === null) return
    const items = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((item) => item.getClientRects().length > 0)
    if (items.length === 0) {
      event.preventDefault()
      box.focus()
      return
    }
    const first = items[0]
    const last = items[items.length - 1]
    const current = document.activeElement
    const inside = current instanceof Node && box.contains(current)
    if (event.shiftKey && (!inside || current === first || current === box)) {
      event.preventDefault()
      last.focus()
    } else if (!event.shiftKey && (!inside || current === last)) {
      event.preventDefault()
      first.focus()
    }
  })
}
