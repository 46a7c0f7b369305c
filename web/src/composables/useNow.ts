import { onBeforeUnmount, onMounted, ref } from 'vue'

/** The time in milliseconds, moved on every second while the calling component is mounted. */
export function useNow() {
  const now = ref(Date.now())
  let timer: ReturnType<typeof setInterval> | undefined
  onMounted(() => {
    timer = setInterval(() => (now.value = Date.now()), 1000)
  })
  onBeforeUnmount(() => clearInterval(timer))
  return now
}
