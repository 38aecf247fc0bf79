// Picture placeholders: a ThumbHash is a few bytes holding a picture's average colour, its
// rough aspect ratio and the lowest frequencies of a cosine transform of its lightness (L),
// two colour differences (P: yellow–blue, Q: red–green) and, for pictures with
// transparency, its alpha. Decoding gives a tiny RGBA picture (at most 32 pixels a side)
// that the page shows blurred until the real picture arrives.
//
// Layout: bytes 0–2 hold L's DC (6 bits), P's DC (6), Q's DC (6), L's scale (5) and the
// alpha flag (1); bytes 3–4 hold L's count along the shorter side (3 bits), P's scale (6),
// Q's scale (6) and the landscape flag (1); with alpha, byte 5 holds A's DC and scale
// (4 bits each). The AC coefficients follow as 4-bit values, low nibble first: L's, then
// P's and Q's (3 × 3 triangles), then A's (5 × 5).

export interface Pixels {
  w: number
  h: number
  rgba: Uint8ClampedArray
}

interface Header {
  lDC: number
  pDC: number
  qDC: number
  lScale: number
  pScale: number
  qScale: number
  alpha: boolean
  aDC: number
  aScale: number
  landscape: boolean
  lx: number
  ly: number
  acStart: number
}

function header(h: Uint8Array): Header {
  if (h.length < 5) throw new Error('thumbhash: too short')
  const h24 = h[0] | (h[1] << 8) | (h[2] << 16)
  const h16 = h[3] | (h[4] << 8)
  const alpha = (h24 >> 23) !== 0
  const landscape = (h16 >> 15) !== 0
  if (alpha && h.length < 6) throw new Error('thumbhash: too short')
  const count = h16 & 7
  const long = alpha ? 5 : 7
  return {
    lDC: (h24 & 63) / 63,
    pDC: ((h24 >> 6) & 63) / 31.5 - 1,
    qDC: ((h24 >> 12) & 63) / 31.5 - 1,
    lScale: ((h24 >> 18) & 31) / 31,
    pScale: ((h16 >> 3) & 63) / 63,
    qScale: ((h16 >> 9) & 63) / 63,
    alpha,
    aDC: alpha ? (h[5] & 15) / 15 : 1,
    aScale: alpha ? (h[5] >> 4) / 15 : 0,
    landscape,
    lx: Math.max(3, landscape ? long : count),
    ly: Math.max(3, landscape ? count : long),
    acStart: alpha ? 6 : 5,
  }
}

// Width over height as the hash records it (the counts of L's coefficients per side).
export function aspectRatio(hash: Uint8Array): number {
  const { landscape, alpha } = header(hash)
  const count = hash[3] & 7
  const long = alpha ? 5 : 7
  const lx = landscape ? long : count
  const ly = landscape ? count : long
  return ly > 0 ? lx / ly : 1
}

export function averageRGBA(hash: Uint8Array): [number, number, number, number] {
  const hd = header(hash)
  return rgbOf(hd.lDC, hd.pDC, hd.qDC, hd.aDC)
}

function rgbOf(l: number, p: number, q: number, a: number): [number, number, number, number] {
  const b = l - (2 / 3) * p
  const r = (3 * l - b + q) / 2
  const g = r - q
  const c = (x: number) => Math.max(0, Math.min(1, x))
  return [c(r), c(g), c(b), c(a)]
}

export function decode(hash: Uint8Array): Pixels {
  const hd = header(hash)
  let nibble = 0
  const readAC = (nx: number, ny: number, scale: number): number[] => {
    const ac: number[] = []
    for (let cy = 0; cy < ny; cy++) {
      for (let cx = cy ? 0 : 1; cx * ny < nx * (ny - cy); cx++) {
        const byte = hash[hd.acStart + (nibble >> 1)]
        if (byte === undefined) throw new Error('thumbhash: too short')
        ac.push((((byte >> ((nibble & 1) << 2)) & 15) / 7.5 - 1) * scale)
        nibble++
      }
    }
    return ac
  }
  const lAC = readAC(hd.lx, hd.ly, hd.lScale)
  const pAC = readAC(3, 3, hd.pScale * 1.25)
  const qAC = readAC(3, 3, hd.qScale * 1.25)
  const aAC = hd.alpha ? readAC(5, 5, hd.aScale) : []

  const ratio = aspectRatio(hash)
  const w = Math.max(1, Math.round(ratio > 1 ? 32 : 32 * ratio))
  const h = Math.max(1, Math.round(ratio > 1 ? 32 / ratio : 32))
  const rgba = new Uint8ClampedArray(w * h * 4)
  const nx = Math.max(hd.lx, hd.alpha ? 5 : 3)
  const ny = Math.max(hd.ly, hd.alpha ? 5 : 3)
  const fx = new Float64Array(nx)
  const fy = new Float64Array(ny)
  for (let y = 0, i = 0; y < h; y++) {
    for (let cy = 0; cy < ny; cy++) fy[cy] = Math.cos((Math.PI / h) * (y + 0.5) * cy)
    for (let x = 0; x < w; x++, i += 4) {
      for (let cx = 0; cx < nx; cx++) fx[cx] = Math.cos((Math.PI / w) * (x + 0.5) * cx)
      let l = hd.lDC
      let p = hd.pDC
      let q = hd.qDC
      let a = hd.aDC
      for (let cy = 0, j = 0; cy < hd.ly; cy++) {
        const fy2 = fy[cy] * 2
        for (let cx = cy ? 0 : 1; cx * hd.ly < hd.lx * (hd.ly - cy); cx++, j++) l += lAC[j] * fx[cx] * fy2
      }
      for (let cy = 0, j = 0; cy < 3; cy++) {
        for (let cx = cy ? 0 : 1; cx < 3 - cy; cx++, j++) {
          const f = fx[cx] * fy[cy] * 2
          p += pAC[j] * f
          q += qAC[j] * f
        }
      }
      if (hd.alpha) {
        for (let cy = 0, j = 0; cy < 5; cy++) {
          for (let cx = cy ? 0 : 1; cx < 5 - cy; cx++, j++) a += aAC[j] * fx[cx] * fy[cy] * 2
        }
      }
      const [r, g, b, al] = rgbOf(l, p, q, a)
      rgba[i] = Math.round(255 * r)
      rgba[i + 1] = Math.round(255 * g)
      rgba[i + 2] = Math.round(255 * b)
      rgba[i + 3] = Math.round(255 * al)
    }
  }
  return { w, h, rgba }
}

