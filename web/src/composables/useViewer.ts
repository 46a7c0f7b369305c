import { computed } from 'vue'
import { downloadImage, viewerCanEdit, viewerNeighbours, viewerSequence } from '../logic/images'
import type { PageState } from '../logic/state'
import type { ShownImage } from './useInlineImages'
import { useWindowListener } from './useWindowListener'

/**
 * The image viewer over `state.viewerImage`: stepping through the completed tasks' images with
 * its arrows or the keyboard, closing on Escape, downloading what it shows.
 */
export function useViewer(state: PageState, shown: ShownImage) {
  const sequence = computed(() => viewerSequence(state.tasks))
  const neighbours = computed(() => viewerNeighbours(sequence.value, state.viewerImage))
  // The viewer opens on images already shown elsewhere, so theirs is normally ready.
  const source = computed(() => (state.viewerImage === null ? null : (shown(state.viewerImage) ?? state.viewerImage)))

  function open(url: string) {
    state.viewerImage = url
  }
  function close() {
    state.viewerImage = null
  }
  function previous() {
    if (neighbours.value.prev !== null) state.viewerImage = neighbours.value.prev
  }
  function next() {
    if (neighbours.value.next !== null) state.viewerImage = neighbours.value.next
  }
  function download() {
    if (state.viewerImage) downloadImage(shown(state.viewerImage) ?? state.viewerImage)
  }

  useWindowListener('keydown', (event) => {
    if (state.viewerImage === null) return
    if (event.key === 'Escape') {
      close()
    } else if (event.key === 'ArrowLeft') {
      event.preventDefault()
      previous()
    } else if (event.key === 'ArrowRight') {
      event.preventDefault()
      next()
    }
  })

  return {
    source,
    canPrevious: computed(() => neighbours.value.prev !== null),
    canNext: computed(() => neighbours.value.next !== null),
    canEdit: computed(() => viewerCanEdit(state.viewerImage)),
    open,
    close,
    previous,
    next,
    download,
  }
}
