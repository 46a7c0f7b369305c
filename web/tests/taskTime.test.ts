import { describe, expect, it } from 'vitest'
import { formatCreated, formatRunning, idTime } from '../src/logic/taskTime'

describe('task times', () => {
  it.each([
    ['0000000001ZZZZZZZZZZZZZZZZ', 1],
    ['000000010zZZZZZZZZZZZZZZZZ', 32 * 32 + 31],
    ['0000000000ZZZZZZZZZZZZZZZZ', 0],
    ['01KCZAQE600000000000000000', 1766283000000],
    ['7ZZZZZZZZZ0000000000000000', 2 ** 48 - 1],
    ['8000000000AAAAAAAAAAAAAAAA', null],
    ['01ARZ3NDEU', null],
    ['01ARZ3NDE', null],
    ['01ARZ3NDEI0000000000000000', null],
    ['', null],
  ])('%s carries %s', (id, expected) => {
    expect(idTime(id)).toBe(expected)
  })

  it('shows the clock today and the date before it on any other day', () => {
    const at = new Date(2026, 11, 21, 9, 5).getTime()
    expect(formatCreated(at, new Date(2026, 11, 21, 23, 59).getTime())).toBe('09:05')
    expect(formatCreated(at, new Date(2026, 11, 22, 0, 0).getTime())).toBe('12月21日 09:05')
    expect(formatCreated(at, new Date(2027, 11, 21, 9, 5).getTime())).toBe('12月21日 09:05')
    expect(formatCreated(new Date(2026, 0, 3, 17, 30).getTime(), at)).toBe('1月3日 17:30')
  })

  it('counts whole seconds of running, never below zero', () => {
    expect(formatRunning(1000, 43_999)).toBe('已运行 42 秒')
    expect(formatRunning(5000, 4000)).toBe('已运行 0 秒')
  })
})
