import type { Ref } from 'vue'
import { addFiles, browserFiles, setMode } from '../logic/composer'
import { pastedImageFiles } from '../logic/editLoop'
import type { PageState } from '../logic/state'
import { useWindowListener } from './useWindowListener'

/**
 * Images pasted or dropped anywhere on the page become reference images, as if chosen with the file
 * chooser, after a switch to editing. A paste without images is the browser's, and so is one
 * into a text field that also carries text: office programs put a picture of copied text beside
 * the text itself. While a dialog or the viewer covers the page, a paste is the dialog's: the
 * composer behind it is out of sight, so nothing is added there.
 */
export function usePastedImages(state: PageState, overlayOpen: Readonly<Ref<boolean>>, toast: (text: string) => void): void {
  useWindowListener('paste', (event) => {
    if (overlayOpen.value) return
    const clipboard = event.clipboardData
    if (!clipboard) return
    const files = pastedImageFiles(Array.from(clipboard.items))
    if (files.length === 0) return
    const target = event.target
    const intoTextField = target instanceof HTMLTextAreaElement || target instanceof HTMLInputElement
    if (intoTextField && clipboard.types.includes('text/plain')) return
    event.preventDefault()
    setMode(state, 'img2img', browserFiles.revokeObjectURL)
    addFiles(state, files, browserFiles, toast)
  })

  // Files dropped outside the reference zone (which takes its own) are taken as a paste is: in
  // "文生图" too, after the same switch to editing.
  // Any other drop is refused here too, or the browser would open the file and leave the page.
  useWindowListener('drop', (event) => {
    if (event.defaultPrevented) return
    event.preventDefault()
    if (overlayOpen.value) return
    const files = Array.from(event.dataTransfer?.files ?? [])
    if (files.length === 0) return
    setMode(state, 'img2img', browserFiles.revokeObjectURL)
    addFiles(state, files, browserFiles, toast)
  })
}
