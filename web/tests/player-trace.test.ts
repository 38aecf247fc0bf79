import { beforeEach, describe, expect, it } from 'vitest'
import {
  clampField, encodeRecord, errorCode, readRecords, recordKinds, TraceQueue, unsentKey, unsentMax, type Post,
} from '../src/player/trace'

// The field widths of every record kind, written out from the format's table.
const widths: Record<string, string> = {
  H: '4 2 4 1 4 1', L: '1 2 4 4 1', A: '1 4 1', F: '1 1 4 4 4 4 4 4 1 2 2 4 2', R: '1 1 4 4', P: '1 1 4 4 4',
  E: '1 1 1 1 2', V: '1 1 1 4', N: '1 1 4 2', S: '4 2 4', G: '1 4 4 2 4 4 4 4 1 1', Q: '1 1', W: '4 1 1 4',
  Z: '4 4 1 1 2', B: '2 2 4 4 4 1 1 1', D: '1', M: '1 4',
}
const max = { '1': 0xff, '2': 0xffff, '4': 0xffffffff } as Record<string, number>

describe('trace records', () => {
  it('writes the kind, the time and each field little-endian in its width', () => {
    const r = encodeRecord('A', 1234.6, [3, 128.4, 6])
    expect([...r]).toEqual([0x41, 0xd3, 0x04, 0, 0, 3, 128, 0, 0, 0, 6])
    const e = encodeRecord('E', 0, [errorCode('fragLoadTimeOut'), 1, 0, 2, 404])
    expect([...e.slice(5)]).toEqual([errorCode('fragLoadTimeOut'), 1, 0, 2, 0x94, 0x01])
    expect(errorCode('no such detail')).toBe(255)
  })

  it('gives every kind its fields in their widths, clamped into range', () => {
    expect(Object.keys(recordKinds).sort()).toEqual(Object.keys(widths).sort())
    for (const [kind, w] of Object.entries(widths)) {
      const ws = w.split(' ')
      // over the top of each field, then below zero
      const high = readRecords(encodeRecord(kind, 2 ** 33, ws.map((x) => max[x] + 10)))
      expect(high).toHaveLength(1)
      expect(high[0].at, kind).toBe(0xffffffff)
      expect(Object.values(high[0].fields), kind).toEqual(ws.map((x) => max[x]))
      expect(encodeRecord(kind, 0, []).length, kind).toBe(5 + ws.reduce((n, x) => n + Number(x), 0))
      const low = readRecords(encodeRecord(kind, -5, ws.map(() => -3)))
      expect(low[0].at).toBe(0)
      expect(Object.values(low[0].fields)).toEqual(ws.map(() => 0))
    }
  })

  it.each([
    [2.5, 1, 3], [2.4, 1, 2], [-0.4, 2, 0], [NaN, 4, 0], [Infinity, 2, 0xffff], [256, 1, 255], [65536, 2, 65535],
  ] as const)('clamps %d into %d bytes as %d', (v, w, want) => {
    expect(clampField(v, w)).toBe(want)
  })

  it('reads a stored stream past its "BRTR" signature and stops at a cut record', () => {
    const a = encodeRecord('Q', 10, [2, 1])
    const b = encodeRecord('D', 20, [1])
    const stored = new Uint8Array([...new TextEncoder().encode('BRTR'), ...a, ...b, ...encodeRecord('M', 30, [1, 9]).slice(0, 4)])
    const recs = readRecords(stored)
    expect(recs.map((r) => [r.kind, r.at])).toEqual([['Q', 10], ['D', 20]])
    expect(recs[0].fields).toEqual({ level: 2, shown: 1 })
  })
})

// A storage of the page, kept in memory.
function memoryStorage(): Storage {
  const m = new Map<string, string>()
  return {
    get length() { return m.size },
    clear: () => m.clear(),
    getItem: (k) => m.get(k) ?? null,
    key: (i) => [...m.keys()][i] ?? null,
    removeItem: (k) => void m.delete(k),
    setItem: (k, v) => void m.set(k, String(v)),
  }
}

describe('trace segments', () => {
  let sent: { url: string; keepalive: boolean; size: number }[]
  let answers: number[]
  let storage: Storage
  const post: Post = async (url, body, keepalive) => {
    sent.push({ url, keepalive, size: body.length })
    return answers.shift() ?? 200
  }
  const flushed = () => new Promise((r) => setTimeout(r, 0))
  beforeEach(() => {
    sent = []
    answers = []
    storage = memoryStorage()
  })
  const seg = (seq: number, size = 10) => ({ q: `id=x&seq=${seq}&token=tk&t0=1`, b: new Uint8Array(size) })

  it('sends one segment at a time in order; a failure stays queued and goes first next time', async () => {
    const q = new TraceQueue(post, storage)
    answers = [503]
    q.push(seg(0))
    q.push(seg(1))
    await flushed()
    expect(sent.map((s) => s.url)).toEqual(['/api/profile/trace?id=x&seq=0&token=tk&t0=1'])
    expect(q.length).toBe(2)
    q.push(seg(2))
    await flushed()
    expect(sent.slice(1).map((s) => new URLSearchParams(s.url.split('?')[1]).get('seq'))).toEqual(['0', '1', '2'])
    expect(q.length).toBe(0)
  })

  it('stops the trace on 409', async () => {
    const q = new TraceQueue(post, storage)
    answers = [409]
    q.push(seg(0))
    q.push(seg(1))
    await flushed()
    q.push(seg(2))
    await flushed()
    expect(sent).toHaveLength(1)
    expect(q.stopped).toBe(true)
  })

  it('stores what the closing page could not send, within the cap however often pages close, and sends it again', async () => {
    for (let page = 0; page < 4; page++) {
      const q = new TraceQueue(async (u, b, k) => {
        sent.push({ url: u, keepalive: k, size: b.length })
        return 0 // unreachable
      }, storage)
      q.push(seg(0, 200_000))
      q.push(seg(1, 200_000))
      await flushed()
      q.storeAndFlush()
      expect(storage.getItem(unsentKey)!.length).toBeLessThanOrEqual(unsentMax)
    }
    const stored = JSON.parse(storage.getItem(unsentKey)!)
    // 266,668 base64 characters each: five fit, the newest
    expect(stored).toHaveLength(5)
    expect(stored.map((s: { q: string }) => s.q.match(/seq=(\d)/)![1])).toEqual(['1', '0', '1', '0', '1'])
    expect(sent.filter((s) => s.keepalive).length).toBeGreaterThan(0)
    sent = []
    const next = new TraceQueue(post, storage)
    next.resendStored()
    await flushed()
    expect(sent.map((s) => [s.size, s.keepalive])).toEqual(new Array(5).fill([200_000, false]))
    expect(storage.getItem(unsentKey)).toBeNull()
  }, 30000)
})
