import { describe, expect, it } from 'vitest'
import { iconDataUri, iconFile } from '../build/favicon'

describe('page icon', () => {
  it('is one 32x32 32-bit image in an ICO file', () => {
    const file = iconFile()
    const view = new DataView(file.buffer)
    expect([view.getUint16(0, true), view.getUint16(2, true), view.getUint16(4, true)]).toEqual([0, 1, 1])
    expect([file[6], file[7], view.getUint16(12, true)]).toEqual([32, 32, 32])
    const size = view.getUint32(14, true)
    const offset = view.getUint32(18, true)
    expect(offset + size).toBe(file.length)
    expect(view.getInt32(offset + 4, true)).toBe(32)
    expect(view.getInt32(offset + 8, true)).toBe(64)
    expect(view.getUint16(offset + 14, true)).toBe(32)
  })

  it('has transparent corners and an opaque middle', () => {
    const file = iconFile()
    const pixels = 22 + 40
    const alpha = (x: number, y: number) => file[pixels + ((31 - y) * 32 + x) * 4 + 3]
    expect(alpha(0, 0)).toBe(0)
    expect(alpha(16, 16)).toBe(255)
    expect(iconDataUri().startsWith('data:image/x-icon;base64,AAABAAEAICAAAAEAIA')).toBe(true)
  })
})
