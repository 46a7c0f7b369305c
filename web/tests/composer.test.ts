import { describe, expect, it } from 'vitest'
import {
  addFiles,
  sortOffered,
  addTaskMessage,
  canSubmit,
  enterAction,
  fitsMessageLimit,
  fitsPromptLimit,
  removeRefImage,
  reuseTask,
  setMode,
  utf8ByteLength,
  type FileAccess,
} from '../src/logic/composer'
import { MAX_MESSAGE_BYTES, MAX_PROMPT_BYTES } from '../src/logic/limits'
import { initialState, type PageState } from '../src/logic/state'
import { file, task } from './fixtures'

const ref = (n: number) => ({ url: `blob:local/${n}`, base64: `data:image/png;base64,${n}` })

describe('submit condition', () => {
  it.each([
    ['connected with a prompt', { connected: true, mode: 'txt2img', prompt: 'a cat', refs: 0 }, true],
    ['disconnected', { connected: false, mode: 'txt2img', prompt: 'a cat', refs: 0 }, false],
    ['only white space', { connected: true, mode: 'txt2img', prompt: ' \n\t \r\n', refs: 0 }, false],
    ['edit without reference images', { connected: true, mode: 'img2img', prompt: 'make it blue', refs: 0 }, false],
    ['edit with a reference image', { connected: true, mode: 'img2img', prompt: 'make it blue', refs: 1 }, true],
    ['edit with images but no prompt', { connected: true, mode: 'img2img', prompt: '  ', refs: 3 }, false],
  ] as const)('%s', (_, c, expected) => {
    const refImages = Array.from({ length: c.refs }, (_, i) => ref(i))
    expect(canSubmit({ connected: c.connected, mode: c.mode, prompt: c.prompt, refImages })).toBe(expected)
  })
})

describe('add_task message', () => {
  it('sends the prompt untrimmed, the options, and no images for a text task', () => {
    const state = { ...initialState(), prompt: '  a cat\n', aspectRatio: 'auto', refImages: [ref(1)] }
    const message = addTaskMessage(state)
    expect(message).toEqual({
      type: 'add_task',
      mode: 'txt2img',
      prompt: '  a cat\n',
      resolution: '2k',
      aspect_ratio: 'auto',
      ref_images: null,
    })
    expect(Object.keys(message)).toEqual(['type', 'mode', 'prompt', 'resolution', 'aspect_ratio', 'ref_images'])
  })

  it('sends the data URLs of an edit task in list order', () => {
    const state = { ...initialState(), mode: 'img2img' as const, prompt: 'p', refImages: [ref(2), ref(1)] }
    expect(addTaskMessage(state)).toMatchObject({ ref_images: ['data:image/png;base64,2', 'data:image/png;base64,1'] })
  })
})

describe('message size check', () => {
  it.each(['', 'plain ascii', 'é ü ß', '中文提示词', 'emoji 🎨🖌️ mixed 中', '\ud800 lone high', 'lone low \udc00 x', '\ud83c'])(
    'counts UTF-8 bytes of %j like an encoder does',
    (text) => {
      // TextEncoder writes a lone surrogate as U+FFFD, three bytes, as a WebSocket send does.
      expect(utf8ByteLength(text)).toBe(new TextEncoder().encode(text).length)
    },
  )

  it('takes up to 64 MiB and refuses one byte more', () => {
    expect(fitsMessageLimit('a'.repeat(MAX_MESSAGE_BYTES))).toBe(true)
    expect(fitsMessageLimit('a'.repeat(MAX_MESSAGE_BYTES + 1))).toBe(false)
    // Chinese text takes three bytes a character: a third of the limit in characters is the most.
    const third = MAX_MESSAGE_BYTES / 4
    expect(fitsMessageLimit('中'.repeat(third) + 'a'.repeat(MAX_MESSAGE_BYTES - 3 * third))).toBe(true)
    expect(fitsMessageLimit('中'.repeat(third) + 'a'.repeat(MAX_MESSAGE_BYTES - 3 * third + 1))).toBe(false)
    // Four texts of 64 MiB made and counted: seconds on a small or busy machine, not the default 5.
  }, 60_000)
})

describe('prompt bound', () => {
  it.each([
    ['ASCII at the bound', 'a'.repeat(MAX_PROMPT_BYTES), true],
    ['ASCII one byte over', 'a'.repeat(MAX_PROMPT_BYTES + 1), false],
    // 21845 three-byte characters are 65535 bytes; one more ASCII byte still fits, two do not.
    ['Chinese up to the bound', '中'.repeat(21845) + 'a', true],
    ['Chinese one byte over', '中'.repeat(21845) + 'ab', false],
    // Fewer UTF-16 units than bytes: 16384 emoji are 32768 units and 65536 bytes.
    ['emoji at the bound', '😀'.repeat(16384), true],
    ['emoji over the bound', '😀'.repeat(16384) + 'a', false],
  ])('%s', (_, prompt, fits) => {
    expect(fitsPromptLimit(prompt)).toBe(fits)
  })
})

