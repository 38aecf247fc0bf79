import { describe, expect, it } from 'vitest'
import { aspectRatio, averageRGBA, decode, fromBase64, placeholderURL, png, type Pixels } from '../src/lib/thumbhash'
import { disc, encode, ramp, solid, toBase64 } from './thumbhash-encoder'

const near = (got: number, want: number, tol: number) => Math.abs(got - want) <= tol

function mean(p: Pixels): number[] {
  const s = [0, 0, 0, 0]
  for (let i = 0; i < p.rgba.length; i += 4) for (let k = 0; k < 4; k++) s[k] += p.rgba[i + k]
  return s.map((v) => v / (p.w * p.h))
}

function column(p: Pixels, x: number): number[] {
  const s = [0, 0, 0]
  for (let y = 0; y < p.h; y++) for (let k = 0; k < 3; k++) s[k] += p.rgba[(y * p.w + x) * 4 + k]
  return s.map((v) => v / p.h)
}

describe('thumbhash', () => {
  it('gives back the average colour of solid pictures', () => {
    const colours = [
      [200, 30, 40, 255],
      [128, 128, 128, 255],
      [10, 20, 90, 255],
      [250, 240, 10, 255],
      [0, 0, 0, 255],
      [255, 255, 255, 255],
    ]
    for (const c of colours) {
      const hash = encode(40, 30, solid(40, 30, c))
      expect(hash.length, String(c)).toBeLessThanOrEqual(25)
      const avg = averageRGBA(hash).map((v) => v * 255)
      const px = mean(decode(hash))
      for (let k = 0; k < 3; k++) {
        expect(near(avg[k], c[k], 10), `${c}: average ${avg}`).toBe(true)
        expect(near(px[k], c[k], 10), `${c}: pixels ${px}`).toBe(true)
      }
      expect(px[3]).toBe(255)
    }
  })

  it('keeps the aspect ratio and the orientation', () => {
    const sizes: [number, number][] = [[100, 50], [50, 100], [100, 100], [100, 75], [75, 100], [100, 40], [60, 100]]
    for (const [w, h] of sizes) {
      const hash = encode(w, h, solid(w, h, [90, 120, 150, 255]))
      const ratio = aspectRatio(hash)
      expect(Math.abs(Math.log(ratio / (w / h))), `${w}×${h} → ${ratio}`).toBeLessThan(0.2)
      const p = decode(hash)
      expect(Math.max(p.w, p.h)).toBe(32)
      expect(p.w > p.h, `${w}×${h}`).toBe(w > h)
      expect(p.w === p.h, `${w}×${h}`).toBe(w === h)
      expect(p.rgba.length).toBe(p.w * p.h * 4)
    }
  })

  it('keeps coarse structure: a ramp runs the same way', () => {
    const grey = decode(encode(64, 48, ramp(64, 48, [20, 20, 20], [235, 235, 235])))
    const left = column(grey, 0)
    const right = column(grey, grey.w - 1)
    expect(right[0] - left[0]).toBeGreaterThan(120)
    const rb = decode(encode(64, 48, ramp(64, 48, [230, 20, 20], [20, 20, 230])))
    const [lr, , lb] = column(rb, 1)
    const [rr, , rbv] = column(rb, rb.w - 2)
    expect(lr).toBeGreaterThan(lb + 80)
    expect(rbv).toBeGreaterThan(rr + 80)
  })

  it('carries transparency: a disc on nothing', () => {
    const hash = encode(60, 60, disc(60, [240, 200, 30]))
    expect(hash[2] >> 7).toBe(1)
    const p = decode(hash)
    const at = (x: number, y: number) => p.rgba[(y * p.w + x) * 4 + 3]
    expect(at(0, 0)).toBeLessThan(60)
    expect(at(p.w - 1, p.h - 1)).toBeLessThan(60)
    const c = Math.floor(p.w / 2)
    expect(at(c, c)).toBeGreaterThan(180)
    // The colour of the visible part is kept, not darkened by the transparent corners.
    const i = (c * p.w + c) * 4
    expect(near(p.rgba[i], 240, 30) && near(p.rgba[i + 1], 200, 30) && near(p.rgba[i + 2], 30, 40)).toBe(true)
  })

  it('refuses hashes cut short', () => {
    const hash = encode(40, 30, ramp(40, 30, [0, 0, 0], [255, 128, 0]))
    expect(() => decode(hash.subarray(0, 4))).toThrow()
    expect(() => decode(hash.subarray(0, hash.length - 3))).toThrow()
    expect(placeholderURL('AAA')).toBe('')
    expect(placeholderURL('')).toBe('')
  })

  it('reads standard and URL-safe base64', () => {
    const hash = encode(30, 30, disc(30, [10, 200, 250]))
    const std = toBase64(hash)
    const safe = std.replace(/\+/g, '-').replace(/\//g, '_')
    expect([...fromBase64(std)]).toEqual([...hash])
    expect([...fromBase64(safe)]).toEqual([...hash])
  })
})

// Reads a PNG back: checks every chunk's CRC and inflates the pixels.
async function readPNG(bytes: Uint8Array): Promise<Pixels> {
  expect([...bytes.subarray(0, 8)]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  const crc = (from: number, to: number) => {
    let c = ~0
    for (let i = from; i < to; i++) {
      c ^= bytes[i]
      for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1))
    }
    return ~c >>> 0
  }
  let at = 8
  let w = 0
  let h = 0
  const idat: Uint8Array<ArrayBuffer>[] = []
  const types: string[] = []
  while (at < bytes.length) {
    const len = view.getUint32(at)
    const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8))
    types.push(type)
    expect(view.getUint32(at + 8 + len), `${type} CRC`).toBe(crc(at + 4, at + 8 + len))
    if (type === 'IHDR') {
      w = view.getUint32(at + 8)
      h = view.getUint32(at + 12)
      expect([...bytes.subarray(at + 16, at + 21)]).toEqual([8, 6, 0, 0, 0])
    }
    if (type === 'IDAT') idat.push(bytes.slice(at + 8, at + 8 + len))
    at += 12 + len
  }
  expect(types).toEqual(['IHDR', 'IDAT', 'IEND'])
  const inflated = new Uint8Array(await new Response(new Blob(idat).stream().pipeThrough(new DecompressionStream('deflate'))).arrayBuffer())
  expect(inflated.length).toBe(h * (w * 4 + 1))
  const rgba = new Uint8ClampedArray(w * h * 4)
  for (let y = 0; y < h; y++) {
    expect(inflated[y * (w * 4 + 1)]).toBe(0)
    rgba.set(inflated.subarray(y * (w * 4 + 1) + 1, (y + 1) * (w * 4 + 1)), y * w * 4)
  }
  return { w, h, rgba }
}

