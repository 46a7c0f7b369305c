import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { dismissToast, showActionToast, showToast } from '../src/logic/toasts'
import { initialState } from '../src/logic/state'

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  const shown = (state: ReturnType<typeof initialState>) => state.toasts.map((t) => [t.message, t.count])

  it('stack newest last and each leaves 3 s after it came', () => {
    const state = initialState()
    showToast(state, 'first')
    vi.advanceTimersByTime(1000)
    showToast(state, 'second')
    expect(shown(state)).toEqual([['first', 1], ['second', 1]])
    vi.advanceTimersByTime(1999)
    expect(state.toasts).toHaveLength(2)
    vi.advanceTimersByTime(1)
    expect(shown(state)).toEqual([['second', 1]])
    vi.advanceTimersByTime(1000)
    expect(state.toasts).toEqual([])
  })

  it('close removes one at once, and its timer then finds nothing', () => {
    const state = initialState()
    const a = showToast(state, 'a')
    const b = showToast(state, 'b')
    expect(b).toBe(a + 1)
    dismissToast(state, a)
    expect(state.toasts.map((t) => t.message)).toEqual(['b'])
    vi.advanceTimersByTime(3000)
    expect(state.toasts).toEqual([])
    expect(state.lastToastId).toBe(b)
  })

  it('a message already shown is counted on its toast, whose 3 s start again', () => {
    const state = initialState()
    const first = showToast(state, 'failed')
    showToast(state, 'other')
    for (let i = 0; i < 11; i++) {
      vi.advanceTimersByTime(200)
      expect(showToast(state, 'failed')).toBe(first)
    }
    expect(shown(state)).toEqual([['failed', 12], ['other', 1]])
    // "other" leaves at 3 s; the counted one lives 3 s past its last repeat, not past its first.
    vi.advanceTimersByTime(3000 - 2200)
    expect(shown(state)).toEqual([['failed', 12]])
    vi.advanceTimersByTime(2199)
    expect(shown(state)).toEqual([['failed', 12]])
    vi.advanceTimersByTime(1)
    expect(state.toasts).toEqual([])
    // Once gone, the message starts a new toast.
    showToast(state, 'failed')
    expect(shown(state)).toEqual([['failed', 1]])
  })

  it('toasts with a button are never merged and keep their own lifetime', () => {
    const state = initialState()
    const run = () => {}
    const a = showActionToast(state, '已删除', { label: '撤销', run }, 5000)
    const b = showActionToast(state, '已删除', { label: '撤销', run }, 5000)
    showToast(state, '已删除')
    expect(a).not.toBe(b)
    expect(shown(state)).toEqual([['已删除', 1], ['已删除', 1], ['已删除', 1]])
    vi.advanceTimersByTime(3000)
    expect(state.toasts.map((t) => t.id)).toEqual([a, b])
    vi.advanceTimersByTime(2000)
    expect(state.toasts).toEqual([])
  })
})
