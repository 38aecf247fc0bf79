import { type App, createApp, h } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { answer, settle } from './kit'
import { onCatalog, streamOpen, subscribe } from '../src/lib/events'
import AIStopBanner from '../src/components/AIStopBanner.vue'

// A stand-in for the browser's event stream: the test sends it messages.
class FakeSource {
  static open: FakeSource[] = []
  onmessage: ((m: { data: string }) => void) | null = null
  onopen: (() => void) | null = null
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

// The stop of the language models: asked at once, and again whenever the stream connects, since a
// stop made before the stream was there reaches the page by no event.
describe('the language models’ stop banner', () => {
  let app: App | null = null
  const billing = { reason: 'billing', detail: 'no credit left', at: 1 }
  beforeEach(() => {
    FakeSource.open = []
    vi.stubGlobal('EventSource', FakeSource)
  })
  afterEach(() => {
    app?.unmount()
    app = null
    vi.unstubAllGlobals()
  })
  async function mount(states: (() => Promise<Response>)[]) {
    let asked = 0
    vi.stubGlobal('fetch', async () => states[Math.min(asked++, states.length - 1)]())
    const el = document.createElement('div')
    app = createApp({ render: () => h(AIStopBanner) })
    app.mount(el)
    await settle()
    return { el, asked: () => asked }
  }

  it('shows a stop made before the stream connected, once it connects', async () => {
    const { el, asked } = await mount([async () => answer({ stop: null }), async () => answer({ stop: billing })])
    expect(el.querySelector('.ai-stop')).toBeNull()
    FakeSource.open[0].onopen?.()
    await settle()
    expect(asked()).toBe(2)
    expect(el.querySelector('.ai-stop')).not.toBeNull()
  })

  it('keeps what an event said over an answer asked before it', async () => {
    let release = () => {}
    const late = () => new Promise<Response>((r) => { release = () => r(answer({ stop: null })) })
    const { el } = await mount([async () => answer({ stop: null }), late])
    FakeSource.open[0].onopen?.()
    FakeSource.open[0].send('ai', billing)
    release()
    await settle()
    expect(el.querySelector('.ai-stop')).not.toBeNull()
  })
})
