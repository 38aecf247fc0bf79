// The Profiling page's figures: a route's record as the server answers it, its order by any
// figure and the widths of its p50 and p95 bars; a playback trace's time line; the bars of the
// suggestions view.
import { errorDetails, readRecords, type TraceRecord } from '../player/trace'

export interface ProfRoute {
  route: string
  n: number
  total_ms: number
  p50: number
  p95: number
  max: number
  kb: number
  queries: number
  db_ms: number
}
export type RouteKey = Exclude<keyof ProfRoute, 'route'>

// Largest first; equal figures by name.
export function sortRoutes(routes: ProfRoute[], key: RouteKey): ProfRoute[] {
  return [...routes].sort((a, b) => b[key] - a[key] || a.route.localeCompare(b.route))
}

// The bars of each route in percent of the largest p95 shown, so the slowest route fills the
// column; a bar of a time above zero is never narrower than 1 %.
export function routeBars(routes: ProfRoute[]): { p50: number; p95: number }[] {
  const top = Math.max(0, ...routes.map((r) => r.p95))
  const width = (v: number) => (top > 0 && v > 0 ? Math.max(1, Math.min(100, (v / top) * 100)) : 0)
  return routes.map((r) => ({ p50: width(r.p50), p95: width(r.p95) }))
}

// ---- Playback traces -------------------------------------------------------------------------


// One trace as the list answers it.
export interface TraceRow {
  id: string
  user_id: number
  user: string
  media_id: number
  title: string
  device: string
  remote: boolean
  started: number
  updated: number
  bytes: number
  ladder: number[] | null
  played: number[] | null
  frags: number
  link_kbps: number
  low_kbps: number
  first_ms: number
  stalls: number
  stall_ms: number
  stalls_video: number
  stalls_audio: number
  freezes: number
  freeze_ms: number
  watched_ms: number
  errors: number
  drive?: string
  version?: { name?: string; main?: boolean }
}

// What the time line draws of one trace, every time in ms since the playback began.
export interface Timeline {
  end: number
  rungs: number[]  // the picture rungs fragments came from, lowest first
  ladder: Record<number, number>  // rung → height, from the L records
  frags: { at: number; ms: number; level: number; track: number; bytes: number; kbps: number }[]
  ahead: { at: number; s: number }[]  // picture buffered ahead
  waits: { at: number; dur: number; cause: number }[]
  freezes: { at: number; dur: number }[]
  errors: { at: number; name: string; fatal: boolean; http: number }[]
  served: { at: number; ms: number; status: number; track: number; bytes: number }[]
}

// The time line of a trace file's records. A fragment's record is written once it is
// buffered: its load spans the `ms` before its time.
export function timelineOf(records: TraceRecord[]): Timeline {
  const tl: Timeline = { end: 0, rungs: [], ladder: {}, frags: [], ahead: [], waits: [], freezes: [], errors: [], served: [] }
  const rungs = new Set<number>()
  for (const r of records) {
    const f = r.fields
    tl.end = Math.max(tl.end, r.at)
    switch (r.kind) {
      case 'L':
        tl.ladder[f.idx] = f.height
        break
      case 'F':
        tl.frags.push({ at: r.at, ms: f.ms, level: f.level, track: f.track, bytes: f.bytes, kbps: f.ms > f.wait ? Math.round((f.bytes * 8) / (f.ms - f.wait)) : 0 })
        if (f.track === 0) {
          rungs.add(f.level)
          tl.ahead.push({ at: r.at, s: f.aheadV / 10 })
        }
        break
      case 'B':
        tl.ahead.push({ at: r.at, s: f.aheadV / 10 })
        break
      case 'W':
        tl.waits.push({ at: r.at, dur: f.dur, cause: f.cause })
        break
      case 'Z':
        tl.freezes.push({ at: r.at, dur: f.dur })
        break
      case 'E':
        tl.errors.push({ at: r.at, name: errorDetails[f.code] ?? 'unknown', fatal: f.fatal === 1, http: f.http })
        break
      case 'G':
        tl.served.push({ at: r.at, ms: f.ms, status: f.status, track: f.track, bytes: f.bytes })
        tl.end = Math.max(tl.end, r.at + f.ms)
        break
    }
  }
  tl.rungs = [...rungs].sort((a, b) => a - b)
  tl.ahead.sort((a, b) => a.at - b.at)
  return tl
}

export function timelineOfFile(bytes: Uint8Array): Timeline {
  return timelineOf(readRecords(bytes))
}

// ---- The suggestions view ----------------------------------------------------------------------

export const scoreParts = ['quality', 'taste', 'cast', 'language', 'collection', 'fresh', 'boost', 'rewatch'] as const
export type ScorePart = (typeof scoreParts)[number]

// The stacked bars of a row's items: each part's share of the widest positive sum, in percent;
// negative parts are drawn apart, left of the origin.
export function scoreBars(items: Record<ScorePart, number>[]): { part: ScorePart; left: number; width: number }[][] {
  const sums = items.map((it) => scoreParts.reduce((s, p) => s + Math.max(0, it[p] ?? 0), 0))
  const top = Math.max(0, ...sums)
  return items.map((it) => {
    let left = 0
    const out: { part: ScorePart; left: number; width: number }[] = []
    for (const p of scoreParts) {
      const v = it[p] ?? 0
      if (v <= 0 || top <= 0) continue
      const width = (v / top) * 100
      out.push({ part: p, left, width })
      left += width
    }
    return out
  })
}

// ---- The diagnostic report ---------------------------------------------------------------------

// The report's address: what the page knows of its screen and of itself, the journal of the
// last day unless left out, and a trace when one is named.
export function reportLink(o: { trace?: string; journal?: boolean } = {}, w: Pick<Window, 'screen' | 'devicePixelRatio' | 'location'> = window): string {
  const q = new URLSearchParams()
  if (o.journal !== false) q.set('journal', '1')
  if (o.trace) q.set('trace', o.trace)
  q.set('screen', `${w.screen.width}x${w.screen.height}@${w.devicePixelRatio}`)
  q.set('page', w.location.pathname + w.location.search)
  return '/api/admin/report?' + q.toString()
}
