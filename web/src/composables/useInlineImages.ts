import { watch } from 'vue'
import { InlineImages, workerDecoder } from '../logic/inlineImages'
import type { PageState } from '../logic/state'

/** What an <img> shows for an image URL; undefined while there is nothing to show yet. */
export type ShownImage = (url: string | null) => string | undefined

/**
 * Large inline images of the page's tasks, references and viewer, shown by object URL once
 * decoded off the page's thread. Object URLs live as long as something in `state` still holds
 * their image.
 */
export function useInlineImages(state: PageState): { shown: ShownImage } {
  const inline = new InlineImages(workerDecoder())

  // Reading the version makes whatever renders the image render again once it is ready.
  const shown: ShownImage = (url) => {
    void inline.version.value
    return url === null ? undefined : (inline.shown(url) ?? undefined)
  }

  watch(
    () => [state.tasks, state.refImages, state.viewerImage] as const,
    ([tasks, refs, viewer]) => {
      const inUse: string[] = []
      for (const task of tasks) {
        if (task.image) inUse.push(task.image)
        if (task.ref_images) inUse.push(...task.ref_images)
      }
      for (const ref of refs) inUse.push(ref.url)
      if (viewer) inUse.push(viewer)
      inline.retain(inUse)
    },
  )

  return { shown }
}
