import { describe, expect, it } from 'vitest'
import { SWIPE_MIN_PX, swipeStep } from '../src/logic/swipe'

describe('a swipe in the viewer', () => {
  it.each([
    ['to the left is the next image', -120, 10, 'next'],
    ['to the right is the previous one', 120, -10, 'prev'],
    ['just long enough counts', -SWIPE_MIN_PX, 0, 'next'],
    ['a short move is a tap', SWIPE_MIN_PX - 1, 0, null],
    ['a mostly vertical drag is neither', 80, 120, null],
    ['a diagonal drag is neither', -90, 90, null],
  ] as const)('%s', (_, dx, dy, expected) => {
    expect(swipeStep(dx, dy)).toBe(expected)
  })
})
