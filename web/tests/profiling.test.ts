import { describe, expect, it } from 'vitest'
import { adminNavigation } from '../src/lib/admin'
import { routeBars, scoreBars, sortRoutes, timelineOfFile, type ProfRoute } from '../src/lib/profiling'
import { encodeRecord } from '../src/player/trace'

const r = (route: string, p50: number, p95: number, n = 1): ProfRoute => ({
  route, n, total_ms: p50 * n, p50, p95, max: p95, kb: 0, queries: 0, db_ms: 0,
})

describe('profiling page', () => {
  it('sorts by any figure, largest first, equal ones by name', () => {
    const rows = [r('GET /b', 5, 9, 3), r('GET /a', 5, 20, 1), r('GET /c', 1, 2, 9)]
    expect(sortRoutes(rows, 'p95').map((x) => x.route)).toEqual(['GET /a', 'GET /b', 'GET /c'])
    expect(sortRoutes(rows, 'p50').map((x) => x.route)).toEqual(['GET /a', 'GET /b', 'GET /c'])
    expect(sortRoutes(rows, 'n').map((x) => x.route)).toEqual(['GET /c', 'GET /b', 'GET /a'])
  })
  it('scales the bars to the slowest p95 shown', () => {
    expect(routeBars([r('a', 10, 40), r('b', 0.001, 400), r('c', 0, 0)])).toEqual([
      { p50: 2.5, p95: 10 }, { p50: 1, p95: 100 }, { p50: 0, p95: 0 },
    ])
    expect(routeBars([])).toEqual([])
  })
  it('lists the page under Activity only while profiling is on', () => {
    const entries = (on: boolean) => adminNavigation({ profiling: on }).find((g) => g.group === 'Activity')!.entries.map((e) => e.to)
    expect(entries(true)).toContain('/admin/profiling')
    expect(entries(false)).not.toContain('/admin/profiling')
  })
})


describe('trace time line', () => {
  it('reads a trace file past its header and places each record', () => {
    const recs = [
      encodeRecord('L', 0, [1, 720, 3000, 2500, 0]),
      // track, level, sn, from, dur, bytes, wait, ms, flags, aheadV, aheadA, queue, connect
      encodeRecord('F', 1500, [0, 1, 0, 0, 2000, 500000, 100, 1100, 1, 25, 20, 0, 0]),
      encodeRecord('F', 1600, [1, 0, 0, 0, 2000, 30000, 10, 60, 0, 30, 20, 0, 0]),
      encodeRecord('W', 4000, [800, 2, 1, 3000]),
      encodeRecord('E', 5000, [0, 1, 0, 1, 404]),
      encodeRecord('G', 900, [0, 5, 0, 200, 10, 300, 500000, 0, 1, 0]),
    ]
    const file = new Uint8Array([...new TextEncoder().encode('BRTR'), 1, ...recs.flatMap((r) => [...r])])
    const tl = timelineOfFile(file)
    expect(tl.frags.map((f) => [f.at, f.track, f.level, f.kbps])).toEqual([[1500, 0, 1, 4000], [1600, 1, 0, 4800]])
    expect(tl.rungs).toEqual([1])
    expect(tl.ladder).toEqual({ 1: 720 })
    expect(tl.ahead).toEqual([{ at: 1500, s: 2.5 }])
    expect(tl.waits).toEqual([{ at: 4000, dur: 800, cause: 2 }])
    expect(tl.errors[0]).toEqual({ at: 5000, name: 'keySystemNoKeys', fatal: true, http: 404 })
    expect(tl.served).toEqual([{ at: 900, ms: 300, status: 200, track: 0, bytes: 500000 }])
    expect(tl.end).toBe(5000)
  })
})

describe('suggestion bars', () => {
  it('stacks the positive parts against the widest item', () => {
    const zero = { quality: 0, taste: 0, cast: 0, language: 0, collection: 0, fresh: 0, boost: 0, rewatch: 0 }
    const bars = scoreBars([{ ...zero, quality: 6, taste: 2 }, { ...zero, quality: 4, rewatch: -1 }])
    expect(bars[0]).toEqual([{ part: 'quality', left: 0, width: 75 }, { part: 'taste', left: 75, width: 25 }])
    expect(bars[1]).toEqual([{ part: 'quality', left: 0, width: 50 }])
  })
})
