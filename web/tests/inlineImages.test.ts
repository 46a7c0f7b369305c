import { describe, expect, it } from 'vitest'
import { InlineImages, LARGE_INLINE_IMAGE, type ImageDecoder } from '../src/logic/inlineImages'

const large = (fill: string, tail = '') => `data:image/webp;base64,${fill.repeat(LARGE_INLINE_IMAGE)}${tail}`

/** A decoder whose answers the test releases, and object URLs it can count. */
function fixture() {
  const pending: { url: string; resolve: () => void; reject: () => void }[] = []
  const decoder: ImageDecoder = {
    decode: (url) =>
      new Promise((resolve, reject) =>
        pending.push({ url, resolve: () => resolve({ bytes: new Uint8Array([1, 2, 3]), type: 'image/webp' }), reject }),
      ),
  }
  let made = 0
  const revoked: string[] = []
  const images = new InlineImages(decoder, { create: () => `blob:object/${++made}`, revoke: (u) => revoked.push(u) })
  const settle = () => new Promise((r) => setTimeout(r, 0))
  return { images, pending, revoked, settle }
}

describe('large inline images', () => {
  it('small data URLs and route paths are shown as they are', () => {
    const { images, pending } = fixture()
    expect(images.shown('data:image/webp;base64,UklGRg==')).toBe('data:image/webp;base64,UklGRg==')
    expect(images.shown('/api/task_image/01J')).toBe('/api/task_image/01J')
    expect(pending).toEqual([])
  })

  it('a large one is decoded once and then shown by object URL', async () => {
    const { images, pending, settle } = fixture()
    const image = large('A')
    expect(images.shown(image)).toBeNull()
    expect(images.shown(image)).toBeNull()
    expect(pending).toHaveLength(1)
    const version = images.version.value
    pending[0].resolve()
    await settle()
    expect(images.version.value).toBe(version + 1)
    expect(images.shown(image)).toBe('blob:object/1')
    // An equal text in another string object finds the same picture.
    expect(images.shown(large('A'))).toBe('blob:object/1')
  })

  it('a failed decode falls back to the data URL', async () => {
    const { images, pending, settle } = fixture()
    const image = large('B')
    images.shown(image)
    pending[0].reject()
    await settle()
    expect(images.shown(image)).toBe(image)
  })

  it('images that differ only past the sampled places are told apart', async () => {
    const { images, pending, settle } = fixture()
    const a = large('C', 'x'.repeat(100) + 'one' + 'y'.repeat(100))
    const b = large('C', 'x'.repeat(100) + 'two' + 'y'.repeat(100))
    images.shown(a)
    images.shown(b)
    expect(pending).toHaveLength(2)
    pending[0].resolve()
    pending[1].resolve()
    await settle()
    expect(images.shown(a)).not.toBe(images.shown(b))
  })

  it('releases the object URLs of images no longer in use', async () => {
    const { images, pending, revoked, settle } = fixture()
    const kept = large('D')
    const dropped = large('E')
    images.shown(kept)
    images.shown(dropped)
    pending.forEach((p) => p.resolve())
    await settle()
    images.retain([kept, '/api/task_image/x'])
    expect(revoked).toEqual(['blob:object/2'])
    expect(images.size).toBe(1)
    // A decode that ends after its image was dropped makes no object URL.
    const late = large('F')
    images.shown(late)
    images.retain([kept])
    pending[2].resolve()
    await settle()
    expect(images.size).toBe(1)
    expect(images.shown(kept)).toBe('blob:object/1')
  })
})
