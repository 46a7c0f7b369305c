// One-click steps from a result back into the composer: continue editing a result, paste
// images as references, and retry a task that failed or was cancelled.
import type { AddTaskMessage, Task } from '../messages'
import { addTaskMessage, setMode } from './composer'
import { MAX_REF_IMAGES } from './limits'
import type { PageState } from './state'

export const ADDED_TEXT = '已添加为参考图'
export const FULL_TEXT = `参考图已满 ${MAX_REF_IMAGES} 张`
export const READ_FAILED_TEXT = '图片读取失败'
export const RETRIED_TEXT = '已重新提交'

type Release = (url: string) => void
type Toast = (text: string) => void

/**
 * The add_task that reusing `task` and then submitting would send, built without the composer:
 * the task's own mode, prompt, resolution and aspect ratio ("1:1" when it has none), and for an
 * edit task its reference images in order (their paths: the bytes are fetched when it is sent). Null when that submit would send nothing: a prompt of
 * only white space, or an edit task without reference images.
 */
export function retryMessage(task: Task): AddTaskMessage | null {
  const refs = task.ref_images ?? []
  if (task.prompt.trim() === '') return null
  if (task.mode === 'img2img' && refs.length === 0) return null
  return addTaskMessage({
    mode: task.mode,
    prompt: task.prompt,
    resolution: task.resolution as PageState['resolution'],
    aspectRatio: task.aspect_ratio || '1:1',
    refImages: refs.map((entry) => ({ url: entry, base64: entry })),
  })
}

export function canRetry(task: Task): boolean {
  return (task.status === 'failed' || task.status === 'cancelled') && retryMessage(task) !== null
}

/** The part of a clipboard item a paste needs; DataTransferItem has this shape. */
export interface ClipboardEntry {
  readonly kind: string
  readonly type: string
  getAsFile(): File | null
}

/** The image files a paste carries, in clipboard order; empty when it holds none. */
export function pastedImageFiles(items: Iterable<ClipboardEntry>): File[] {
  const files: File[] = []
  for (const item of items) {
    if (item.kind !== 'file' || !item.type.startsWith('image/')) continue
    const file = item.getAsFile()
    if (file) files.push(file)
  }
  return files
}

/** Reads whatever `url` points at (an image route, an object URL) as a data URL. */
export type ReadAsDataUrl = (url: string) => Promise<string>

/**
 * Appends the image at `imageUrl` as a reference image after switching to editing: `url` is the
 * image URL, `base64` the image itself as a data URL (a data URL is taken as it is, anything else
 * is read). With every slot taken nothing is added. Slots and mode are checked again when a read
 * completes, since other images may have arrived or the mode may have changed meanwhile.
 */
export async function continueEditing(
  state: PageState,
  imageUrl: string,
  read: ReadAsDataUrl,
  release: Release,
  toast: Toast,
): Promise<void> {
  setMode(state, 'img2img', release)
  if (state.refImages.length >= MAX_REF_IMAGES) {
    toast(FULL_TEXT)
    return
  }
  let base64 = imageUrl
  if (!imageUrl.startsWith('data:')) {
    try {
      base64 = await read(imageUrl)
    } catch {
      toast(READ_FAILED_TEXT)
      return
    }
    if (state.mode !== 'img2img') return
    if (state.refImages.length >= MAX_REF_IMAGES) {
      toast(FULL_TEXT)
      return
    }
  }
  state.refImages = [...state.refImages, { url: imageUrl, base64 }]
  toast(ADDED_TEXT)
}

/** Fetches `url` (the browser's cache answers a task image already shown) and reads its bytes. */
export const fetchAsDataUrl: ReadAsDataUrl = async (url) => {
  const answer = await fetch(url)
  if (!answer.ok) throw new Error(`${url}: ${answer.status}`)
  const blob = await answer.blob()
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(String(reader.result))
    reader.onerror = () => reject(reader.error)
    reader.readAsDataURL(blob)
  })
}
