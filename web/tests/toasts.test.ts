import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { dismissToast, showToast } from '../src/logic/toasts'
import { initialState } from '../src/logic/state'

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('stack newest last and each leaves 3 s after it came', () => {
    const state = initialState()
    showToast(state, 'first')
    vi.advanceTimersByTime(1000)
    showToast(state, 'second')
    expect(state.toasts.map((t) => t.message)).toEqual(['first', 'second'])
    vi.advanceTimersByTime(1999)
    expect(state.toasts).toHaveLength(2)
    vi.advanceTimersByTime(1)
    expect(state.toasts.map((t) => t.message)).toEqual(['second'])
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
})
