// Playback traces: a byte stream of fixed-width records (a kind letter, the time in ms since
// the trace began as u32, then the kind's fields as little-endian u8/u16/u32), cut into 20 s
// segments and sent one at a time to POST /api/profile/trace. A segment answered under 500 is
// done, 409 stops the trace, any other failure stays queued. When the page goes away the queue
// is stored under "brindel.trace.unsent" (base64, newest segments first to keep, at most
// 1,500,000 characters in all) and sent with keep-alive; stored segments are sent again when
// profiling next starts. The administration's trace reader decodes with readRecords.

type Width = 1 | 2 | 4
export type Fields = [name: string, width: Width][]

export const recordKinds: Record<string, Fields> = {
  H: [['seg', 4], ['keep', 2], ['keepKB', 4], ['local', 1], ['start', 4], ['engine', 1]],
  L: [['idx', 1], ['height', 2], ['peak', 4], ['avg', 4], ['live', 1]],
  A: [['idx', 1], ['kbps', 4], ['ch', 1]],
  F: [['track', 1], ['level', 1], ['sn', 4], ['from', 4], ['dur', 4], ['bytes', 4], ['wait', 4], ['ms', 4], ['flags', 1],
    ['aheadV', 2], ['aheadA', 2], ['queue', 4], ['connect', 2]],
  R: [['track', 1], ['level', 1], ['sn', 4], ['from', 4]],
  P: [['track', 1], ['level', 1], ['sn', 4], ['elapsed', 4], ['loaded', 4]],
  E: [['code', 1], ['fatal', 1], ['track', 1], ['level', 1], ['http', 2]],
  V: [['ev', 1], ['rs', 1], ['ns', 1], ['at', 4]],
  N: [['online', 1], ['kind', 1], ['downlink', 4], ['rtt', 2]],
  S: [['seq', 4], ['status', 2], ['ms', 4]],
  G: [['track', 1], ['stem', 4], ['piece', 4], ['status', 2], ['ttfb', 4], ['ms', 4], ['bytes', 4], ['blocked', 4], ['end', 1],
    ['flags', 1]],
  Q: [['level', 1], ['shown', 1]],
  W: [['dur', 4], ['cause', 1], ['track', 1], ['at', 4]],
  Z: [['dur', 4], ['at', 4], ['level', 1], ['near', 1], ['dropped', 2]],
  B: [['aheadV', 2], ['aheadA', 2], ['at', 4], ['dropped', 4], ['frames', 4], ['paused', 1], ['rs', 1], ['ns', 1]],
  D: [['drive', 1]],
  M: [['track', 1], ['kb', 4]],
}

// Index 0 of both lists is empty.
export const mediaEvents = ['', 'stalled', 'error', 'emptied', 'ended', 'pause', 'play', 'hidden', 'visible', 'waiting',
  'playing', 'suspend', 'abort', 'unload', 'hole', 'refill', 'retry', 'mend', 'timeup', 'failed', 'loading', 'held',
  'released']
export const connectionKinds = ['', 'slow-2g', '2g', '3g', '4g', 'wifi', 'cellular', 'ethernet', 'other']

// The HLS library's error details in its own order, then "unknown"; E records carry the
// index, 255 for a detail not in the list.
export const errorDetails = ['keySystemNoKeys', 'keySystemNoAccess', 'keySystemNoSession', 'keySystemNoConfiguredLicense',
  'keySystemLicenseRequestFailed', 'keySystemServerCertificateRequestFailed', 'keySystemServerCertificateUpdateFailed',
  'keySystemSessionUpdateFailed', 'keySystemStatusOutputRestricted', 'keySystemStatusInternalError',
  'keySystemDestroyMediaKeysError', 'keySystemDestroyCloseSessionError', 'keySystemDestroyRemoveSessionError',
  'manifestLoadError', 'manifestLoadTimeOut', 'manifestParsingError', 'manifestIncompatibleCodecsError', 'levelEmptyError',
  'playlistUnchangedError', 'levelLoadError', 'levelLoadTimeOut', 'levelParsingError', 'levelSwitchError',
  'audioTrackLoadError', 'audioTrackLoadTimeOut', 'subtitleTrackLoadError', 'subtitleTrackLoadTimeOut', 'fragLoadError',
  'fragLoadTimeOut', 'fragDecryptError', 'fragParsingError', 'fragGap', 'remuxAllocError', 'keyLoadError', 'keyLoadTimeOut',
  'bufferAddCodecError', 'bufferIncompatibleCodecsError', 'bufferAppendError', 'bufferAppendingError',
  'bufferAppendNoProgress', 'bufferStalledError', 'bufferFullError', 'bufferSeekOverHole', 'bufferNudgeOnStall',
  'assetListLoadError', 'assetListLoadTimeout', 'assetListParsingError', 'interstitialAssetItemError', 'internalException',
  'aborted', 'attachMediaError', 'mediaSourceRequiresReset', 'unknown']

