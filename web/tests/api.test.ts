import { beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError, cacheable, clearCaches, get, placeholders, post, settleBeforeReads, unreachable } from '../src/lib/api'

function answer(body: unknown, status = 200) {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
}

describe('api layer', () => {
  let calls: { url: string; init?: RequestInit }[]
  beforeEach(() => {
    clearCaches()
    calls = []
    window.brindelEarly = undefined
    vi.stubGlobal('fetch', vi.fn(async (url: string, init?: RequestInit) => {
      calls.push({ url, init })
      return answer({ url, n: calls.length })
    }))
  })

  it('knows which paths a viewer cache may keep', () => {
    const table: [string, boolean][] = [
      ['/api/home', true],
      ['/api/browse/movie?offset=0', true],
      ['/api/browse/movie?offset=120', false],
      ['/api/admin/jobs', false],
      ['/api/status', false],
      ['/hls/x/master.m3u8', false],
    ]
    for (const [p, want] of table) expect(cacheable(p), p).toBe(want)
  })

  it('sends the X-Brindel header and shares one request in flight', async () => {
    const [a, b] = await Promise.all([get('/api/home'), get('/api/home')])
    expect(a).toEqual(b)
    expect(calls).toHaveLength(1)
    expect((calls[0].init!.headers as Record<string, string>)['X-Brindel']).toBe('1')
    await get('/api/home')
    expect(calls).toHaveLength(1)
  })

  it('takes an early request once, for the first GET of its path', async () => {
    window.brindelEarly = { '/api/status': Promise.resolve(answer({ early: true })) }
    expect(await get('/api/status')).toEqual({ early: true })
    expect(calls).toHaveLength(0)
    await get('/api/status')
    expect(calls).toHaveLength(1)
  })

  it('asks the network itself for an early request launch.js did not send', async () => {
    window.brindelEarly = { '/api/home': Promise.resolve(null) }
    expect(await get('/api/home')).toEqual({ url: '/api/home', n: 1 })
    expect(calls).toHaveLength(1)
  })

  it('never takes an early request asked before a change', async () => {
    // The home page asked for before signing in answered 401; after the sign-in it is asked anew.
    window.brindelEarly = { '/api/home': Promise.resolve(answer({ error: 'sign in' }, 401)) }
    await post('/api/auth/login', { username: 'a', password: 'b' })
    expect(await get('/api/home')).toEqual({ url: '/api/home', n: 2 })
  })

  it('empties the caches after a change, but not after progress reports', async () => {
    await get('/api/works/1')
    await post('/api/progress', { t: 1 })
    await get('/api/works/1')
    expect(calls.filter((c) => c.url === '/api/works/1')).toHaveLength(1)
    await post('/api/favorites/1')
    await get('/api/works/1')
    expect(calls.filter((c) => c.url === '/api/works/1')).toHaveLength(2)
    const init = calls.find((c) => c.url === '/api/progress')!.init!
    expect((init.headers as Record<string, string>)['Content-Type']).toBe('application/json')
  })

  it('reads a page after the end of a playback only once its last report is answered', async () => {
    // The home and the title were read before playing; the last report goes on its own.
    await get('/api/home')
    await get('/api/works/3')
    let answerReport!: () => void
    const report = new Promise<void>((r) => (answerReport = r)).then(() => calls.push({ url: 'report answered' }))
    settleBeforeReads(report)
    const home = get('/api/home')
    await new Promise((r) => setTimeout(r, 10))
    expect(calls.map((c) => c.url)).toEqual(['/api/home', '/api/works/3'])
    answerReport()
    expect(await home).toMatchObject({ url: '/api/home' })
    expect(calls.map((c) => c.url)).toEqual(['/api/home', '/api/works/3', 'report answered', '/api/home'])
    // what was read after the answer is kept again; the title is read anew
    await get('/api/home')
    await get('/api/works/3')
    expect(calls.map((c) => c.url).slice(3)).toEqual(['/api/home', '/api/works/3'])
  })

  it('turns failures into errors with the server message and status', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => answer({ error: 'access denied' }, 403)))
    await expect(get('/api/admin/x')).rejects.toMatchObject({ message: 'Access denied', status: 403 })
    vi.stubGlobal('fetch', vi.fn(async () => { throw new TypeError('network') }))
    const err = (await get('/api/admin/y').catch((e: unknown) => e)) as ApiError
    expect(err).toBeInstanceOf(ApiError)
    expect(err.status).toBe(0)
    expect(err.message).toBe(unreachable)
  })

  it('collects picture placeholders from members named hashes', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => answer({ rows: [{ cards: [], hashes: { '12': 'abc=', '13': 'def=' } }] })))
    await get('/api/home')
    expect(placeholders.get('12')).toBe('abc=')
    expect(placeholders.get('13')).toBe('def=')
  })

  it('keeps at most 40 viewer answers', async () => {
    for (let i = 0; i < 41; i++) await get(`/api/works/${i}`)
    await get('/api/works/40')
    await get('/api/works/0')
    expect(calls.filter((c) => c.url === '/api/works/0')).toHaveLength(2)
    expect(calls.filter((c) => c.url === '/api/works/40')).toHaveLength(1)
  })

  it('does not keep an answer that arrives after the caches were emptied', async () => {
    let release!: () => void
    vi.stubGlobal('fetch', vi.fn(async (url: string, init?: RequestInit) => {
      calls.push({ url, init })
      if (url === '/api/works/7' && calls.length === 1) await new Promise<void>((r) => (release = r))
      return answer({ url, n: calls.length })
    }))
    const slow = get('/api/works/7')
    await post('/api/favorites/7')
    release()
    expect(await slow).toMatchObject({ url: '/api/works/7' })
    await get('/api/works/7')
    expect(calls.filter((c) => c.url === '/api/works/7')).toHaveLength(2)
  })
})
