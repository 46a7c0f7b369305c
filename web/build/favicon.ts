// Draws the page's icon, a 32 by 32 pixel, 32-bit ICO file, at build time: a rounded indigo
// square with a white brush stroke and a yellow dot.

const SIZE = 32
const SAMPLES = 4 // per axis, for smooth edges

type Rgb = readonly [number, number, number]

const INDIGO_LIGHT: Rgb = [0x61, 0x5f, 0xff]
const INDIGO_DARK: Rgb = [0x43, 0x2d, 0xd7]
const WHITE: Rgb = [0xff, 0xff, 0xff]
const YELLOW: Rgb = [0xfd, 0xc7, 0x00]

function insideRoundedSquare(x: number, y: number): boolean {
  const r = 7
  const cx = Math.min(Math.max(x, r), SIZE - r)
  const cy = Math.min(Math.max(y, r), SIZE - r)
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
}

function distanceToSegment(x: number, y: number, ax: number, ay: number, bx: number, by: number): number {
  const dx = bx - ax
  const dy = by - ay
  const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
  return Math.hypot(x - (ax + t * dx), y - (ay + t * dy))
}

/** The colour at one point, or null outside the icon. */
function colourAt(x: number, y: number): Rgb | null {
  if (!insideRoundedSquare(x, y)) return null
  if ((x - 22.5) ** 2 + (y - 22.5) ** 2 <= 3.6 ** 2) return YELLOW
  if (distanceToSegment(x, y, 9, 20, 20, 9) <= 3) return WHITE
  const t = (x + y) / (2 * SIZE)
  return [0, 1, 2].map((i) => INDIGO_LIGHT[i] + (INDIGO_DARK[i] - INDIGO_LIGHT[i]) * t) as unknown as Rgb
}

/** The pixels, top row first, as RGBA bytes. */
export function iconPixels(): Uint8Array {
  const pixels = new Uint8Array(SIZE * SIZE * 4)
  for (let py = 0; py < SIZE; py++) {
    for (let px = 0; px < SIZE; px++) {
      const sum = [0, 0, 0, 0]
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          const c = colourAt(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
          if (c === null) continue
          sum[0] += c[0]
          sum[1] += c[1]
          sum[2] += c[2]
          sum[3] += 1
        }
      }
      const o = (py * SIZE + px) * 4
      const covered = sum[3]
      if (covered > 0) {
        pixels[o] = Math.round(sum[0] / covered)
        pixels[o + 1] = Math.round(sum[1] / covered)
        pixels[o + 2] = Math.round(sum[2] / covered)
        pixels[o + 3] = Math.round((255 * covered) / (SAMPLES * SAMPLES))
      }
    }
  }
  return pixels
}

/** The ICO file: header, one directory entry, a BITMAPINFOHEADER, BGRA rows bottom-up, mask. */
export function iconFile(): Uint8Array {
  const rgba = iconPixels()
  const headerSize = 6 + 16
  const infoSize = 40
  const pixelBytes = SIZE * SIZE * 4
  const maskBytes = SIZE * 4 // one bit per pixel, rows padded to 32 bits
  const imageSize = infoSize + pixelBytes + maskBytes
  const file = new Uint8Array(headerSize + imageSize)
  const view = new DataView(file.buffer)
  view.setUint16(0, 0, true) // reserved
  view.setUint16(2, 1, true) // type: icon
  view.setUint16(4, 1, true) // one image
  file[6] = SIZE
  file[7] = SIZE
  file[8] = 0 // no palette
  file[9] = 0
  view.setUint16(10, 1, true) // colour planes
  view.setUint16(12, 32, true) // bits per pixel
  view.setUint32(14, imageSize, true)
  view.setUint32(18, headerSize, true)
  const info = headerSize
  view.setUint32(info, infoSize, true)
  view.setInt32(info + 4, SIZE, true)
  view.setInt32(info + 8, SIZE * 2, true) // colour rows and mask rows together
  view.setUint16(info + 12, 1, true)
  view.setUint16(info + 14, 32, true)
  view.setUint32(info + 20, pixelBytes + maskBytes, true)
  let o = info + infoSize
  for (let row = SIZE - 1; row >= 0; row--) {
    for (let col = 0; col < SIZE; col++) {
      const i = (row * SIZE + col) * 4
      file[o++] = rgba[i + 2]
      file[o++] = rgba[i + 1]
      file[o++] = rgba[i]
      file[o++] = rgba[i + 3]
    }
  }
  for (let row = SIZE - 1; row >= 0; row--) {
    for (let col = 0; col < SIZE; col++) {
      if (rgba[(row * SIZE + col) * 4 + 3] === 0) file[o + (col >> 3)] |= 0x80 >> (col & 7)
    }
    o += 4
  }
  return file
}

export function iconDataUri(): string {
  return `data:image/x-icon;base64,${btoa(String.fromCharCode(...iconFile()))}`
}