export function errorCode(detail: string): number {
  const i = errorDetails.indexOf(detail)
  return i < 0 ? 255 : i
}

export const signature = 'BRTR'

// A value rounded and clamped into an unsigned field of `width` bytes; not a number is 0.
export function clampField(v: number, width: Width): number {
  const max = width === 1 ? 0xff : width === 2 ? 0xffff : 0xffffffff
  if (!Number.isFinite(v)) return v === Infinity ? max : 0
  const r = Math.round(v)
  return r <= 0 ? 0 : r > max ? max : r
}

export function recordSize(kind: string): number {
  return 5 + recordKinds[kind].reduce((n, [, w]) => n + w, 0)
}

// One record: the kind letter, the time, then the fields in order. A missing value is 0.
export function encodeRecord(kind: string, ms: number, values: number[]): Uint8Array {
  const fields = recordKinds[kind]
  if (!fields) throw new Error(`unknown trace record ${kind}`)
  const out = new Uint8Array(recordSize(kind))
  const view = new DataView(out.buffer)
  out[0] = kind.charCodeAt(0)
  view.setUint32(1, clampField(ms, 4), true)
  let o = 5
  fields.forEach(([, w], i) => {
    const v = clampField(values[i] ?? 0, w)
    if (w === 1) view.setUint8(o, v)
    else if (w === 2) view.setUint16(o, v, true)
    else view.setUint32(o, v, true)
    o += w
  })
  return out
}

export interface TraceRecord {
  kind: string
  at: number
  fields: Record<string, number>
}

// Reads a stream of records, skipping a leading "BRTR" and the version byte after it; stops at an unknown kind or a cut
// record.
export function readRecords(bytes: Uint8Array): TraceRecord[] {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  let o = 0
  // A trace file begins with the signature and its version byte (1).
  if (bytes.length >= 4 && String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]) === signature) o = bytes[4] === 1 ? 5 : 4
  const out: TraceRecord[] = []
  while (o < bytes.length) {
    const kind = String.fromCharCode(bytes[o])
    const fields = recordKinds[kind]
    if (!fields || o + recordSize(kind) > bytes.length) break
    const rec: TraceRecord = { kind, at: view.getUint32(o + 1, true), fields: {} }
    let p = o + 5
    for (const [name, w] of fields) {
      rec.fields[name] = w === 1 ? view.getUint8(p) : w === 2 ? view.getUint16(p, true) : view.getUint32(p, true)
      p += w
    }
    out.push(rec)
    o = p
  }
  return out
}

// The records of one playback, gathered until the next segment is cut.
export class TraceWriter {
  private parts: Uint8Array[] = []
  private size = 0
  readonly started: number
  constructor(private clock: () => number = () => performance.now(), readonly t0 = Date.now()) {
    this.started = clock()
  }
  add(kind: string, ...values: number[]) {
    const r = encodeRecord(kind, this.clock() - this.started, values)
    this.parts.push(r)
    this.size += r.length
  }
  get pending(): number {
    return this.size
  }
  // The records since the last cut, as one segment.
  cut(): Uint8Array {
    const out = new Uint8Array(this.size)
    let o = 0
    for (const p of this.parts) {
      out.set(p, o)
      o += p.length
    }
    this.parts = []
    this.size = 0
    return out
  }
}

