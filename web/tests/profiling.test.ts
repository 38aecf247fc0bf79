import { describe, expect, it } from 'vitest'
import { adminNavigation } from '../src/lib/admin'
import { routeBars, sortRoutes, type ProfRoute } from '../src/lib/profiling'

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
