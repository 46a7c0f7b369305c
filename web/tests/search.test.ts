import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { beforeEach, describe, expect, it } from 'vitest'
import { applyServerMessage } from '../src/logic/dispatch'
import { filterOf, highlightPieces, promptMatches, queryWords, taskListRequest } from '../src/logic/search'
import { initialState, type PageState } from '../src/logic/state'
import type { ServerMessage } from '../src/messages'
import { task } from './fixtures'

// The server's tests read the same table (tests/core/text_search_test.cpp): one rule both sides.
interface Case {
  name: string
  query: string
  prompt: string
  matches: boolean
}
const table = JSON.parse(
  readFileSync(fileURLToPath(new URL('../../tests/data/prompt_search_cases.json', import.meta.url)), 'utf8'),
) as { cases: Case[] }

describe('prompt matching', () => {
  it.each(table.cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    expect(promptMatches(c.prompt, c.query)).toBe(c.matches)
  })

  it('splits at white space only and folds each word', () => {
    expect(queryWords('Red\u2003狐狸,  ＦＯＸ')).toEqual(['red', '狐狸,', 'fox'])
    expect(queryWords(' \u3000\t')).toEqual([])
  })
})

describe('highlighted pieces', () => {
  const marked = (prompt: string, query: string) =>
    highlightPieces(prompt, query)
      .map((p) => (p.match ? `[${p.text}]` : p.text))
      .join('')

  it.each([
    ['every occurrence of every word', 'Red fox, red FOX', 'fox red', '[Red] [fox], [red] [FOX]'],
    ['overlapping words join', 'abcd', 'abc bcd', '[abcd]'],
    ['a growing fold marks the whole character', 'Straße', 'ss', 'Stra[ß]e'],
    ['full-width letters', 'ａ ｆｏｘ', 'Fox', 'ａ [ｆｏｘ]'],
    ['Chinese', '雪地里的红色狐狸', '狐狸', '雪地里的红色[狐狸]'],
    ['characters beyond 16 bits', 'a 🦊 fox', '🦊', 'a [🦊] fox'],
    ['markup is only text', '<b>fox</b>', 'fox', '<b>[fox]</b>'],
    ['no words: nothing marked', 'fox', '  ', 'fox'],
  ])('%s', (_name, prompt, query, expected) => {
    expect(marked(prompt, query)).toBe(expected)
  })
})

describe('task list requests', () => {
  it.each([
    ['no search: the designed request', '', null, 2, { type: 'get_task_list', page: 2 }],
    ['white space is no query', ' \u3000', 'failed', 1, { type: 'get_task_list', page: 1, status: 'failed' }],
    ['the query as typed', ' red fox', null, 1, { type: 'get_task_list', page: 1, query: ' red fox' }],
    ['both', '狐狸', 'active', 3, { type: 'get_task_list', page: 3, query: '狐狸', status: 'active' }],
  ] as const)('%s', (_name, text, status, page, expected) => {
    const request = taskListRequest(filterOf(text, status), page)
    expect(request).toEqual(expected)
    expect(Object.keys(request)).toEqual(Object.keys(expected))
  })
})

describe('the gallery under a search', () => {
  let state: PageState
  let toasts: string[]
  const apply = (message: ServerMessage) => applyServerMessage(state, message, (t) => toasts.push(t))
  const ids = () => state.tasks.map((t) => t.id)

  beforeEach(() => {
    state = initialState()
    toasts = []
    apply({ type: 'task_list', tasks: [task({ id: 'h2' }), task({ id: 'h1', prompt: 'red fox' })], total: 2, page: 1 })
    state.filter = filterOf('fox', 'active')
    apply({
      type: 'task_list',
      tasks: [task({ id: 'f1', prompt: 'Fox', status: 'processing' })],
      total: 1,
      page: 1,
      query: 'fox',
      status: 'active',
    })
  })

  it('shows the answer to its search and keeps the history aside', () => {
    expect(ids()).toEqual(['f1'])
    expect(state.history.tasks.map((t) => t.id)).toEqual(['h2', 'h1'])
  })

  it('drops the designed list and the lists of other searches, keeping a designed one as history', () => {
    apply({ type: 'task_list', tasks: [task({ id: 'h3' })], total: 3, page: 1 })
    apply({ type: 'task_list', tasks: [task({ id: 'old' })], total: 9, page: 1, query: 'fo', status: 'active' })
    apply({ type: 'task_list', tasks: [task({ id: 'old' })], total: 9, page: 1, query: 'fox' })
    expect(ids()).toEqual(['f1'])
    expect(state.total).toBe(1)
    expect(state.history.tasks.map((t) => t.id)).toEqual(['h3'])
  })

  it('adds and counts a new task that matches, and only such a one', () => {
    apply({ type: 'task_added', task: task({ id: 'n1', prompt: 'a cat', status: 'queued' }) })
    apply({ type: 'task_added', task: task({ id: 'n2', prompt: 'A FOX', status: 'queued' }) })
    expect(ids()).toEqual(['n2', 'f1'])
    expect(state.total).toBe(2)
    expect(state.history.tasks.map((t) => t.id)).toEqual(['n2', 'n1', 'h2', 'h1'])
  })

  it('keeps a shown task that stops matching until the next list, and ignores updates of others', () => {
    apply({ type: 'task_updated', task: task({ id: 'f1', prompt: 'Fox', status: 'completed', progress: 100 }) })
    apply({ type: 'task_updated', task: task({ id: 'elsewhere', status: 'failed', error: 'x' }) })
    expect(ids()).toEqual(['f1'])
    expect(state.tasks[0].status).toBe('completed')
    expect(toasts).toEqual([])
  })

  it('removes and uncounts a deleted task', () => {
    apply({ type: 'task_deleted', task_id: 'f1' })
    expect(ids()).toEqual([])
    expect(state.total).toBe(0)
  })
})
