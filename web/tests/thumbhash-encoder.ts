// A ThumbHash encoder for the tests only (the server makes the real hashes): averages the
// colour, converts to lightness and two colour differences over that average, and keeps
// the lowest cosine-transform coefficients of each channel as 4-bit values.

export function encode(w: number, h: number, rgba: Uint8Array | Uint8ClampedArray): Uint8Array {
  if (w > 100 || h > 100) throw new Error('encode: at most 100 × 100')
  let ar = 0
  let ag = 0
  let ab = 0
  let aa = 0
  for (let i = 0; i < w * h * 4; i += 4) {
    const a = rgba[i + 3] / 255
    ar += (a / 255) * rgba[i]
    ag += (a / 255) * rgba[i + 1]
    ab += (a / 255) * rgba[i + 2]
    aa += a
  }
  if (aa > 0) {
    ar /= aa
    ag /= aa
    ab /= aa
  }
  const alpha = aa < w * h
  const limit = alpha ? 5 : 7
  const lx = Math.max(1, Math.round((limit * w) / Math.max(w, h)))
  const ly = Math.max(1, Math.round((limit * h) / Math.max(w, h)))
  const n = w * h
  const L = new Float64Array(n)
  const P = new Float64Array(n)
  const Q = new Float64Array(n)
  const A = new Float64Array(n)
  for (let i = 0, j = 0; i < n; i++, j += 4) {
    const a = rgba[j + 3] / 255
    // Transparent parts take the average colour, so it does not bleed into the rest.
    const r = ar * (1 - a) + (a / 255) * rgba[j]
    const g = ag * (1 - a) + (a / 255) * rgba[j + 1]
    const b = ab * (1 - a) + (a / 255) * rgba[j + 2]
    L[i] = (r + g + b) / 3
    P[i] = (r + g) / 2 - b
    Q[i] = r - g
    A[i] = a
  }
  const channel = (ch: Float64Array, nx: number, ny: number) => {
    let dc = 0
    let scale = 0
    const ac: number[] = []
    for (let cy = 0; cy < ny; cy++) {
      for (let cx = 0; cx * ny < nx * (ny - cy); cx++) {
        let f = 0
        for (let y = 0; y < h; y++) {
          const fy = Math.cos((Math.PI / h) * cy * (y + 0.5))
          for (let x = 0; x < w; x++) f += ch[x + y * w] * Math.cos((Math.PI / w) * cx * (x + 0.5)) * fy
        }
        f /= n
        if (cx || cy) {
          ac.push(f)
          scale = Math.max(scale, Math.abs(f))
        } else {
          dc = f
        }
      }
    }
    if (scale > 0) for (let i = 0; i < ac.length; i++) ac[i] = 0.5 + (0.5 / scale) * ac[i]
    return { dc, ac, scale }
  }
  const l = channel(L, Math.max(3, lx), Math.max(3, ly))
  const p = channel(P, 3, 3)
  const q = channel(Q, 3, 3)
  const a = alpha ? channel(A, 5, 5) : null
  const landscape = w > h
  const h24 =
    Math.round(63 * l.dc) |
    (Math.round(31.5 + 31.5 * p.dc) << 6) |
    (Math.round(31.5 + 31.5 * q.dc) << 12) |
    (Math.round(31 * l.scale) << 18) |
    ((alpha ? 1 : 0) << 23)
  const h16 =
    (landscape ? ly : lx) | (Math.round(63 * p.scale) << 3) | (Math.round(63 * q.scale) << 9) | ((landscape ? 1 : 0) << 15)
  const out = [h24 & 255, (h24 >> 8) & 255, (h24 >> 16) & 255, h16 & 255, (h16 >> 8) & 255]
  if (a) out.push(Math.round(15 * a.dc) | (Math.round(15 * a.scale) << 4))
  const start = out.length
  let nibble = 0
  for (const c of a ? [l, p, q, a] : [l, p, q]) {
    for (const f of c.ac) {
      const at = start + (nibble >> 1)
      if (out.length <= at) out.push(0)
      out[at] |= Math.round(15 * f) << ((nibble & 1) << 2)
      nibble++
    }
  }
  return new Uint8Array(out)
}

export function toBase64(bytes: Uint8Array): string {
  return btoa(String.fromCharCode(...bytes))
}

// Test pictures: a solid colour, a left-to-right ramp, a disc on transparency.
export function solid(w: number, h: number, [r, g, b, a]: number[]): Uint8Array {
  const px = new Uint8Array(w * h * 4)
  for (let i = 0; i < px.length; i += 4) px.set([r, g, b, a], i)
  return px
}

export function ramp(w: number, h: number, from: number[], to: number[]): Uint8Array {
  const px = new Uint8Array(w * h * 4)
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const t = w > 1 ? x / (w - 1) : 0
      const i = (y * w + x) * 4
      for (let k = 0; k < 3; k++) px[i + k] = Math.round(from[k] + (to[k] - from[k]) * t)
      px[i + 3] = 255
    }
  return px
}

export function disc(size: number, colour: number[]): Uint8Array {
  const px = new Uint8Array(size * size * 4)
  const c = (size - 1) / 2
  for (let y = 0; y < size; y++)
    for (let x = 0; x < size; x++)
      if ((x - c) ** 2 + (y - c) ** 2 <= (size / 3) ** 2) px.set([...colour.slice(0, 3), 255], (y * size + x) * 4)
  return px
}
