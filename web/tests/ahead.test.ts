import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { clearCaches, get } from '../src/lib/api'
import { fetchAheadOn } from '../src/lib/ahead'

describe('fetching a title ahead', () => {
  let asked: { url: string; ahead?: string }[]
  beforeEach(() => {
    vi.useFakeTimers()
    clearCaches()
    asked = []
    vi.stubGlobal('fetch', vi.fn(async (url: string, init: RequestInit) => {
      asked.push({ url, ahead: (init.headers as Record<string, string>)['X-Brindel-Ahead'] })
      return new Response(JSON.stringify({ id: url }))
    }))
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })

  it('asks after the pointer rests 150 ms or the focus stays 300 ms, once per path', async () => {
    const card = document.createElement('a')
    let path = '/api/works/1'
    const stop = fetchAheadOn(card, () => path)
    // Passing over the card asks nothing.
    card.dispatchEvent(new Event('pointerenter'))
    await vi.advanceTimersByTimeAsync(100)
    card.dispatchEvent(new Event('pointerleave'))
    await vi.advanceTimersByTimeAsync(500)
    expect(asked).toHaveLength(0)
    card.dispatchEvent(new Event('pointerenter'))
    await vi.advanceTimersByTimeAsync(150)
    expect(asked).toEqual([{ url: '/api/works/1', ahead: '1' }])
    // Cached now: neither resting again nor opening the title asks the server.
    card.dispatchEvent(new Event('pointerleave'))
    card.dispatchEvent(new Event('pointerenter'))
    await vi.advanceTimersByTimeAsync(200)
    await get('/api/works/1')
    expect(asked).toHaveLength(1)
    path = '/api/works/2'
    card.dispatchEvent(new Event('focusin'))
    await vi.advanceTimersByTimeAsync(299)
    expect(asked).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(asked.map((a) => a.url)).toEqual(['/api/works/1', '/api/works/2'])
    stop()
    path = '/api/works/3'
    card.dispatchEvent(new Event('pointerenter'))
    await vi.advanceTimersByTimeAsync(1000)
    expect(asked).toHaveLength(2)
  })

  it('does not ask twice while a request for the path is in flight', async () => {
    let release!: () => void
    vi.stubGlobal('fetch', vi.fn((url: string) => {
      asked.push({ url })
      return new Promise<Response>((r) => (release = () => r(new Response('{}'))))
    }))
    const a = document.createElement('a')
    const b = document.createElement('a')
    fetchAheadOn(a, () => '/api/works/9')
    fetchAheadOn(b, () => '/api/works/9')
    a.dispatchEvent(new Event('pointerenter'))
    await vi.advanceTimersByTimeAsync(150)
    b.dispatchEvent(new Event('focusin'))
    await vi.advanceTimersByTimeAsync(300)
    expect(asked).toHaveLength(1)
    release()
  })
})
