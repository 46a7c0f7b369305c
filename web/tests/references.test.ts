import { describe, expect, it } from 'vitest'
import { referenceThumbnailUrl, withReferenceBytes } from '../src/logic/references'
import type { AddTaskMessage } from '../src/messages'

const message = (ref_images: string[] | null): AddTaskMessage => ({
  type: 'add_task',
  mode: 'img2img',
  prompt: 'p',
  resolution: '2k',
  aspect_ratio: '1:1',
  ref_images,
})

describe('reference paths', () => {
  it.each([
    ['/api/task_ref/01ABC/0', '/api/task_ref_thumb/01ABC/0'],
    ['/api/task_ref/a%2Fb/12', '/api/task_ref_thumb/a%2Fb/12'],
    ['data:image/png;base64,AAAA', 'data:image/png;base64,AAAA'],
  ])('%s is shown from %s', (path, thumbnail) => {
    expect(referenceThumbnailUrl(path)).toBe(thumbnail)
  })
})

describe('references read before sending', () => {
  it('fetches every path, keeps data URLs, and keeps the order', async () => {
    const asked: string[] = []
    // Answers arrive in reverse order: the message must still follow the list's order.
    const read = (url: string) => {
      asked.push(url)
      return new Promise<string>((resolve) => setTimeout(() => resolve(`data:${url}`), url.endsWith('/0') ? 20 : 0))
    }
    const sent = await withReferenceBytes(message(['/api/task_ref/t/0', 'data:kept', '/api/task_ref/t/2']), read)
    expect(sent.ref_images).toEqual(['data:/api/task_ref/t/0', 'data:kept', 'data:/api/task_ref/t/2'])
    expect(asked).toEqual(['/api/task_ref/t/0', '/api/task_ref/t/2'])
  })

  it('reads nothing when there is nothing to read', async () => {
    const read = () => Promise.reject(new Error('must not be called'))
    const plain = message(['data:a', 'data:b'])
    await expect(withReferenceBytes(plain, read)).resolves.toBe(plain)
    const none = message(null)
    await expect(withReferenceBytes(none, read)).resolves.toBe(none)
  })

  it('rejects when one reference cannot be read', async () => {
    const read = (url: string) => (url.endsWith('/1') ? Promise.reject(new Error('404')) : Promise.resolve('data:x'))
    await expect(withReferenceBytes(message(['/api/task_ref/t/0', '/api/task_ref/t/1']), read)).rejects.toThrow('404')
  })
})
