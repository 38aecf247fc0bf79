// The Profiling page's figures: a route's record as the server answers it, its order by any
// figure and the widths of its p50 and p95 bars.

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
