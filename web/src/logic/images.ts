import type { Task } from '../messages'

/**
 * Where a task's result image comes from: the inline data URL when the message carried one,
 * otherwise the image route. The path has no query string so the browser's year-long cache
 * answers every later view.
 */
export function taskImageUrl(task: Task): string | null {
  if (task.image) return task.image
  if (task.has_image === true) return `/api/task_image/${encodeURIComponent(task.id)}`
  return null
}

/**
 * What a card and the latest image panel show: the inline image a task came with on this page,
 * otherwise the small thumbnail, which loads a gallery page at once. The viewer and the download
 * always use the full image (taskImageUrl).
 */
export function taskThumbnailUrl(task: Task): string | null {
  if (task.image) return task.image
  if (task.has_image === true) return `/api/task_thumb/${encodeURIComponent(task.id)}`
  return null
}

/**
 * The thumbnail unless it failed to load, then the full image: a result kept as the service sent
 * it (neither JPEG nor WebP) has no thumbnail, but the browser can still show the image itself.
 */
export function thumbnailOrFull(thumbnail: string | null, full: string | null, failedThumbnail: string | null): string | null {
  return thumbnail !== null && thumbnail !== failedThumbnail ? thumbnail : full
}

function completedImage(task: Task): string | null {
  return task.status === 'completed' ? taskImageUrl(task) : null
}

/** The first completed task (in list order, so the newest) that has an image. */
export function latestImageTask(tasks: readonly Task[]): Task | null {
  return tasks.find((task) => completedImage(task) !== null) ?? null
}

/** The images the viewer steps through: every completed task's image, in list order. */
export function viewerSequence(tasks: readonly Task[]): string[] {
  const urls: string[] = []
  for (const task of tasks) {
    const url = completedImage(task)
    if (url !== null) urls.push(url)
  }
  return urls
}

/** Whether the viewer's image can be added to the references: a composer thumbnail is one already. */
export function viewerCanEdit(image: string | null): boolean {
  return image !== null && !image.startsWith('blob:')
}

export interface ViewerNeighbours {
  prev: string | null
  next: string | null
}

/** The images before and after the shown one; none when it is not in the sequence. */
export function viewerNeighbours(sequence: readonly string[], image: string | null): ViewerNeighbours {
  const position = image === null ? -1 : sequence.indexOf(image)
  if (position < 0) return { prev: null, next: null }
  return {
    prev: position > 0 ? sequence[position - 1] : null,
    next: position < sequence.length - 1 ? sequence[position + 1] : null,
  }
}

/** The download file name is always .png, whatever the image's real format. */
export function downloadName(nowMs: number): string {
  return `corvidpaint_${nowMs}.png`
}

export function downloadImage(url: string, doc: Document = document, now: () => number = Date.now): void {
  const name = downloadName(now())
  // The name promises a PNG, so the bytes are made one; an image the browser cannot draw is
  // saved as it is rather than not at all.
  void asPng(url).then(
    (png) => {
      saveLink(doc, png, name)
      URL.revokeObjectURL(png)
    },
    () => saveLink(doc, url, name),
  )
}

function saveLink(doc: Document, href: string, name: string): void {
  const link = doc.createElement('a')
  link.href = href
  link.download = name
  doc.body.appendChild(link)
  link.click()
  link.remove()
}

/**
 * The image at `url` re-encoded as PNG, as an object URL. It is decoded without colour
 * conversion or premultiplied alpha, so that an opaque image keeps every pixel's value.
 */
export async function asPng(url: string): Promise<string> {
  const blob = await (await fetch(url)).blob()
  const bitmap = await createImageBitmap(blob, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' })
  try {
    const canvas = document.createElement('canvas')
    canvas.width = bitmap.width
    canvas.height = bitmap.height
    const context = canvas.getContext('2d')
    if (context === null) throw new Error('no 2d context')
    context.drawImage(bitmap, 0, 0)
    const png = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'))
    if (png === null) throw new Error('PNG encoding failed')
    return URL.createObjectURL(png)
  } finally {
    bitmap.close()
  }
}
