import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushAfter, postShown, shownReporter } from '../src/lib/impressions'

describe('reporting the cards shown', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })

  it('sends each title once, after a moment, in posts of at most 500', async () => {
    const posts: number[][] = []
    const r = shownReporter((ids) => posts.push(ids))
    r.shown(3)
    r.shown(3)
    r.shown(4)
    r.shown(Number.NaN)
    expect(posts).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(flushAfter)
    expect(posts).toEqual([[3, 4]])
    for (let id = 1; id <= 1203; id++) r.shown(id)
    expect(posts.slice(1).map((p) => p.length)).toEqual([500, 500])
    r.flush()
    expect(posts.slice(1).map((p) => p.length)).toEqual([500, 500, 201])
    expect(posts.flat().filter((id) => id === 3)).toHaveLength(1)
    r.flush()
    expect(posts).toHaveLength(4)
  })

  it('posts with the header and keep-alive', async () => {
    const calls: RequestInit[] = []
    vi.stubGlobal('fetch', vi.fn(async (_url: string, init: RequestInit) => {
      calls.push(init)
      return new Response('{"ok":true}')
    }))
    postShown([7, 8])
    expect(calls).toHaveLength(1)
    expect(calls[0].keepalive).toBe(true)
    expect((calls[0].headers as Record<string, string>)['X-Brindel']).toBe('1')
    expect(JSON.parse(String(calls[0].body))).toEqual({ ids: [7, 8] })
  })
})
