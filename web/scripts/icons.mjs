// Draws the icons and the mark once (they are committed): a red rounded square holding
// a light play triangle, written as PNG files without any image library.
import { writeFileSync } from 'node:fs'
import { deflateSync } from 'node:zlib'

function crc32(buf) {
  let c, crc = 0xffffffff
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    crc = (crc >>> 8) ^ c
  }
  return (crc ^ 0xffffffff) >>> 0
}
function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length)
  const td = Buffer.concat([Buffer.from(type), data])
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td))
  return Buffer.concat([len, td, crc])
}
function png(w, h, px) {
  const raw = Buffer.alloc((w * 4 + 1) * h)
  for (let y = 0; y < h; y++) {
    raw[y * (w * 4 + 1)] = 0
    for (let x = 0; x < w; x++) {
      const [r, g, b, a] = px(x + 0.5, y + 0.5)
      const o = y * (w * 4 + 1) + 1 + x * 4
      raw[o] = r; raw[o + 1] = g; raw[o + 2] = b; raw[o + 3] = a
    }
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4)
  ihdr[8] = 8; ihdr[9] = 6; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0))])
}
// Inside a triangle pointing right, centred in a unit box.
function inPlay(u, v) {
  const x0 = 0.36, x1 = 0.70, h = 0.21
  if (u < x0 || u > x1) return false
  const half = h * (1 - (u - x0) / (x1 - x0))
  return Math.abs(v - 0.5) <= half
}
function icon(size, { pad = 0.06, round = 0.22, bg = true } = {}) {
  return png(size, size, (x, y) => {
    const u = x / size, v = y / size
    const inset = pad, r = round
    const dx = Math.max(inset + r - u, 0, u - (1 - inset - r))
    const dy = Math.max(inset + r - v, 0, v - (1 - inset - r))
    const inside = !bg || (dx * dx + dy * dy <= r * r && u >= inset && u <= 1 - inset && v >= inset && v <= 1 - inset)
    if (!inside) return [0, 0, 0, 0]
    if (inPlay(u, v)) return [214, 40, 57, 255]
    return bg ? [22, 22, 30, 255] : [0, 0, 0, 0]
  })
}
const out = process.argv[2] || 'public'
writeFileSync(`${out}/favicon-32.png`, icon(32))
writeFileSync(`${out}/apple-touch-icon.png`, icon(180, { pad: 0, round: 0 }))
writeFileSync(`${out}/icon-192.png`, icon(192))
writeFileSync(`${out}/icon-512.png`, icon(512))
writeFileSync(`${out}/icon-maskable-512.png`, icon(512, { pad: 0, round: 0 }))
// The mark, 786 × 557: the play triangle alone, used by the launch screen.
writeFileSync(`${out}/logo.png`, png(786, 557, (x, y) => {
  const u = (x - (786 - 557) / 2) / 557, v = y / 557
  return inPlay(u, v) ? [200, 30, 45, 255] : [0, 0, 0, 0]
}))
// The picture of invitation cards (1200 × 630, JPEG) is made from the mark with ffmpeg:
//   ffmpeg -f lavfi -i color=c=0x0a0a0d:s=1200x630 -i public/logo.png \
//     -filter_complex "[1]scale=393:-1[m];[0][m]overlay=(W-w)/2:(H-h)/2" -frames:v 1 public/invite-card.jpg