describe('placeholder pictures', () => {
  it('writes a PNG that reads back to the same pixels', async () => {
    for (const [w, h] of [[32, 18], [23, 32], [1, 1]]) {
      const rgba = new Uint8ClampedArray(w * h * 4)
      for (let i = 0; i < rgba.length; i++) rgba[i] = (i * 37) & 255
      const back = await readPNG(png({ w, h, rgba }))
      expect([back.w, back.h]).toEqual([w, h])
      expect([...back.rgba]).toEqual([...rgba])
    }
  })

  it('spreads pixels over several stored blocks when they pass 64 KiB', async () => {
    const w = 200
    const h = 100 // 80 100 bytes of rows
    const rgba = new Uint8ClampedArray(w * h * 4).map((_, i) => i % 251)
    const back = await readPNG(png({ w, h, rgba }))
    expect([...back.rgba]).toEqual([...rgba])
  })

  it('turns a hash into a data address, decoded once', async () => {
    const hash = toBase64(encode(50, 25, ramp(50, 25, [200, 30, 40], [30, 40, 200])))
    const url = placeholderURL(hash)
    expect(url.startsWith('data:image/png;base64,')).toBe(true)
    expect(placeholderURL(hash)).toBe(url)
    const back = await readPNG(fromBase64(url.slice(url.indexOf(',') + 1)))
    expect([...back.rgba]).toEqual([...decode(fromBase64(hash)).rgba])
  })
})