describe('Enter in a prompt field', () => {
  const key = (fields: Partial<Parameters<typeof enterAction>[0]>) => ({
    key: 'Enter',
    shiftKey: false,
    ctrlKey: false,
    altKey: false,
    metaKey: false,
    ...fields,
  })
  it.each([
    ['Enter submits', key({}), 'submit'],
    ['Shift+Enter breaks the line', key({ shiftKey: true }), 'newline'],
    ['Ctrl+Enter is the browser’s', key({ ctrlKey: true }), 'default'],
    ['Shift+Alt+Enter is the browser’s', key({ shiftKey: true, altKey: true }), 'default'],
    ['Enter that confirms an input method candidate', key({ isComposing: true }), 'default'],
    ['the same Enter as Safari reports it', key({ keyCode: 229 }), 'default'],
    ['Enter with its usual key code', key({ keyCode: 13 }), 'submit'],
    ['another key', key({ key: 'a' }), 'default'],
  ])('%s', (_, event, expected) => {
    expect(enterAction(event)).toBe(expected)
  })

  it.each([
    ['Enter is the keyboard’s line break', key({}), 'default'],
    ['Shift+Enter still breaks the line', key({ shiftKey: true }), 'newline'],
    ['an input method’s Enter stays its own', key({ isComposing: true }), 'default'],
  ])('on a touch screen: %s', (_, event, expected) => {
    expect(enterAction(event, true)).toBe(expected)
  })
})

/** Files whose reads complete when the test says so, in any order. */
function fakeFiles() {
  const reads = new Map<string, { resolve: (v: string) => void; reject: (e: Error) => void }>()
  const revoked: string[] = []
  const access: FileAccess = {
    createObjectURL: (file) => `blob:local/${file.name}`,
    revokeObjectURL: (url) => revoked.push(url),
    readAsDataURL: (file) => new Promise((resolve, reject) => reads.set(file.name, { resolve, reject })),
  }
  const finish = (name: string) => reads.get(name)!.resolve(`data:image/png;base64,${name}`)
  return { access, reads, revoked, finish }
}

