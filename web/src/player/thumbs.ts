// Seek thumbnails: the play answer's `trick` names a pack of pictures taken every `interval`
// seconds (or at the listed `times`); item i is read from the pack's address + "/" + i.
export interface TrickMeta {
  interval?: number
  count?: number
  times?: number[]
  w?: number
  h?: number
}

export function thumbTime(m: TrickMeta, i: number): number {
  if (m.times && m.times.length === m.count) return m.times[i] ?? 0
  return i * (m.interval ?? 0)
}

// The picture shown for a position: the last one taken at or before it.
export function thumbAt(m: TrickMeta, t: number): number {
  const n = m.count ?? 0
  if (n <= 0) return -1
  if (m.times && m.times.length === n) {
    let i = 0
    while (i + 1 < n && m.times[i + 1] <= t) i++
    return i
  }
  if (!(m.interval && m.interval > 0)) return -1
  return Math.min(n - 1, Math.max(0, Math.floor(t / m.interval + 1e-9)))
}

// The picture one step before or after the one of a position (-1 or +1).
export function thumbStep(m: TrickMeta, t: number, dir: -1 | 1): number {
  const i = thumbAt(m, t)
  if (i < 0) return -1
  // a position between two pictures steps back to its own picture first
  if (dir < 0 && thumbTime(m, i) < t - 0.5) return i
  return Math.min((m.count ?? 1) - 1, Math.max(0, i + dir))
}
