import { describe, expect, it } from 'vitest'
import { pageCount, pagerItems, requestedPage } from '../src/logic/pager'

const render = (items: ReturnType<typeof pagerItems>) => items.map((i) => (i === 'gap' ? '•••' : i)).join(' ')

describe('pager items', () => {
  it.each([
    [1, 1, '1'],
    [2, 2, '1 2'],
    [9, 5, '1 2 3 4 5 6 7 8 9'],
    [10, 1, '1 2 3 4 5 6 ••• 10'],
    [10, 4, '1 2 3 4 5 6 ••• 10'],
    [10, 5, '1 ••• 3 4 5 6 7 ••• 10'],
    [10, 6, '1 ••• 4 5 6 7 8 ••• 10'],
    [10, 7, '1 ••• 5 6 7 8 9 10'],
    [20, 1, '1 2 3 4 5 6 ••• 20'],
    [20, 4, '1 2 3 4 5 6 ••• 20'],
    [20, 5, '1 ••• 3 4 5 6 7 ••• 20'],
    [20, 10, '1 ••• 8 9 10 11 12 ••• 20'],
    [20, 16, '1 ••• 14 15 16 17 18 ••• 20'],
    [20, 17, '1 ••• 15 16 17 18 19 20'],
    [20, 18, '1 ••• 15 16 17 18 19 20'],
    [20, 20, '1 ••• 15 16 17 18 19 20'],
  ])('%i pages, page %i: %s', (pages, current, expected) => {
    expect(render(pagerItems(pages, current))).toBe(expected)
  })

  it('is shown only from a second page on', () => {
    expect(pageCount(0)).toBe(0)
    expect(pageCount(60)).toBe(1)
    expect(pageCount(61)).toBe(2)
    expect(pageCount(7, 3)).toBe(3)
  })

  it('asks for a page only when the click changes the page', () => {
    expect(requestedPage(3, 20, 1)).toBe(3)
    expect(requestedPage(1, 20, 1)).toBeNull()
    expect(requestedPage('gap', 20, 1)).toBeNull()
    expect(requestedPage(21, 20, 1)).toBeNull()
    expect(requestedPage(0, 20, 1)).toBeNull()
  })
})
