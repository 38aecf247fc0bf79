// The Status page's arithmetic: the ranges of the history, the query of one range, series
// cut where a value is missing, stacked series, the height of a chart's scale, and the
// texts of sizes, rates and positions.

import { numberText } from './i18n'

// The ranges the page offers: key, seconds.
export const ranges: [string, number][] = [
  ['1 h', 3600],
  ['12 h', 43200],
  ['2 d', 172800],
  ['14 d', 1209600],
  ['64 d', 5529600],
]

// The history's query of the last `span` seconds: finished jobs bucketed in the browser's
// zone (tz: its offset in minutes, negative east of UTC).
export function historyQuery(span: number, tz = new Date().getTimezoneOffset()): string {
  return new URLSearchParams({ from: String(-span), tz: String(tz) }).toString()
}

export type Value = number | null | undefined

// The runs of a series where it has values: each run as [index, value] pairs. A missing
// value (null, or below 0 when `negativeGaps`: a video chip not measured) ends a run.
export function runs(values: Value[], negativeGaps = false): [number, number][][] {
  const out: [number, number][][] = []
  let cur: [number, number][] = []
  values.forEach((v, i) => {
    if (v === null || v === undefined || Number.isNaN(v) || (negativeGaps && v < 0)) {
      if (cur.length) out.push(cur)
      cur = []
      return
    }
    cur.push([i, v])
  })
  if (cur.length) out.push(cur)
  return out
}

// Each series summed with those before it, point by point (missing counts 0).
export function stacked(series: Value[][]): number[][] {
  const out: number[][] = []
  series.forEach((s, k) => out.push(s.map((v, i) => (v ?? 0) + (k ? out[k - 1][i] : 0))))
  return out
}

// A round top for a scale holding v: 1, 2 or 5 times a power of ten (1 for nothing).
export function scaleTop(v: number): number {
  if (!(v > 0)) return 1
  const p = Math.pow(10, Math.floor(Math.log10(v)))
  for (const m of [1, 2, 5, 10]) if (v <= m * p) return m * p
  return 10 * p
}

// Bytes in the largest unit that keeps a number of at least 1: "1.5 GB".
export function sizeText(n: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB']
  let i = 0
  while (n >= 1000 && i < units.length - 1) {
    n /= 1000
    i++
  }
  return `${i ? numberText(n, 1) : Math.round(n)} ${units[i]}`
}

// kb/s as "850 kb/s" or "12.5 Mb/s".
export function rateText(kbps: number): string {
  return kbps >= 1000 ? `${numberText(kbps / 1000, 1)} Mb/s` : `${Math.round(kbps)} kb/s`
}

// Seconds as "1:02:03" (or "2:03" under an hour).
export function clockText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds))
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const two = (x: number) => String(x).padStart(2, '0')
  return h ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`
}

// Hours of a number of seconds, one decimal.
export function hoursText(seconds: number): string {
  return numberText(seconds / 3600, 1)
}
