import { beforeEach, describe, expect, it } from 'vitest'
import { applyServerMessage, parseServerMessage } from '../src/logic/dispatch'
import { initialState, type PageState } from '../src/logic/state'
import type { ServerMessage } from '../src/messages'
import { task } from './fixtures'

describe('server message dispatch', () => {
  let state: PageState
  let toasts: string[]
  const apply = (message: ServerMessage) => applyServerMessage(state, message, (t) => toasts.push(t))

  beforeEach(() => {
    state = initialState()
    toasts = []
    apply({ type: 'task_list', tasks: [task({ id: 'b' }), task({ id: 'a' })], total: 130, page: 3 })
  })

  it('task_list replaces the list, total and page', () => {
    expect(state.tasks.map((t) => t.id)).toEqual(['b', 'a'])
    expect(state.total).toBe(130)
    expect(state.page).toBe(3)
  })

  it('task_list without total and page counts the tasks and shows page 1', () => {
    apply({ type: 'task_list', tasks: [task({ id: 'x' })] })
    expect(state.total).toBe(1)
    expect(state.page).toBe(1)
  })

  it('task_added puts the task at the head of whatever page is shown, total unchanged', () => {
    apply({ type: 'task_added', task: task({ id: 'c' }) })
    expect(state.tasks.map((t) => t.id)).toEqual(['c', 'b', 'a'])
    expect(state.total).toBe(130)
    expect(state.page).toBe(3)
  })

  it('task_added for a task already shown replaces its card instead of adding a second', () => {
    const added = task({ id: 'a', status: 'processing', progress: 5 })
    apply({ type: 'task_added', task: added })
    expect(state.tasks.map((t) => t.id)).toEqual(['b', 'a'])
    expect(state.tasks[1]).toBe(added)
  })

  it('task_added of a task that could not be saved shows its error', () => {
    apply({ type: 'task_added', task: task({ id: 'c', status: 'failed', error: '任务保存失败: disk full' }) })
    expect(state.tasks.map((t) => t.id)).toEqual(['c', 'b', 'a'])
    expect(toasts).toEqual(['任务保存失败: disk full'])
  })

  it('task_updated replaces the task in a new list and keeps the message object as it is', () => {
    const before = state.tasks
    const image = 'data:image/webp;base64,' + 'A'.repeat(1000)
    const updated = task({ id: 'a', status: 'completed', progress: 100, image })
    apply({ type: 'task_updated', task: updated })
    expect(state.tasks).not.toBe(before)
    expect(before[1].status).toBe('queued')
    expect(state.tasks[1]).toBe(updated)
    expect(toasts).toEqual([])
  })

  it('a failure on the shown page shows its error once', () => {
    apply({ type: 'task_updated', task: task({ id: 'b', status: 'failed', error: 'API 错误 (500): boom' }) })
    expect(toasts).toEqual(['API 错误 (500): boom'])
    apply({ type: 'task_updated', task: task({ id: 'a', status: 'failed', error: '' }) })
    expect(toasts).toEqual(['API 错误 (500): boom'])
  })

  it('task_updated for a task not on the shown page changes nothing, even a failure', () => {
    const before = state.tasks
    apply({ type: 'task_updated', task: task({ id: 'elsewhere', status: 'failed', error: 'x' }) })
    expect(state.tasks).toBe(before)
    expect(toasts).toEqual([])
  })

  it('task_deleted removes the task if present, total unchanged', () => {
    apply({ type: 'task_deleted', task_id: 'b' })
    expect(state.tasks.map((t) => t.id)).toEqual(['a'])
    const before = state.tasks
    apply({ type: 'task_deleted', task_id: 'nothing' })
    expect(state.tasks).toBe(before)
    expect(state.total).toBe(130)
  })

  it('config becomes the last configuration, with the key only as its mask, and says whether a login is required', () => {
    apply({ type: 'config', api_key: '****abcd', api_url: 'http://127.0.0.1:1/v1beta', max_concurrent: 4 })
    expect(state.lastConfig).toEqual({ api_key: '****abcd', api_url: 'http://127.0.0.1:1/v1beta', max_concurrent: 4 })
    expect(state.loginRequired).toBe(false)
    apply({ type: 'config', api_key: '', api_url: 'http://127.0.0.1:1/v1beta', max_concurrent: 4, login_required: true })
    expect(state.loginRequired).toBe(true)
    expect(state.lastConfig).toEqual({ api_key: '', api_url: 'http://127.0.0.1:1/v1beta', max_concurrent: 4 })
    expect(state.keyMissing).toBe(false)
    apply({ type: 'config', api_key: '****', api_url: 'u', max_concurrent: 4, key_missing: true })
    expect(state.keyMissing).toBe(true)
    apply({ type: 'config', api_key: '****abcd', api_url: 'u', max_concurrent: 4 })
    expect(state.keyMissing).toBe(false)
  })

  it('config_not_saved says the settings are live but not in the file, and changes nothing else', () => {
    apply({ type: 'config', api_key: '****abcd', api_url: 'http://127.0.0.1:1/v1beta', max_concurrent: 4 })
    apply(parseServerMessage('{"type":"config_not_saved","error":"Is a directory"}')!)
    expect(toasts).toEqual(['设置已生效，但未能保存到 配置.env：Is a directory'])
    expect(state.lastConfig).toEqual({ api_key: '****abcd', api_url: 'http://127.0.0.1:1/v1beta', max_concurrent: 4 })
  })

  it('prompt messages keep the saved prompts newest first and announce a save', () => {
    const p1 = { id: 'p1', prompt: 'one', created_at: 1 }
    const p2 = { id: 'p2', prompt: 'two', created_at: 2 }
    apply({ type: 'prompt_list', prompts: [p1] })
    apply({ type: 'prompt_saved', prompt: p2 })
    expect(state.savedPrompts).toEqual([p2, p1])
    expect(toasts).toEqual(['已收藏'])
    apply({ type: 'prompt_deleted', prompt_id: 'p1' })
    expect(state.savedPrompts).toEqual([p2])
  })

  it('stats become the statistics', () => {
    apply({ type: 'stats', total_completed: 7, today_completed: 2, week_completed: 5 })
    expect(state.stats).toEqual({ total_completed: 7, today_completed: 2, week_completed: 5 })
  })
})

describe('reading server messages', () => {
  it.each([
    ['not JSON', '{"type":'],
    ['an unknown type', '{"type":"hello"}'],
    ['no type', '{"task_id":"x"}'],
    ['a non-object', '"task_added"'],
    ['null', 'null'],
    ['a type that is not text', '{"type":4}'],
  ])('ignores %s', (_, text) => {
    expect(parseServerMessage(text)).toBeNull()
  })

  it('reads a known message', () => {
    expect(parseServerMessage('{"type":"task_deleted","task_id":"x"}')).toEqual({ type: 'task_deleted', task_id: 'x' })
  })
})
