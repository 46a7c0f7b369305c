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

/**
 * A chosen, dropped or pasted file: a Blob with a name. Node.js 18 (Debian 12's) has no global
 * `File`, and the page's logic reads only what a Blob and a name give.
 */
export function file(name: string, type = 'image/png', content = 'x'): File {
  return Object.assign(new Blob([content], { type }), { name, lastModified: 0, webkitRelativePath: '' }) as File
}
