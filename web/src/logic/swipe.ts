/** The least sideways travel, in pixels, that counts as a swipe rather than a tap. */
export const SWIPE_MIN_PX = 50

/**
 * What a finger that moved by (`dx`, `dy`) between touching and lifting asks of the viewer: a
 * mostly sideways move of at least `SWIPE_MIN_PX` to the left is the next image, to the right the
 * previous one; anything else (a tap, a vertical drag) is neither.
 */
export function swipeStep(dx: number, dy: number): 'next' | 'prev' | null {
  if (Math.abs(dx) < SWIPE_MIN_PX || Math.abs(dx) <= Math.abs(dy)) return null
  return dx < 0 ? 'next' : 'prev'
}
