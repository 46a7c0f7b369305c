import { describe, expect, it } from 'vitest'
import { sideShift, tooltipUnder } from '../src/logic/tooltip'

describe('prompt tooltip', () => {
  it('sits 8 px under the card, centred on it', () => {
    expect(tooltipUnder({ left: 100, width: 240, bottom: 500 }, '提示词\n第二行')).toEqual({
      visible: true,
      text: '提示词\n第二行',
      x: 220,
      y: 508,
    })
  })

  it.each([
    ['fits: stays centred', 700, 500, 1440, 0],
    ['touches the margin exactly', 258, 500, 1440, 0],
    ['under a card at the left edge', 200, 500, 1440, 58],
    ['under a card at the right edge', 1242, 500, 1440, -60],
    ['in a narrow window, left card', 100, 359, 375, 87.5],
    ['in a narrow window, right card', 280, 359, 375, -92.5],
  ])('%s', (_, centre, width, windowWidth, shift) => {
    expect(sideShift(centre, width, windowWidth)).toBeCloseTo(shift)
    const left = centre + shift - width / 2
    expect(left).toBeGreaterThanOrEqual(8 - 1e-9)
    expect(left + width).toBeLessThanOrEqual(windowWidth - 8 + 1e-9)
  })
})
