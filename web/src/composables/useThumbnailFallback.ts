import { ref } from 'vue'
import { thumbnailOrFull } from '../logic/images'

/**
 * What an <img> that shows a thumbnail loads: the thumbnail, or the full image once the
 * thumbnail has failed (`onError` is the image's error handler). `source` is looked up while
 * rendering, like the URLs it chooses between, so no inline image is ever compared as a value.
 */
export function useThumbnailFallback(
  thumbnail: () => string | null,
  full: () => string | null,
): { source: () => string | null; onError: () => void } {
  const failed = ref<string | null>(null)
  const source = () => thumbnailOrFull(thumbnail(), full(), failed.value)
  const onError = () => {
    const shown = source()
    if (shown !== null && shown === thumbnail()) failed.value = shown
  }
  return { source, onError }
}
