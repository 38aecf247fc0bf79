import { describe, expect, it } from 'vitest'
import { clockText, historyQuery, runs, scaleTop, sizeText, stacked } from '../src/lib/status'

describe('status arithmetic', () => {
  it('cuts a series where values are missing', () => {
    expect(runs([1, null, 2, 3, undefined])).toEqual([[[0, 1]], [[2, 2], [3, 3]]])
    // A video chip not measured (−1) is a gap only when asked.
    expect(runs([5, -1, 6], true)).toEqual([[[0, 5]], [[2, 6]]])
    expect(runs([5, -1, 6])).toEqual([[[0, 5], [1, -1], [2, 6]]])
    expect(runs([])).toEqual([])
  })
  it('stacks series point by point', () => {
    expect(stacked([[1, 2], [3, null], [1, 1]])).toEqual([[1, 2], [4, 2], [5, 3]])
  })
  it('rounds a scale up to 1, 2 or 5 times a power of ten', () => {
    const cases: [number, number][] = [[0, 1], [0.3, 0.5], [7, 10], [12, 20], [100, 100], [101, 200], [4500, 5000]]
    for (const [v, top] of cases) expect(scaleTop(v), String(v)).toBeCloseTo(top)
  })
  it('asks the history in the browser’s zone', () => {
    expect(historyQuery(3600, -60)).toBe('from=-3600&tz=-60')
  })
  it('writes sizes and positions', () => {
    expect(sizeText(999)).toBe('999 B')
    expect(sizeText(1_500_000_000)).toBe('1.5 GB')
    expect(clockText(61.9)).toBe('1:01')
    expect(clockText(3723)).toBe('1:02:03')
  })
})
