import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { countdownSeconds, UpNext } from '../src/player/upnext'

describe('the next episode at the end of a playback', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('starts by itself after the countdown, or waits for a click', () => {
    const cases: [string, boolean, boolean][] = [
      // what happens, starts by itself, cancelled during the countdown
      ['next_auto on', true, false],
      ['next_auto off', false, false],
      ['cancelled by the viewer', true, true],
    ]
    for (const [name, auto, cancelled] of cases) {
      const start = vi.fn()
      const seen: number[] = []
      const up = new UpNext(start, (left) => seen.push(left))
      up.ended(auto)
      expect(up.counting, name).toBe(auto)
      vi.advanceTimersByTime((countdownSeconds - 1) * 1000)
      expect(start, name).not.toHaveBeenCalled()
      if (cancelled) up.cancel()
      vi.advanceTimersByTime(60000)
      expect(start, name).toHaveBeenCalledTimes(auto && !cancelled ? 1 : 0)
      expect(up.counting, name).toBe(false)
      if (auto && !cancelled) expect(seen, name).toEqual([5, 4, 3, 2, 1, 0, 0])
    }
  })

  it('counts again from the start when the playback ends a second time', () => {
    const start = vi.fn()
    const up = new UpNext(start)
    up.ended(true)
    vi.advanceTimersByTime(3000)
    up.ended(true) // played again from a seek back, ended again
    vi.advanceTimersByTime(3000)
    expect(start).not.toHaveBeenCalled()
    vi.advanceTimersByTime(2000)
    expect(start).toHaveBeenCalledTimes(1)
  })
})
