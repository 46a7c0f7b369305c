import { describe, expect, it } from 'vitest'
import { addTaskMessage, reuseTask } from '../src/logic/composer'
import { MAX_REF_IMAGES } from '../src/logic/limits'
import {
  ADDED_TEXT,
  FULL_TEXT,
  READ_FAILED_TEXT,
  canRetry,
  continueEditing,
  pastedImageFiles,
  retryMessage,
  type ClipboardEntry,
} from '../src/logic/editLoop'
import { initialState, type PageState } from '../src/logic/state'
import type { Task } from '../src/messages'
import { file, task } from './fixtures'

const ref = (n: number) => ({ url: `blob:local/${n}`, base64: `data:image/png;base64,${n}` })

/** A composer that differs from every task below in every field. */
function busyComposer(): PageState {
  return { ...initialState(), mode: 'img2img', prompt: 'something else', resolution: '1k', aspectRatio: '9:16', refImages: [ref(9)] }
}

describe('retry message', () => {
  const entries = ['data:image/png;base64,AAAA', 'data:image/jpeg;base64,BBBB', '/api/task_image/older']
  it.each<[string, Task]>([
    ['a text task', task({ id: 't', status: 'failed', prompt: ' 雨中的乌鸦\n', resolution: '4k', aspect_ratio: '21:9' })],
    ['a text task without aspect ratio', task({ id: 'n', status: 'cancelled', aspect_ratio: null })],
    ['a text task with an empty aspect ratio', task({ id: 'e', status: 'failed', aspect_ratio: '' })],
  ])('%s is sent as reuse and submit would send it, whatever the composer holds', (_, t) => {
    const composer = busyComposer()
    reuseTask(composer, t, () => {}, () => {})
    const expected = addTaskMessage(composer)
    const message = retryMessage(t)
    expect(message).toEqual(expected)
    expect(Object.keys(message!)).toEqual(Object.keys(expected))
  })

  it('an edit task sends its own options and its reference images in order', () => {
    const t = task({ id: 'i', mode: 'img2img', status: 'failed', prompt: '换成蓝色', resolution: '1k', aspect_ratio: '3:4', ref_images: entries })
    const composer = { ...busyComposer(), aspectRatio: '3:4' }
    reuseTask(composer, t, () => {}, () => {})
    expect(retryMessage(t)).toEqual(addTaskMessage(composer))
    expect(retryMessage(t)).toEqual({
      type: 'add_task',
      mode: 'img2img',
      prompt: '换成蓝色',
      resolution: '1k',
      aspect_ratio: '3:4',
      ref_images: entries,
    })
  })

  it.each<[string, Task]>([
    ['an edit task without reference images', task({ id: 'a', mode: 'img2img', status: 'failed', ref_images: null })],
    ['an edit task with an empty list', task({ id: 'b', mode: 'img2img', status: 'failed', ref_images: [] })],
    ['a prompt of white space', task({ id: 'c', status: 'failed', prompt: ' \n ' })],
  ])('%s cannot be retried', (_, t) => {
    expect(retryMessage(t)).toBeNull()
    expect(canRetry(t)).toBe(false)
  })

  it.each([
    ['failed', true],
    ['cancelled', true],
    ['queued', false],
    ['processing', false],
    ['completed', false],
  ] as const)('a %s task offers a retry: %s', (status, expected) => {
    expect(canRetry(task({ id: 's', status }))).toBe(expected)
  })
})

describe('pasted images', () => {
  const entry = (kind: string, type: string, got: File | null = null): ClipboardEntry => ({ kind, type, getAsFile: () => got })
  const png = file('a.png', 'image/png', 'p')
  const jpeg = file('b.jpg', 'image/jpeg', 'j')

  it('takes the image files in clipboard order and leaves text, other files and unreadable items', () => {
    const items = [
      entry('string', 'text/plain'),
      entry('file', 'image/jpeg', jpeg),
      entry('string', 'text/html'),
      entry('file', 'application/pdf', file('c.pdf', 'application/pdf', 'd')),
      entry('file', 'image/png', null),
      entry('file', 'image/png', png),
    ]
    expect(pastedImageFiles(items)).toEqual([jpeg, png])
  })

  it('a text paste holds no images', () => {
    expect(pastedImageFiles([entry('string', 'text/plain'), entry('string', 'text/html')])).toEqual([])
  })
})

