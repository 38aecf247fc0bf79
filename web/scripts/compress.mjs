// Writes .br and .gz siblings beside the built scripts, style sheets, WebAssembly,
// index.html and launch.js, so that the server never compresses them at request time.
import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { brotliCompressSync, constants, gzipSync } from 'node:zlib'

const root = process.argv[2]
const wanted = /\.(js|css|wasm|html)$/

function walk(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name)
    if (statSync(p).isDirectory()) { walk(p); continue }
    if (!wanted.test(name)) continue
    const data = readFileSync(p)
    writeFileSync(p + '.br', brotliCompressSync(data, {
      params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: data.length },
    }))
    writeFileSync(p + '.gz', gzipSync(data, { level: 9 }))
  }
}
walk(root)
