import { describe, expect, it } from 'vitest'
import {
  downloadName,
  latestImageTask,
  taskImageUrl,
  taskThumbnailUrl,
  thumbnailOrFull,
  viewerNeighbours,
  viewerSequence,
} from '../src/logic/images'
import { task } from './fixtures'

const INLINE = 'data:image/webp;base64,UklGRg=='

describe('image URL of a task', () => {
  it.each([
    ['an inline image wins over has_image', task({ id: 'A', image: INLINE, has_image: true }), INLINE],
    ['a listed task is fetched by id, without a query string', task({ id: '01J0ABC', has_image: true }), '/api/task_image/01J0ABC'],
    ['an empty inline image falls back to the route', task({ id: 'B', image: '', has_image: true }), '/api/task_image/B'],
    ['no image at all', task({ id: 'C', status: 'completed', response_text: 'only words' }), null],
    ['has_image false', task({ id: 'D', has_image: false }), null],
  ])('%s', (_, t, expected) => {
    expect(taskImageUrl(t)).toBe(expected)
  })
})

describe('thumbnail URL of a task (cards and the latest image panel)', () => {
  it.each([
    ['a task that just completed on this page shows the image it received', task({ id: 'A', image: INLINE, has_image: true }), INLINE],
    ['a listed task shows its thumbnail', task({ id: '01J0ABC', has_image: true }), '/api/task_thumb/01J0ABC'],
    ['the id is one encoded path segment', task({ id: 'a/b?c', has_image: true }), '/api/task_thumb/a%2Fb%3Fc'],
    ['an empty inline image falls back to the thumbnail', task({ id: 'B', image: '', has_image: true }), '/api/task_thumb/B'],
    ['no image at all', task({ id: 'C', status: 'completed', response_text: 'only words' }), null],
    ['has_image false', task({ id: 'D', has_image: false }), null],
  ])('%s', (_, t, expected) => {
    expect(taskThumbnailUrl(t)).toBe(expected)
  })

  it('keeps the full image for the viewer while the card shows the thumbnail', () => {
    const listed = task({ id: 'E', status: 'completed', has_image: true })
    expect(taskThumbnailUrl(listed)).toBe('/api/task_thumb/E')
    expect(taskImageUrl(listed)).toBe('/api/task_image/E')
    expect(viewerSequence([listed])).toEqual(['/api/task_image/E'])
  })
})

describe('a thumbnail that failed to load', () => {
  it.each([
    ['the thumbnail while it has not failed', '/api/task_thumb/A', '/api/task_image/A', null, '/api/task_thumb/A'],
    ['the full image once it failed', '/api/task_thumb/A', '/api/task_image/A', '/api/task_thumb/A', '/api/task_image/A'],
    ['another task’s failure changes nothing', '/api/task_thumb/B', '/api/task_image/B', '/api/task_thumb/A', '/api/task_thumb/B'],
    ['no thumbnail: the full image', null, INLINE, null, INLINE],
    ['no image at all', null, null, null, null],
  ])('%s', (_, thumbnail, full, failed, expected) => {
    expect(thumbnailOrFull(thumbnail, full, failed)).toBe(expected)
  })
})

describe('latest image and viewer sequence', () => {
  const tasks = [
    task({ id: 'q', status: 'queued' }),
    task({ id: 'text', status: 'completed', response_text: 'no picture' }),
    task({ id: 'failed', status: 'failed', has_image: true }),
    task({ id: 'new', status: 'completed', image: INLINE }),
    task({ id: 'old', status: 'completed', has_image: true }),
    task({ id: 'older', status: 'completed', has_image: true }),
  ]

  it('takes the first completed task with an image, skipping text results', () => {
    expect(taskImageUrl(latestImageTask(tasks)!)).toBe(INLINE)
    expect(latestImageTask(tasks.slice(0, 3))).toBeNull()
    expect(latestImageTask([])).toBeNull()
    expect(latestImageTask(tasks)?.id).toBe('new')
    expect(latestImageTask(tasks.slice(4))?.id).toBe('old')
    expect(taskImageUrl(latestImageTask(tasks.slice(4))!)).toBe('/api/task_image/old')
    expect(taskThumbnailUrl(latestImageTask(tasks.slice(4))!)).toBe('/api/task_thumb/old')
  })

  it('lists the images of completed tasks in list order', () => {
    expect(viewerSequence(tasks)).toEqual([INLINE, '/api/task_image/old', '/api/task_image/older'])
  })

  it('finds the images before and after the shown one', () => {
    const sequence = viewerSequence(tasks)
    expect(viewerNeighbours(sequence, INLINE)).toEqual({ prev: null, next: '/api/task_image/old' })
    expect(viewerNeighbours(sequence, '/api/task_image/old')).toEqual({
      prev: INLINE,
      next: '/api/task_image/older',
    })
    expect(viewerNeighbours(sequence, '/api/task_image/older')).toEqual({ prev: '/api/task_image/old', next: null })
  })

  it('has no neighbours for an image outside the sequence (a reference image, a deleted task)', () => {
    const sequence = viewerSequence(tasks)
    expect(viewerNeighbours(sequence, 'data:image/png;base64,cmVm')).toEqual({ prev: null, next: null })
    expect(viewerNeighbours(sequence, null)).toEqual({ prev: null, next: null })
    expect(viewerNeighbours([INLINE], INLINE)).toEqual({ prev: null, next: null })
  })

  it('names downloads after the time, always as .png', () => {
    expect(downloadName(1718000000123)).toBe('corvidpaint_1718000000123.png')
  })
})