describe('continue editing', () => {
  function setup(count = 0, mode: PageState['mode'] = count > 0 ? 'img2img' : 'txt2img') {
    const state: PageState = {
      ...initialState(),
      mode,
      prompt: '保留的提示词',
      resolution: '4k',
      aspectRatio: '16:9',
      refImages: Array.from({ length: count }, (_, i) => ref(i)),
    }
    const toasts: string[] = []
    const reads: string[] = []
    let finish: (value: string) => void = () => {}
    let fail: (error: Error) => void = () => {}
    const read = (url: string) => {
      reads.push(url)
      return new Promise<string>((resolve, reject) => {
        finish = resolve
        fail = reject
      })
    }
    return { state, toasts, reads, read, finish: (v: string) => finish(v), fail: (e: Error) => fail(e), toast: (t: string) => toasts.push(t) }
  }

  it('an inline result is added at once, switching to editing and keeping prompt and options', async () => {
    const s = setup()
    const image = 'data:image/webp;base64,UklGRg=='
    const done = continueEditing(s.state, image, s.read, () => {}, s.toast)
    expect(s.state.refImages).toEqual([{ url: image, base64: image }])
    await done
    expect(s.reads).toEqual([])
    expect(s.state).toMatchObject({ mode: 'img2img', prompt: '保留的提示词', resolution: '4k', aspectRatio: '16:9' })
    expect(s.toasts).toEqual([ADDED_TEXT])
  })

  it('a stored result keeps its route as url and sends the bytes read from it, after the others', async () => {
    const s = setup(2)
    const done = continueEditing(s.state, '/api/task_image/01J', s.read, () => {}, s.toast)
    expect(s.reads).toEqual(['/api/task_image/01J'])
    expect(s.state.refImages).toHaveLength(2)
    s.finish('data:image/webp;base64,Ynl0ZXM=')
    await done
    expect(s.state.refImages.at(-1)).toEqual({ url: '/api/task_image/01J', base64: 'data:image/webp;base64,Ynl0ZXM=' })
    expect(s.toasts).toEqual([ADDED_TEXT])
  })

  it('with every slot taken nothing is read or added', async () => {
    const s = setup(MAX_REF_IMAGES)
    await continueEditing(s.state, '/api/task_image/x', s.read, () => {}, s.toast)
    await continueEditing(s.state, 'data:image/png;base64,AA', s.read, () => {}, s.toast)
    expect(s.reads).toEqual([])
    expect(s.state.refImages).toHaveLength(MAX_REF_IMAGES)
    expect(s.toasts).toEqual([FULL_TEXT, FULL_TEXT])
    expect(FULL_TEXT).toBe('参考图已满 14 张')
  })

  it.each([
    ['a read that fails adds nothing', (s: ReturnType<typeof setup>) => s.fail(new Error('404')), [READ_FAILED_TEXT]],
    [
      'the last slot taken during the read adds nothing',
      (s: ReturnType<typeof setup>) => {
        s.state.refImages = [...s.state.refImages, ref(99)]
        s.finish('data:image/png;base64,AA')
      },
      [FULL_TEXT],
    ],
    [
      'a switch to text mode during the read adds nothing',
      (s: ReturnType<typeof setup>) => {
        s.state.mode = 'txt2img'
        s.state.refImages = []
        s.finish('data:image/png;base64,AA')
      },
      [],
    ],
  ])('%s', async (_, during, toasts) => {
    const s = setup(MAX_REF_IMAGES - 1)
    const done = continueEditing(s.state, '/api/task_image/late', s.read, () => {}, s.toast)
    during(s)
    await done
    expect(s.state.refImages.some((r) => r.url === '/api/task_image/late')).toBe(false)
    expect(s.toasts).toEqual(toasts)
  })
})
