import type { AddTaskMessage, Task, TaskMode } from '../messages'
import { MAX_MESSAGE_BYTES, MAX_PROMPT_BYTES, MAX_REF_IMAGES } from './limits'
import type { PageState, RefImage, Resolution } from './state'

export const RESOLUTIONS: readonly Resolution[] = ['1k', '2k', '4k']

/** Each aspect ratio with the size in pixels of the outlined rectangle drawn before it. */
export const ASPECT_RATIOS: readonly { value: string; width: number; height: number }[] = [
  { value: 'auto', width: 14, height: 14 },
  { value: '21:9', width: 21, height: 9 },
  { value: '16:9', width: 18, height: 10 },
  { value: '3:2', width: 18, height: 12 },
  { value: '4:3', width: 16, height: 12 },
  { value: '5:4', width: 15, height: 12 },
  { value: '1:1', width: 14, height: 14 },
  { value: '4:5', width: 12, height: 15 },
  { value: '3:4', width: 12, height: 16 },
  { value: '2:3', width: 12, height: 18 },
  { value: '9:16', width: 10, height: 18 },
]

export const TOO_LARGE_TEXT = '参考图片总大小超过 64 MB，请减少或压缩图片后重试'

export const PROMPT_TOO_LONG_TEXT = `提示词过长（最多 ${MAX_PROMPT_BYTES} 字节）`

export function fitsPromptLimit(prompt: string): boolean {
  // Every UTF-16 unit takes at most three bytes, so short prompts need no count.
  if (prompt.length * 3 <= MAX_PROMPT_BYTES) return true
  return utf8ByteLength(prompt) <= MAX_PROMPT_BYTES
}

export function canSubmit(
  state: Pick<PageState, 'connected' | 'mode' | 'prompt' | 'refImages'>,
): boolean {
  if (!state.connected || state.prompt.trim() === '') return false
  return state.mode !== 'img2img' || state.refImages.length > 0
}

export function addTaskMessage(
  state: Pick<PageState, 'mode' | 'prompt' | 'resolution' | 'aspectRatio' | 'refImages'>,
): AddTaskMessage {
  return {
    type: 'add_task',
    mode: state.mode,
    prompt: state.prompt,
    resolution: state.resolution,
    aspect_ratio: state.aspectRatio,
    ref_images: state.mode === 'img2img' ? state.refImages.map((r) => r.base64) : null,
  }
}

/** The length in bytes of `text` encoded as UTF-8, without building the encoding. */
export function utf8ByteLength(text: string): number {
  // Start from one byte per UTF-16 unit and add what wider characters take beyond that.
  let bytes = text.length
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i)
    if (c < 0x80) continue
    if (c < 0x800) {
      bytes += 1
      continue
    }
    // Three bytes, also for a lone surrogate (sent as U+FFFD); a surrogate pair is two units
    // and four bytes.
    bytes += 2
    if (c >= 0xd800 && c <= 0xdbff) {
      const d = text.charCodeAt(i + 1)
      if (d >= 0xdc00 && d <= 0xdfff) i++
    }
  }
  return bytes
}

export function fitsMessageLimit(text: string): boolean {
  // Every character takes at most three bytes per UTF-16 unit, so short texts need no count.
  if (text.length * 3 <= MAX_MESSAGE_BYTES) return true
  return utf8ByteLength(text) <= MAX_MESSAGE_BYTES
}

/**
 * What Enter does in a prompt field: submit, a line break, or whatever the browser does. On a
 * touch screen (`touch`) Enter is the keyboard's line break, as there is no Shift to hold: the
 * button submits.
 */
export function enterAction(event: {
  key: string
  shiftKey: boolean
  ctrlKey: boolean
  altKey: boolean
  metaKey: boolean
  isComposing?: boolean
  keyCode?: number
}, touch = false): 'submit' | 'newline' | 'default' {
  // The Enter that picks an input method's candidate belongs to the input method. Safari reports
  // it with isComposing false, but with the key code 229 that every browser gives such keys.
  if (event.key !== 'Enter' || event.isComposing || event.keyCode === 229) return 'default'
  if (event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey) return 'newline'
  if (event.shiftKey || event.ctrlKey || event.altKey || event.metaKey || touch) return 'default'
  return 'submit'
}