export function fromBase64(text: string): Uint8Array {
  const s = atob(text.replace(/-/g, '+').replace(/_/g, '/').replace(/\s+/g, ''))
  const out = new Uint8Array(s.length)
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i)
  return out
}

// --- A small PNG writer: the placeholder becomes a data: address, which the page's policy
// allows for pictures. The pixels go uncompressed (stored deflate blocks); they are tiny.

const crcTable = (() => {
  const t = new Uint32Array(256)
  for (let n = 0; n < 256; n++) {
    let c = n
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    t[n] = c >>> 0
  }
  return t
})()

function crc32(bytes: Uint8Array, from: number, to: number): number {
  let c = 0xffffffff
  for (let i = from; i < to; i++) c = crcTable[(c ^ bytes[i]) & 255] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

export function png({ w, h, rgba }: Pixels): Uint8Array {
  const rowLen = w * 4 + 1
  const raw = new Uint8Array(rowLen * h)
  for (let y = 0; y < h; y++) {
    raw[y * rowLen] = 0 // no filter
    raw.set(rgba.subarray(y * w * 4, (y + 1) * w * 4), y * rowLen + 1)
  }
  const blocks = Math.max(1, Math.ceil(raw.length / 65535))
  const zlen = 2 + raw.length + blocks * 5 + 4
  const total = 8 + (12 + 13) + (12 + zlen) + 12
  const out = new Uint8Array(total)
  const view = new DataView(out.buffer)
  out.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a], 0)
  let at = 8
  const chunk = (type: string, len: number, fill: (at: number) => void) => {
    view.setUint32(at, len)
    for (let i = 0; i < 4; i++) out[at + 4 + i] = type.charCodeAt(i)
    fill(at + 8)
    view.setUint32(at + 8 + len, crc32(out, at + 4, at + 8 + len))
    at += 12 + len
  }
  chunk('IHDR', 13, (p) => {
    view.setUint32(p, w)
    view.setUint32(p + 4, h)
    out.set([8, 6, 0, 0, 0], p + 8) // 8 bits, RGBA, deflate, no filter set, no interlace
  })
  chunk('IDAT', zlen, (p) => {
    out[p] = 0x78
    out[p + 1] = 0x01
    let q = p + 2
    for (let b = 0; b < blocks; b++) {
      const from = b * 65535
      const len = Math.min(65535, raw.length - from)
      out[q] = b === blocks - 1 ? 1 : 0
      out[q + 1] = len & 255
      out[q + 2] = len >> 8
      out[q + 3] = ~len & 255
      out[q + 4] = (~len >> 8) & 255
      out.set(raw.subarray(from, from + len), q + 5)
      q += 5 + len
    }
    let s1 = 1
    let s2 = 0
    for (let i = 0; i < raw.length; i++) {
      s1 = (s1 + raw[i]) % 65521
      s2 = (s2 + s1) % 65521
    }
    view.setUint32(q, ((s2 << 16) | s1) >>> 0)
  })
  chunk('IEND', 0, () => {})
  return out
}

function toBase64(bytes: Uint8Array): string {
  let s = ''
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(s)
}

// Decoded placeholders by hash text, the most recently used last.
const decoded = new Map<string, string>()
const decodedMax = 300

// The placeholder of a base64 ThumbHash as a PNG data: address, or '' for a broken hash.
export function placeholderURL(hash: string): string {
  const hit = decoded.get(hash)
  if (hit !== undefined) {
    decoded.delete(hash)
    decoded.set(hash, hit)
    return hit
  }
  let url = ''
  try {
    url = 'data:image/png;base64,' + toBase64(png(decode(fromBase64(hash))))
  } catch {
    url = ''
  }
  decoded.set(hash, url)
  while (decoded.size > decodedMax) decoded.delete(decoded.keys().next().value as string)
  return url
}
