import { PAGE_SIZE } from './limits'

/** A page number button, or the gap mark between runs of numbers. */
export type PagerItem = number | 'gap'

export function pageCount(total: number, pageSize: number = PAGE_SIZE): number {
  return Math.ceil(total / pageSize)
}

/** The items of the pager for `pages` pages with `current` shown: at most nine entries. */
export function pagerItems(pages: number, current: number): PagerItem[] {
  const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i)
  if (pages <= 9) return range(1, pages)
  let middle: PagerItem[]
  if (current <= 4) middle = [...range(2, 6), 'gap']
  else if (current >= pages - 3) middle = ['gap', ...range(pages - 5, pages - 1)]
  else middle = ['gap', ...range(current - 2, current + 2), 'gap']
  return [1, ...middle, pages]
}

/** The page a click on `item` asks for, or null when the click asks for nothing. */
export function requestedPage(item: PagerItem, pages: number, current: number): number | null {
  if (item === 'gap' || item === current || item < 1 || item > pages) return null
  return item
}
