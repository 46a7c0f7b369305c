import type { ClientMessage, ServerMessage, StatusFilter, Task } from '../messages'
import { foldRanges, fullFolds } from './foldTable'

/**
 * The search of the task history, by the server's rule (src/core/text_search.hpp, from the same
 * generated table): a prompt matches when every word of the query (split at Unicode white space)
 * occurs in it after both are folded (full case folding; full-width Latin letters and digits
 * fold to ASCII). Chinese, written without spaces, so matches as a substring. A query without
 * words matches every prompt.
 */

export type { StatusFilter }

/** The search in force; both null: none, the whole history as designed. */
export interface TaskFilter {
  readonly query: string | null
  readonly status: StatusFilter | null
}

export const NO_FILTER: TaskFilter = { query: null, status: null }

// The Unicode White_Space property: 25 code points.
function isWhiteSpace(c: number): boolean {
  return (
    (c >= 0x09 && c <= 0x0d) ||
    c === 0x20 ||
    c === 0x85 ||
    c === 0xa0 ||
    c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 ||
    c === 0x2029 ||
    c === 0x202f ||
    c === 0x205f ||
    c === 0x3000
  )
}

function foldCodePoint(c: number): string {
  if (c < 0x80) return c >= 0x41 && c <= 0x5a ? String.fromCharCode(c + 32) : String.fromCharCode(c)
  const full = fullFolds.get(c)
  if (full !== undefined) return full
  let low = 0
  let high = foldRanges.length - 1
  while (low <= high) {
    const middle = (low + high) >> 1
    const [first, last, delta, stride] = foldRanges[middle]
    if (c < first) high = middle - 1
    else if (c > last) low = middle + 1
    else return (c - first) % stride === 0 ? String.fromCodePoint(c + delta) : String.fromCodePoint(c)
  }
  return String.fromCodePoint(c)
}

/** The folded form of `text`, the form in which queries and prompts are compared. */
export function foldForSearch(text: string): string {
  let out = ''
  for (const ch of text) out += foldCodePoint(ch.codePointAt(0)!)
  return out
}

/** The words of a query, folded; none for an empty or white-space query. */
export function queryWords(query: string): string[] {
  const words: string[] = []
  let word = ''
  for (const ch of query) {
    if (isWhiteSpace(ch.codePointAt(0)!)) {
      if (word) words.push(foldForSearch(word))
      word = ''
    } else word += ch
  }
  if (word) words.push(foldForSearch(word))
  return words
}

export function promptMatches(prompt: string, query: string): boolean {
  const words = queryWords(query)
  if (words.length === 0) return true
  const folded = foldForSearch(prompt)
  return words.every((word) => folded.includes(word))
}

export function statusAccepts(filter: StatusFilter, status: Task['status']): boolean {
  if (filter === 'active') return status === 'queued' || status === 'processing'
  return status === filter
}

export function isFiltered(filter: TaskFilter): boolean {
  return filter.query !== null || filter.status !== null
}

export function taskMatches(filter: TaskFilter, task: Task): boolean {
  if (filter.status !== null && !statusAccepts(filter.status, task.status)) return false
  return filter.query === null || promptMatches(task.prompt, filter.query)
}

export function sameFilter(a: TaskFilter, b: TaskFilter): boolean {
  return a.query === b.query && a.status === b.status
}

/** The filter a task_list answers: what the server carried back, nothing for the designed list. */
export function listFilter(message: Extract<ServerMessage, { type: 'task_list' }>): TaskFilter {
  return { query: message.query ?? null, status: message.status ?? null }
}

/** The filter of what the user typed and chose: a query without words is no query. */
export function filterOf(text: string, status: StatusFilter | null): TaskFilter {
  return { query: queryWords(text).length > 0 ? text : null, status }
}

/** The request for a page of the list under `filter`: the designed one without a filter. */
export function taskListRequest(filter: TaskFilter, page: number): ClientMessage {
  return {
    type: 'get_task_list',
    page,
    ...(filter.query !== null ? { query: filter.query } : {}),
    ...(filter.status !== null ? { status: filter.status } : {}),
  }
}

export interface TextPiece {
  readonly text: string
  readonly match: boolean
}

/**
 * `prompt` cut into pieces, the ones where a word of `query` occurs marked, for highlighting as
 * text (never as markup). A folded character that grows ("ß" to "ss") marks its whole original.
 */
export function highlightPieces(prompt: string, query: string): TextPiece[] {
  const words = queryWords(query)
  if (words.length === 0 || prompt === '') return [{ text: prompt, match: false }]
  // For each UTF-16 unit of the folded text, the original character it came from.
  let folded = ''
  const starts: number[] = []
  const ends: number[] = []
  let index = 0
  for (const ch of prompt) {
    const piece = foldCodePoint(ch.codePointAt(0)!)
    for (let i = 0; i < piece.length; i++) {
      starts.push(index)
      ends.push(index + ch.length)
    }
    folded += piece
    index += ch.length
  }
  const marked = new Array<boolean>(prompt.length).fill(false)
  for (const word of words) {
    for (let at = folded.indexOf(word); at >= 0; at = folded.indexOf(word, at + 1)) {
      for (let i = starts[at]; i < ends[at + word.length - 1]; i++) marked[i] = true
    }
  }
  const pieces: TextPiece[] = []
  let from = 0
  for (let i = 1; i <= prompt.length; i++) {
    if (i === prompt.length || marked[i] !== marked[from]) {
      pieces.push({ text: prompt.slice(from, i), match: marked[from] })
      from = i
    }
  }
  return pieces
}
