import { describe, expect, it } from 'vitest'
import { batchEvery, Kind, pageName, UsageRecorder, type Batch } from '../src/player/usage'
import { progressBody, ProgressPacer, screenStep, type ProgressFacts } from '../src/player/progress'

describe('usage page names', () => {
  it.each([
    ['/work/123', '', '/work/:'],
    ['/browse/4k', '', '/browse/4k'],
    ['/browse/hd', '', '/browse/hd'],
    ['/person/a1b2', '', '/person/:'],
    ['/watch/55/part/2', '', '/watch/:/part/:'],
    ['/admin/settings', '?tab=storage', '/admin/settings?tab=storage'],
    ['/admin/settings', '?tab=download-profiles', '/admin/settings?tab=download-profiles'],
    ['/admin/settings', '?tab=Storage', '/admin/settings'],
    ['/admin/settings', '?tab=a-very-long-tab-name-here', '/admin/settings'],
  ])('%s%s → %s', (path, search, want) => {
    expect(pageName(path, search)).toBe(want)
  })
})

describe('usage batches', () => {
  function recorder() {
    let now = 1_000_000
    const sent: { batch: Batch; keepalive: boolean }[] = []
    const answers: (() => void)[] = []
    const rec = new UsageRecorder({
      now: () => now,
      send: (body, keepalive) => {
        sent.push({ batch: JSON.parse(body), keepalive })
        return new Promise<void>((r) => answers.push(r))
      },
      device: 1,
      host: 1,
      lang: () => 'fr',
    })
    return { rec, sent, answers, advance: (ms: number) => (now += ms) }
  }
  const settle = () => new Promise((r) => setTimeout(r, 0))

  it('goes at 300 events before 5 minutes, with texts interned once and six numbers an event', () => {
    const { rec, sent, advance } = recorder()
    for (let i = 0; i < 299; i++) {
      advance(250)
      rec.record(Kind.Click, '/work/:', i % 2 ? 'Play' : 'Back', 'Versions')
    }
    expect(sent).toHaveLength(0)
    advance(250)
    rec.record(Kind.Page, '/')
    expect(sent).toHaveLength(1)
    const b = sent[0].batch
    expect(b.s).toEqual(['/work/:', 'Back', 'Versions', 'Play', '/'])
    expect(b.e).toHaveLength(300 * 6)
    expect(b.e.slice(0, 6)).toEqual([0, Kind.Click, 1, 2, 3, 0])
    expect(b.e.slice(6, 12)).toEqual([3, Kind.Click, 1, 4, 3, 0]) // 250 ms later: 3 tenths (rounded)
    expect(b.e.slice(-6)).toEqual([3, Kind.Page, 5, 0, 0, 0])
    expect(b.a).toBe(299 * 250)
    expect([b.d, b.p, b.l]).toEqual([1, 1, 'fr'])
    expect(rec.count).toBe(0)
  })

  it('goes after 5 minutes with fewer events; the gap between events is capped', () => {
    const { rec, sent, advance } = recorder()
    rec.record(Kind.Page, '/')
    advance(batchEvery - 1)
    rec.tick()
    expect(sent).toHaveLength(0)
    advance(1)
    rec.tick()
    expect(sent).toHaveLength(1)
    advance(10 * 24 * 3600 * 1000)
    rec.record(Kind.Page, '/')
    rec.record(Kind.Visible, '/')
    expect(rec.batch().e[0]).toBe(0)
    advance(3 * 24 * 3600 * 1000)
    rec.record(Kind.Visible, '/')
    expect(rec.batch().e[12]).toBe(864000)
  })

  it('keeps one batch in flight: what gathers meanwhile goes when it is answered', async () => {
    const { rec, sent, answers } = recorder()
    for (let i = 0; i < 300; i++) rec.record(Kind.Click, '/', 'Play')
    for (let i = 0; i < 310; i++) rec.record(Kind.Click, '/', 'Pause')
    rec.flush(true) // page hidden: still waits for the batch in flight
    expect(sent).toHaveLength(1)
    answers[0]()
    await settle()
    expect(sent).toHaveLength(2)
    expect(sent[1].batch.e).toHaveLength(310 * 6)
    // a page that goes away sends what is left, with keep-alive, whatever is in flight
    rec.record(Kind.Hidden, '/')
    rec.flush(true, true)
    expect(sent).toHaveLength(3)
    expect(sent[2].keepalive).toBe(true)
  })
})

describe('progress pacing', () => {
  function pacer() {
    let now = 0
    const calls: number[] = []
    const pending: ((a: unknown) => void)[] = []
    const answers: unknown[] = []
    const p = new ProgressPacer(
      () => {
        calls.push(now)
        return new Promise((r) => pending.push(r as (a: unknown) => void))
      },
      () => now,
      (a) => answers.push(a),
    )
    const answer = async (a: unknown = {}) => {
      pending.shift()!(a)
      await new Promise((r) => setTimeout(r, 0))
    }
    return { p, calls, answers, answer, at: (ms: number) => (now = ms) }
  }

  it('asks every 5 s and sends at most every 10 s', async () => {
    const { p, calls, answer, at } = pacer()
    for (let t = 0; t <= 30000; t += 5000) {
      at(t)
      p.tick()
      if (calls.length && calls[calls.length - 1] === t) await answer()
    }
    expect(calls).toEqual([0, 10000, 20000, 30000])
  })

  it('sends at once on a pause even inside 10 s, one request at a time', async () => {
    const { p, calls, answers, answer, at } = pacer()
    at(0)
    p.tick()
    at(3000)
    p.urgent('pause') // the first is still in flight: it follows once answered
    p.urgent('seeked')
    expect(calls).toEqual([0])
    await answer({ screen_left: 900 })
    expect(calls).toEqual([0, 3000])
    await answer()
    at(4000)
    p.urgent('pause')
    expect(calls).toEqual([0, 3000, 4000])
    await answer()
    expect(answers).toHaveLength(3)
    p.end()
    p.urgent('leave')
    at(60000)
    p.tick()
    expect(calls).toHaveLength(3)
  })

  it.each([
    ['250 s left, first time: the note', { screen_left: 250 }, false, { note: 250 }],
    ['250 s left, already noted', { screen_left: 250 }, true, null],
    ['600 s left', { screen_left: 600 }, false, null],
    ['nothing left, finishing: the episode plays on', { screen_left: 0, finishing: true }, false, { finishing: true }],
    ['nothing left: stop', { screen_left: 0 }, true, { stop: true }],
    ['no screen time', {}, false, null],
  ])('screen time: %s', (_what, a, noted, want) => {
    expect(screenStep(a, noted)).toEqual(want)
  })

  it('sends the time zone in every report but the last', () => {
    const f = { media_id: 1, position: 12.3456, token: 'tk', paused: true } as ProgressFacts
    expect(progressBody(f, false)).toMatchObject({ end: false, position: 12.346, tz: expect.any(String) })
    const last = progressBody(f, true)
    expect(last.end).toBe(true)
    expect('tz' in last).toBe(false)
  })
})