describe('reference images', () => {
  function editState(count = 0): PageState {
    return { ...initialState(), mode: 'img2img', refImages: Array.from({ length: count }, (_, i) => ref(i)) }
  }

  it('takes only images, at most 14, in the order their reads complete, and says what it turned away', async () => {
    const state = editState()
    const files = fakeFiles()
    const told: string[] = []
    const offered = [file('notes.txt', 'text/plain'), ...Array.from({ length: 20 }, (_, i) => file(`f${i}`))]
    const reads = addFiles(state, offered, files.access, (t) => told.push(t))
    expect(told).toEqual(['不是图片文件: notes.txt', '参考图已满 14 张，6 张未添加'])
    expect(reads).toHaveLength(14)
    expect(files.reads.has('notes.txt')).toBe(false)
    files.finish('f3')
    files.finish('f0')
    for (let i = 0; i < 14; i++) if (i !== 0 && i !== 3) files.finish(`f${i}`)
    await Promise.all(reads)
    expect(state.refImages).toHaveLength(14)
    expect(state.refImages.slice(0, 3).map((r) => r.url)).toEqual(['blob:local/f3', 'blob:local/f0', 'blob:local/f1'])
    expect(state.refImages[0].base64).toBe('data:image/png;base64,f3')
  })

  it.each([
    ['16 images with 6 present', 6, Array.from({ length: 16 }, (_, i) => file(`f${i}.png`)), 8, ['参考图已满 14 张，8 张未添加']],
    ['3 images with 13 present', 13, [file('a'), file('b'), file('c')], 1, ['参考图已满 14 张，2 张未添加']],
    ['one image on a full zone', 14, [file('a')], 0, ['参考图已满 14 张，1 张未添加']],
    ['a text file and a file of no known type', 0, [file('a.txt', 'text/plain'), file('raw', '')], 0, ['不是图片文件: a.txt', '不是图片文件: raw']],
    ['images that fit', 2, [file('a'), file('b')], 2, []],
  ])('%s', (_what, present, offered, accepted, messages) => {
    expect(sortOffered(offered, present)).toEqual({ accepted: offered.filter((f) => f.type.startsWith('image/')).slice(0, accepted), messages })
  })

  it('an image already among the references is not added again', async () => {
    const state = editState()
    state.refImages = [{ url: 'data:image/png;base64,same', base64: 'data:image/png;base64,same' }]
    const files = fakeFiles()
    const told: string[] = []
    // "copy" has the bytes of the image present; "new" comes twice, under two names.
    const reads = addFiles(state, [file('copy'), file('new'), file('new-again')], files.access, (t) => told.push(t))
    files.reads.get('copy')!.resolve('data:image/png;base64,same')
    files.finish('new')
    files.reads.get('new-again')!.resolve('data:image/png;base64,new')
    await Promise.all(reads)
    expect(state.refImages.map((r) => r.base64)).toEqual(['data:image/png;base64,same', 'data:image/png;base64,new'])
    expect(told).toEqual(['这张图片已在参考图中', '这张图片已在参考图中'])
    expect(files.revoked).toEqual(['blob:local/copy', 'blob:local/new-again'])
  })

  it('a file that cannot be read adds nothing, the others still arrive', async () => {
    const state = editState()
    const files = fakeFiles()
    const reads = addFiles(state, [file('bad'), file('good')], files.access, () => {})
    files.reads.get('bad')!.reject(new Error('unreadable'))
    files.finish('good')
    await Promise.all(reads)
    expect(state.refImages.map((r) => r.url)).toEqual(['blob:local/good'])
    expect(files.revoked).toEqual(['blob:local/bad'])
  })

  it('a read that completes after the switch to text mode adds nothing', async () => {
    const state = editState()
    const files = fakeFiles()
    const reads = addFiles(state, [file('late')], files.access, () => {})
    setMode(state, 'txt2img', files.access.revokeObjectURL)
    files.finish('late')
    await Promise.all(reads)
    expect(state.refImages).toEqual([])
    expect(files.revoked).toEqual(['blob:local/late'])
  })

  it('removing an image releases its object URL, but not a data URL from a task', () => {
    const state = editState()
    state.refImages = [ref(0), { url: 'data:image/png;base64,AAA', base64: 'data:image/png;base64,AAA' }, ref(2)]
    const revoked: string[] = []
    removeRefImage(state, 1, (u) => revoked.push(u))
    removeRefImage(state, 0, (u) => revoked.push(u))
    expect(revoked).toEqual(['blob:local/0'])
    expect(state.refImages.map((r) => r.url)).toEqual(['blob:local/2'])
  })

  it('switching to text mode empties the list and releases it; back to editing clears nothing', () => {
    const state = { ...editState(2), prompt: 'kept' }
    const revoked: string[] = []
    setMode(state, 'txt2img', (u) => revoked.push(u))
    expect(revoked).toEqual(['blob:local/0', 'blob:local/1'])
    setMode(state, 'img2img', (u) => revoked.push(u))
    expect(state.refImages).toEqual([])
    expect(state.prompt).toBe('kept')
  })
})

describe('reusing a task', () => {
  const revoked: string[] = []
  const release = (u: string) => revoked.push(u)

  it('a text task sets mode, prompt, resolution and aspect ratio, 1:1 when it had none', () => {
    const state = { ...initialState(), mode: 'img2img' as const, refImages: [ref(0)], aspectRatio: '16:9' }
    const toasts: string[] = []
    reuseTask(state, task({ id: 't', prompt: 'old prompt', resolution: '4k', aspect_ratio: null }), release, (t) => toasts.push(t))
    expect(state).toMatchObject({ mode: 'txt2img', prompt: 'old prompt', resolution: '4k', aspectRatio: '1:1', refImages: [] })
    expect(toasts).toEqual(['已复用任务参数'])
    reuseTask(state, task({ id: 'u', aspect_ratio: '21:9' }), release, () => {})
    expect(state.aspectRatio).toBe('21:9')
  })

  it('an edit task brings its reference images and keeps the aspect ratio', () => {
    const state = { ...initialState(), aspectRatio: '3:4', refImages: [ref(7)] }
    const entries = ['data:image/png;base64,AAAA', 'data:image/jpeg;base64,BBBB']
    reuseTask(state, task({ id: 'e', mode: 'img2img', ref_images: entries, aspect_ratio: '16:9' }), release, () => {})
    expect(state.mode).toBe('img2img')
    expect(state.aspectRatio).toBe('3:4')
    expect(state.refImages).toEqual(entries.map((e) => ({ url: e, base64: e })))
    expect(addTaskMessage(state).type === 'add_task' && addTaskMessage(state)).toMatchObject({ ref_images: entries })
  })

  it('an edit task without reference images leaves the current list', () => {
    const state = { ...initialState(), mode: 'img2img' as const, refImages: [ref(1)] }
    reuseTask(state, task({ id: 'e', mode: 'img2img', ref_images: null }), release, () => {})
    expect(state.refImages).toEqual([ref(1)])
  })
})
