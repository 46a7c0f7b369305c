// Times shown on task cards. A task id is a ULID: its first ten characters are the creation time,
// 48 bits of milliseconds since 1970, in Crockford's Base32.

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ'

/** The creation time in milliseconds that `id` carries, or null when it is not a ULID's. */
export function idTime(id: string): number | null {
  if (id.length < 10) return null
  let ms = 0
  for (let i = 0; i < 10; i++) {
    const digit = CROCKFORD.indexOf(id[i].toUpperCase())
    if (digit < 0) return null
    ms = ms * 32 + digit
  }
  // Ten digits hold 50 bits; a time of more than 48 bits is no ULID's.
  return ms < 2 ** 48 ? ms : null
}

const two = (n: number) => String(n).padStart(2, '0')

/** "HH:MM" for a time on the same local day as `now`, "M月D日 HH:MM" otherwise. */
export function formatCreated(ms: number, now: number): string {
  const at = new Date(ms)
  const today = new Date(now)
  const clock = `${two(at.getHours())}:${two(at.getMinutes())}`
  const sameDay =
    at.getFullYear() === today.getFullYear() && at.getMonth() === today.getMonth() && at.getDate() === today.getDate()
  return sameDay ? clock : `${at.getMonth() + 1}月${at.getDate()}日 ${clock}`
}

/** "已运行 {n} 秒" since `ms`, never below zero (the server's clock may run ahead of this one). */
export function formatRunning(ms: number, now: number): string {
  return `已运行 ${Math.max(0, Math.floor((now - ms) / 1000))} 秒`
}