type Release = (url: string) => void

function releaseLocal(images: readonly RefImage[], release: Release): void {
  for (const image of images) if (image.url.startsWith('blob:')) release(image.url)
}

export function setMode(state: PageState, mode: TaskMode, release: Release): void {
  state.mode = mode
  if (mode === 'txt2img' && state.refImages.length > 0) {
    releaseLocal(state.refImages, release)
    state.refImages = []
  }
}

export function removeRefImage(state: PageState, index: number, release: Release): void {
  const image = state.refImages[index]
  if (image === undefined) return
  if (image.url.startsWith('blob:')) release(image.url)
  state.refImages = state.refImages.filter((_, i) => i !== index)
}

/**
 * Puts an earlier task's parameters into the composer. Its reference images stay paths on the
 * server (shown from there) until a submit fetches them.
 */
export function reuseTask(state: PageState, task: Task, release: Release, toast: (text: string) => void): void {
  setMode(state, task.mode, release)
  state.prompt = task.prompt
  state.resolution = task.resolution as Resolution
  if (task.mode === 'txt2img') {
    state.aspectRatio = task.aspect_ratio || '1:1'
  } else if (task.ref_images && task.ref_images.length > 0) {
    releaseLocal(state.refImages, release)
    state.refImages = task.ref_images.map((entry) => ({ url: entry, base64: entry }))
  }
  toast('已复用任务参数')
}

export interface FileAccess {
  createObjectURL(file: File): string
  revokeObjectURL(url: string): void
  readAsDataURL(file: File): Promise<string>
}

export const notImageText = (name: string) => `不是图片文件: ${name}`
export const fullText = (left: number) => `参考图已满 ${MAX_REF_IMAGES} 张，${left} 张未添加`
export const DUPLICATE_TEXT = '这张图片已在参考图中'

/**
 * Which offered files can become reference images: the images among them, from the first, as
 * many as there are free slots. What is turned away is said: each file that is not an image by
 * name, the images beyond the free slots by number.
 */
export function sortOffered(offered: readonly File[], present: number): { accepted: File[]; messages: string[] } {
  const images = offered.filter((f) => f.type.startsWith('image/'))
  const messages = offered.filter((f) => !f.type.startsWith('image/')).map((f) => notImageText(f.name))
  const free = Math.max(0, MAX_REF_IMAGES - present)
  if (images.length > free) messages.push(fullText(images.length - free))
  return { accepted: images.slice(0, free), messages }
}

/**
 * Adds files as reference images, as many as there are free slots. Each appears when its read
 * completes, so items arrive in the order their reads finish; a file that cannot be read adds
 * nothing, and an image whose bytes are already among the references is not added twice. Every
 * file turned away is told through `toast`. Returns the reads so that callers (and tests) can wait
 * for them.
 */
export function addFiles(
  state: PageState,
  offered: readonly File[],
  files: FileAccess,
  toast: (text: string) => void,
): Promise<void>[] {
  const { accepted, messages } = sortOffered(offered, state.refImages.length)
  for (const message of messages) toast(message)
  return accepted.map((file) => {
    const url = files.createObjectURL(file)
    return files.readAsDataURL(file).then(
      (base64) => {
        // Slots are counted again here: other reads may have filled them meanwhile.
        if (state.refImages.length >= MAX_REF_IMAGES || state.mode !== 'img2img') {
          files.revokeObjectURL(url)
          return
        }
        if (state.refImages.some((r) => r.base64 === base64)) {
          files.revokeObjectURL(url)
          toast(DUPLICATE_TEXT)
          return
        }
        state.refImages = [...state.refImages, { url, base64 }]
      },
      () => files.revokeObjectURL(url),
    )
  })
}

export const browserFiles: FileAccess = {
  createObjectURL: (file) => URL.createObjectURL(file),
  revokeObjectURL: (url) => URL.revokeObjectURL(url),
  readAsDataURL: (file) =>
    new Promise((resolve, reject) => {
      const reader = new FileReader()
      reader.onload = () => resolve(String(reader.result))
      reader.onerror = () => reject(reader.error)
      reader.readAsDataURL(file)
    }),
}
