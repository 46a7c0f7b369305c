import type { Task } from '../src/messages'

/** A task in its JSON form; the fields a test cares about are given, the rest are plain. */
export function task(fields: Partial<Task> & { id: string }): Task {
  return {
    mode: 'txt2img',
    prompt: `prompt of ${fields.id}`,
    resolution: '2k',
    aspect_ratio: '1:1',
    ref_images: null,
    status: 'queued',
    progress: 0,
    error: null,
    ...fields,
  }
}
