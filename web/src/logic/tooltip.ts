import type { Tooltip } from './state'

/** Space between a card's bottom edge and the tooltip, and the least space kept to the window's sides. */
export const TOOLTIP_GAP_PX = 8

/** The tooltip for a card: its prompt, centred under the card's bottom edge (window coordinates). */
export function tooltipUnder(card: { left: number; width: number; bottom: number }, text: string): Tooltip {
  return { visible: true, text, x: card.left + card.width / 2, y: card.bottom + TOOLTIP_GAP_PX }
}

/**
 * How far a tooltip `width` wide, centred on `centre`, moves sideways to stay inside a window
 * `windowWidth` wide: nothing while it fits, so it stays centred under its card. One wider than
 * the window keeps its left edge in view.
 */
export function sideShift(centre: number, width: number, windowWidth: number): number {
  const left = centre - width / 2
  const right = centre + width / 2
  if (left < TOOLTIP_GAP_PX) return TOOLTIP_GAP_PX - left
  if (right > windowWidth - TOOLTIP_GAP_PX) return Math.max(TOOLTIP_GAP_PX - left, windowWidth - TOOLTIP_GAP_PX - right)
  return 0
}
