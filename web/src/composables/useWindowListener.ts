import { onBeforeUnmount, onMounted } from 'vue'

/** Listens to `type` on the window for as long as the calling component is mounted. */
export function useWindowListener<K extends keyof WindowEventMap>(
  type: K,
  listener: (event: WindowEventMap[K]) => void,
  options?: AddEventListenerOptions,
): void {
  onMounted(() => window.addEventListener(type, listener, options))
  onBeforeUnmount(() => window.removeEventListener(type, listener, options))
}
