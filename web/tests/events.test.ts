import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { onCatalog, streamOpen, subscribe } from '../src/lib/events'

// A stand-in for the browser's event stream: the test sends it messages.
class FakeSource {
  static open: FakeSource[] = []
  onmessage: ((m: { data: string }) => void) | null = null
  closed = false
  constructor(readonly url: string) {
    FakeSource.open.push(this)
  }
  close() {
    this.closed = true
  }
  send(type: string, data: unknown = {}) {
    this.onmessage?.({ data: JSON.stringify({ type, data }) })
  }
}

describe('catalog events', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    FakeSource.open = []
    vi.stubGlobal('EventSource', FakeSource)
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })

  it('refresh once per burst, and at least every 4 s while a long burst goes on', async () => {
    // [name, ms between events, events, refreshes expected]
    const cases: [string, number, number, number][] = [
      ['20 files arriving within 2 s', 100, 20, 1],
      ['one file', 0, 1, 1],
      ['a burst of 6.5 s', 100, 65, 2],
      ['a burst of 9 s', 100, 90, 3],
    ]
    for (const [name, every, count, want] of cases) {
      let refreshes = 0
      const stop = onCatalog(() => refreshes++)
      const stream = FakeSource.open.at(-1)!
      for (let i = 0; i < count; i++) {
        stream.send('catalog', { media: i })
        stream.send('job') // other kinds do not count
        await vi.advanceTimersByTimeAsync(every)
      }
      await vi.advanceTimersByTimeAsync(5000)
      expect(refreshes, name).toBe(want)
      stop()
    }
  })

  it('share one stream among the page’s listeners, closed with the last', () => {
    const a = onCatalog(() => {})
    const b = subscribe(() => {})
    expect(FakeSource.open).toHaveLength(1)
    expect(FakeSource.open[0].url).toBe('/api/admin/events')
    a()
    expect(streamOpen()).toBe(true)
    b()
    expect(streamOpen()).toBe(false)
    expect(FakeSource.open[0].closed).toBe(true)
  })

  it('refresh nothing once stopped, even with a refresh pending', async () => {
    let refreshes = 0
    const stop = onCatalog(() => refreshes++)
    FakeSource.open[0].send('catalog', { media: 1 })
    stop()
    await vi.advanceTimersByTimeAsync(5000)
    expect(refreshes).toBe(0)
  })
})
