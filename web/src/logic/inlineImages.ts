import { shallowRef, type ShallowRef } from 'vue'

/**
 * Inline images above this length are shown through object URLs. Chromium decodes a data URL
 * given to an <img> synchronously on the page's thread, which for a 10 MB result blocks the page
 * for hundreds of milliseconds; small ones cost nothing worth moving.
 */
export const LARGE_INLINE_IMAGE = 64 * 1024

/** Decodes the Base64 of data URLs into bytes somewhere other than the page's thread. */
export interface ImageDecoder {
  decode(dataUrl: string): Promise<{ bytes: Uint8Array; type: string }>
}

interface Entry {
  readonly image: string
  url: string | null
  pending: boolean
}

/**
 * A short stand-in for a long data URL, for use as a map key: hashing the whole text, or
 * comparing two of the same length, costs milliseconds per image; a match is confirmed with ===,
 * which is immediate for the same string object.
 */
function sampleKey(url: string): string {
  const middle = url.length >> 1
  return `${url.length}:${url.slice(24, 88)}:${url.slice(middle, middle + 64)}:${url.slice(-64)}`
}

/**
 * The URLs under which large inline images are shown: an object URL once the image's bytes are
 * decoded, the data URL itself when decoding failed, null meanwhile. Object URLs are released
 * when their image is no longer in use.
 */
export class InlineImages {
  /** Bumped whenever an image becomes ready, so that what shows images renders again. */
  readonly version: ShallowRef<number> = shallowRef(0)
  private readonly entries = new Map<string, Entry[]>()

  constructor(
    private readonly decoder: ImageDecoder | null,
    private readonly objectUrls: { create(blob: Blob): string; revoke(url: string): void } = {
      create: (blob) => URL.createObjectURL(blob),
      revoke: (url) => URL.revokeObjectURL(url),
    },
  ) {}

  /** The URL to put into an <img> for `url`, or null while a large image is still decoding. */
  shown(url: string): string | null {
    if (this.decoder === null || url.length < LARGE_INLINE_IMAGE || !url.startsWith('data:')) return url
    const key = sampleKey(url)
    const bucket = this.entries.get(key) ?? []
    const entry = bucket.find((e) => e.image === url)
    if (entry) return entry.pending ? null : entry.url
    const fresh: Entry = { image: url, url: null, pending: true }
    this.entries.set(key, [...bucket, fresh])
    this.decoder.decode(url).then(
      ({ bytes, type }) => {
        if (!this.entries.get(key)?.includes(fresh)) return
        fresh.url = this.objectUrls.create(new Blob([bytes as BlobPart], { type }))
        fresh.pending = false
        this.version.value++
      },
      () => {
        fresh.url = url
        fresh.pending = false
        this.version.value++
      },
    )
    return null
  }

  /** Forgets every image not in `inUse`, releasing its object URL. */
  retain(inUse: Iterable<string>): void {
    if (this.entries.size === 0) return
    const keep = new Map<string, string[]>()
    for (const url of inUse) {
      if (url.length < LARGE_INLINE_IMAGE || !url.startsWith('data:')) continue
      const key = sampleKey(url)
      keep.set(key, [...(keep.get(key) ?? []), url])
    }
    for (const [key, bucket] of this.entries) {
      const candidates = keep.get(key) ?? []
      const kept = bucket.filter((entry) => {
        if (candidates.some((url) => url === entry.image)) return true
        if (entry.url !== null && entry.url !== entry.image) this.objectUrls.revoke(entry.url)
        return false
      })
      if (kept.length > 0) this.entries.set(key, kept)
      else this.entries.delete(key)
    }
  }

  /** How many images are held (decoded or decoding). */
  get size(): number {
    let n = 0
    for (const bucket of this.entries.values()) n += bucket.length
    return n
  }
}

// Runs in a worker: data URL in, bytes out (transferred, not copied).
const WORKER_SOURCE = `
const fromBase64 = Uint8Array.fromBase64
  ? (text) => Uint8Array.fromBase64(text)
  : (text) => {
      const binary = atob(text)
      const bytes = new Uint8Array(binary.length)
      for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
      return bytes
    }
onmessage = (event) => {
  const { id, url } = event.data
  try {
    const comma = url.indexOf(',')
    const type = url.slice(5, comma).split(';')[0]
    const bytes = fromBase64(url.slice(comma + 1))
    postMessage({ id, bytes, type }, [bytes.buffer])
  } catch (error) {
    postMessage({ id, error: String(error) })
  }
}
`

/**
 * A decoder on a worker of its own, started with the first image (a page without large images
 * starts none), or null where the browser offers no workers.
 */
export function workerDecoder(): ImageDecoder | null {
  if (typeof Worker === 'undefined') return null
  let worker: Worker | null = null
  let nextId = 0
  const waiting = new Map<number, { resolve: (v: { bytes: Uint8Array; type: string }) => void; reject: (e: Error) => void }>()
  const start = (): Worker => {
    const source = URL.createObjectURL(new Blob([WORKER_SOURCE], { type: 'text/javascript' }))
    const started = new Worker(source)
    URL.revokeObjectURL(source)
    started.onmessage = (event: MessageEvent<{ id: number; bytes?: Uint8Array; type?: string; error?: string }>) => {
      const { id, bytes, type, error } = event.data
      const request = waiting.get(id)
      waiting.delete(id)
      if (!request) return
      if (bytes && type !== undefined) request.resolve({ bytes, type })
      else request.reject(new Error(error ?? 'decode failed'))
    }
    return started
  }
  return {
    decode(url) {
      return new Promise((resolve, reject) => {
        try {
          worker ??= start()
        } catch (error) {
          reject(error instanceof Error ? error : new Error(String(error)))
          return
        }
        const id = nextId++
        waiting.set(id, { resolve, reject })
        worker.postMessage({ id, url })
      })
    },
  }
}
