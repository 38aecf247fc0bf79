import { afterEach, describe, expect, it, vi } from 'vitest'
import { state } from '../src/lib/state'
import { startConnectionWatch } from '../src/lib/watch'

describe('connection watcher of the apps', () => {
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
    state.connectionLost = false
  })

  it('pings every 5 s and tells a connection lost after 15 s without an answer', async () => {
    vi.useFakeTimers()
    let mode: 'up' | 'down' | 'hang' = 'up'
    const asked: number[] = []
    vi.stubGlobal('fetch', vi.fn((url: string, init: RequestInit) => {
      asked.push(Date.now())
      expect(url).toBe('/api/ping')
      if (mode === 'up') return Promise.resolve(new Response('null'))
      if (mode === 'down') return Promise.reject(new TypeError('Failed to fetch'))
      // Hangs until the watcher gives up.
      return new Promise((_, reject) => init.signal!.addEventListener('abort', () => reject(new DOMException('', 'AbortError'))))
    }))
    const t0 = Date.now()
    const stop = startConnectionWatch()
    await vi.advanceTimersByTimeAsync(5000)
    expect(asked).toEqual([t0 + 5000])
    expect(state.connectionLost).toBe(false)
    mode = 'hang' // the last answer came at 5 s
    await vi.advanceTimersByTimeAsync(5000 + 4000) // 10 s: given up at 14 s, 9 s without an answer
    expect(asked).toHaveLength(2)
    expect(state.connectionLost).toBe(false)
    mode = 'down'
    await vi.advanceTimersByTimeAsync(5000) // 19 s: 14 s without an answer
    expect(state.connectionLost).toBe(false)
    await vi.advanceTimersByTimeAsync(5000) // 24 s: 19 s
    expect(state.connectionLost).toBe(true)
    mode = 'up'
    await vi.advanceTimersByTimeAsync(5000)
    expect(state.connectionLost).toBe(false)
    stop()
    const n = asked.length
    await vi.advanceTimersByTimeAsync(30000)
    expect(asked).toHaveLength(n)
  })
})
