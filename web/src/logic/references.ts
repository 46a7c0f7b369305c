// Reference images of tasks come from the server as paths of its reference route, never as
// bytes: a card shows their thumbnails, the viewer the full image, and the bytes are fetched
// only when a task's references are sent again (reuse and submit, retry).
import type { AddTaskMessage } from '../messages'

export const REF_READ_FAILED_TEXT = '参考图读取失败'

const FULL_PREFIX = '/api/task_ref/'
const THUMB_PREFIX = '/api/task_ref_thumb/'

/** The thumbnail path of a reference path; anything else (a data URL) is its own thumbnail. */
export function referenceThumbnailUrl(reference: string): string {
  return reference.startsWith(FULL_PREFIX) ? THUMB_PREFIX + reference.slice(FULL_PREFIX.length) : reference
}

/** Reads whatever `url` points at as a data URL; rejects when it cannot. */
export type ReadReference = (url: string) => Promise<string>

/**
 * The message with every reference that is not yet a data URL fetched into one, in order. Rejects
 * when any of them cannot be read: then nothing is to be sent.
 */
export async function withReferenceBytes(message: AddTaskMessage, read: ReadReference): Promise<AddTaskMessage> {
  if (message.ref_images === null || message.ref_images.every((entry) => entry.startsWith('data:'))) return message
  const ref_images = await Promise.all(message.ref_images.map((entry) => (entry.startsWith('data:') ? entry : read(entry))))
  return { ...message, ref_images }
}