export const unsentKey = 'brindel.trace.unsent'
export const unsentMax = 1_500_000

// A segment waiting to be sent: its query (id, seq, token, t0, title) and its bytes.
export interface Segment {
  q: string
  b: Uint8Array
}
interface Stored {
  q: string
  b: string
}

export function toBase64(b: Uint8Array): string {
  let s = ''
  for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000))
  return btoa(s)
}
export function fromBase64(s: string): Uint8Array {
  const bin = atob(s)
  const out = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
  return out
}

function readStored(storage: Storage): Stored[] {
  try {
    const v = JSON.parse(storage.getItem(unsentKey) || '[]')
    return Array.isArray(v) ? v.filter((x) => x && typeof x.q === 'string' && typeof x.b === 'string') : []
  } catch {
    return []
  }
}

// Keeps the newest segments whose stored form fits in `max` characters in all.
export function keepNewest(list: Stored[], max = unsentMax): Stored[] {
  const kept: Stored[] = []
  let total = 2
  for (let i = list.length - 1; i >= 0; i--) {
    const n = JSON.stringify(list[i]).length + 1
    if (total + n > max) break
    total += n
    kept.unshift(list[i])
  }
  return kept
}

export type Post = (url: string, body: Uint8Array, keepalive: boolean) => Promise<number>

export const postTrace: Post = async (url, body, keepalive) => {
  try {
    const res = await fetch(url, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'X-Brindel': '1', 'Content-Type': 'application/octet-stream' },
      body: body as BodyInit,
      keepalive,
    })
    return res.status
  } catch {
    return 0
  }
}

// The queue of segments of this page's traces, sent one at a time in order.
export class TraceQueue {
  private queue: Segment[] = []
  private busy = false
  stopped = false
  onSent?: (seq: number, status: number, ms: number) => void
  constructor(
    private post: Post = postTrace,
    private storage: Storage = localStorage,
    private clock: () => number = () => performance.now(),
  ) {}

  get length(): number {
    return this.queue.length
  }

  push(seg: Segment) {
    if (this.stopped) return
    this.queue.push(seg)
    void this.pump()
  }

  private async pump() {
    if (this.busy) return
    this.busy = true
    try {
      while (this.queue.length && !this.stopped) {
        const seg = this.queue[0]
        const begun = this.clock()
        const status = await this.post('/api/profile/trace?' + seg.q, seg.b, false)
        const seq = Number(new URLSearchParams(seg.q).get('seq') ?? 0)
        this.onSent?.(seq, status, this.clock() - begun)
        if (status === 409) {
          this.stopped = true
          this.queue = []
        } else if (status > 0 && status < 500) {
          this.queue.shift()
        } else {
          break // stays queued; the next push or the page's end tries again
        }
      }
    } finally {
      this.busy = false
    }
  }

  // The page goes away: what is unsent joins the stored queue (newest kept within the cap)
  // and every stored segment goes as a keep-alive request.
  storeAndFlush() {
    const list = keepNewest([...readStored(this.storage), ...this.queue.map((s) => ({ q: s.q, b: toBase64(s.b) }))])
    this.queue = []
    try {
      if (list.length) this.storage.setItem(unsentKey, JSON.stringify(list))
      else this.storage.removeItem(unsentKey)
    } catch {}
    for (const s of list) void this.post('/api/profile/trace?' + s.q, fromBase64(s.b), true)
  }

  // Profiling starts: the segments a former page stored are sent again.
  resendStored() {
    const list = readStored(this.storage)
    try {
      this.storage.removeItem(unsentKey)
    } catch {}
    for (const s of list) this.push({ q: s.q, b: fromBase64(s.b) })
  }
}

// The query of a segment.
export function segmentQuery(id: string, seq: number, token: string, t0: number, title?: string): string {
  const q = new URLSearchParams({ id, seq: String(seq), token, t0: String(Math.round(t0)) })
  if (seq === 0 && title) q.set('title', title)
  return q.toString()
}

let queue: TraceQueue | null = null
// The one queue of this page.
export function pageTraces(): TraceQueue {
  return (queue ??= new TraceQueue())
}
