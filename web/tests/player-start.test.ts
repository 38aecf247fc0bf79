import { describe, expect, it } from 'vitest'
import { av1Ten, avc, dolbyVision, eac3, hevcMain, hevcMain10, opus, playWay, probeCaps } from '../src/player/caps'
import { QualityChooser } from '../src/player/chooser'
import { answerFault, startInFile, type PlayInfo } from '../src/player/info'
import { keyAction } from '../src/player/keys'
import { thumbAt, thumbStep, thumbTime } from '../src/player/thumbs'

describe('capabilities', () => {
  const probe = (types: string[], hdrDisplay = false, viaMse = true) => ({
    mse: viaMse ? (t: string) => types.includes(t) : undefined,
    canPlay: (t: string) => (!viaMse && types.includes(t) ? 'probably' : ''),
    hdrDisplay,
    tv: false,
  })
  it.each([
    ['H.264 and AAC only', [avc], false, { video: ['avc1'], audio: ['mp4a'] }],
    ['nothing known still asks for H.264', [], false, { video: ['avc1'], audio: ['mp4a'] }],
    ['HEVC main alone counts as hvc1', [avc, hevcMain, opus], false, { video: ['avc1', 'hvc1'], audio: ['opus', 'mp4a'] }],
    ['HEVC main 10 on an SDR display: no HDR', [avc, hevcMain10, av1Ten, eac3], false, { video: ['avc1', 'hvc1', 'av01'], audio: ['mp4a', 'ec-3'] }],
    ['HEVC main 10 on an HDR display', [avc, hevcMain10], true, { video: ['avc1', 'hvc1'], audio: ['mp4a'], hdr: true, hdr_types: ['HDR10', 'HLG'] }],
    ['with Dolby Vision', [avc, hevcMain10, dolbyVision], true, { video: ['avc1', 'hvc1'], audio: ['mp4a'], hdr: true, hdr_types: ['HDR10', 'HLG', 'Dolby Vision'] }],
    ['HEVC main only on an HDR display: no HDR', [avc, hevcMain], true, { video: ['avc1', 'hvc1'], audio: ['mp4a'] }],
  ])('%s', (_what, types, hdr, want) => {
    expect(probeCaps(probe(types, hdr))).toEqual(want)
  })
  it('asks the media element when there is no media-source playback', () => {
    expect(probeCaps(probe([avc, hevcMain], false, false)).video).toEqual(['avc1', 'hvc1'])
  })
  it.each([
    [true, '', 'hls.js'],
    [true, 'maybe', 'hls.js'],
    [false, 'maybe', 'native'],
    [false, '', 'none'],
  ] as const)('media source %s, native HLS "%s": %s', (ms, native, want) => {
    expect(playWay(ms, (t) => (t === 'application/vnd.apple.mpegurl' ? native : ''))).toBe(want)
  })
})

describe('play answers', () => {
  const ok: PlayInfo = {
    token: 'tk', master: '/hls/tk/master.m3u8', media_id: 3, duration: 60, audio: [], subs: [], chapters: [],
    rungs: [{ id: 4, width: 640, height: 360, codec: 'H.264', dynamic: 'sdr', kbps: 900 }], sounds: [], target: -23,
  }
  it.each([
    ['a playable answer', ok, ''],
    ['an empty ladder', { ...ok, rungs: [] }, 'empty ladder'],
    ['no ladder at all', { ...ok, rungs: undefined as any }, 'empty ladder'],
    ['a rung of an unknown kind', { ...ok, rungs: [...ok.rungs, { ...ok.rungs[0], id: 9, codec: 'VP9' }] }, 'unknown rung 9'],
    ['a rung without a size', { ...ok, rungs: [{ ...ok.rungs[0], height: 0 }] }, 'unknown rung 4'],
    ['no master playlist', { ...ok, master: '' }, 'no master playlist'],
  ])('%s', (_what, info, fault) => {
    const f = answerFault(info as PlayInfo)
    if (fault) expect(f).toContain(fault)
    else expect(f).toBe('')
  })
  it.each([
    [{}, 0],
    [{ position: 42 }, 42],
    [{ start: 600, offset: 1200, position: 1300 }, 700],
    [{ start: 600, offset: 1200, position: 0 }, 600],
  ])('starts %j at %d s in the file', (w, want) => {
    expect(startInFile({ ...ok, ...w })).toBe(want)
  })
})

describe('keys', () => {
  it.each([
    [{ key: ' ' }, true, 'toggle'],
    [{ key: 'Unidentified', keyCode: 415 }, false, 'play'],
    [{ key: 'Unidentified', keyCode: 19 }, false, 'pause'],
    [{ key: 'Unidentified', keyCode: 413 }, false, 'stop'],
    [{ key: 'Unidentified', keyCode: 417 }, false, 'forward30'],
    [{ key: 'Unidentified', keyCode: 412 }, false, 'back30'],
    [{ key: 'ArrowLeft' }, false, 'back10'],
    [{ key: 'ArrowRight' }, true, 'forward10'],
    [{ key: 'ArrowUp' }, true, 'volumeUp'],
    [{ key: 'ArrowUp' }, false, null],
    [{ key: 'f' }, true, 'fullscreen'],
    [{ key: 'm' }, true, 'mute'],
    [{ key: 'Escape' }, true, 'escape'],
    [{ key: 'Unidentified', keyCode: 461 }, false, 'escape'],
    [{ key: 'Unidentified', keyCode: 10009 }, false, 'escape'],
    [{ key: 'x' }, true, null],
  ])('%j (desktop %s) → %s', (e, desktop, want) => {
    expect(keyAction(e, desktop)).toBe(want)
  })
})

describe('quality chooser', () => {
  const rungs = [
    { height: 360, bitrate: 1_000_000 },
    { height: 720, bitrate: 3_000_000 },
    { height: 1080, bitrate: 6_000_000 },
  ]
  // a fragment of `mbps` megabits per second
  const frag = (c: QualityChooser, mbps: number) => c.sample((mbps * 1e6) / 8, 1000)

  it('keeps a margin when cautious and dares more when aggressive', () => {
    const cautious = new QualityChooser(rungs, 'cautious', 0)
    const aggressive = new QualityChooser(rungs, 'aggressive', 0)
    for (const c of [cautious, aggressive]) frag(c, 7)
    // 20 s buffered: cautious plans with 75 % of 7 Mb/s, aggressive with 90 %
    expect(cautious.choose(20, 0)).toBe(1)
    expect(aggressive.choose(20, 0)).toBe(2)
  })

  it('falls within two fragments when the speed drops, climbs only when two decisions agree', () => {
    const c = new QualityChooser(rungs, 'cautious', 0)
    frag(c, 20)
    expect(c.choose(20, 0)).toBe(2)
    frag(c, 1)
    expect(c.choose(20, 0)).toBeLessThan(2)
    frag(c, 1)
    expect(c.choose(20, 0)).toBe(0)
    for (let i = 0; i < 10; i++) frag(c, 40)
    expect(c.choose(20, 0)).toBe(0) // one vote up
    expect(c.choose(20, 0)).toBe(2)
  })

  it('plans with less when little is buffered', () => {
    const c = new QualityChooser(rungs, 'cautious', 0)
    frag(c, 5)
    // 75 % of 5 Mb/s with 20 s ahead; 70 % of that with 2 s ahead
    expect(c.choose(20, 0)).toBe(1)
    expect(new QualityChooser(rungs, 'cautious', 5_000_000).choose(2, 0)).toBe(0)
  })

  it('sends no more than fills the player', () => {
    const c = new QualityChooser(rungs, 'aggressive', 50_000_000)
    expect(c.choose(20, 500)).toBe(1)
    expect(c.choose(20, 500)).toBe(1)
    expect(c.choose(20, 2000)).toBe(1) // first vote up to the 1080p rung
    expect(c.choose(20, 2000)).toBe(2)
  })
})

describe('seek thumbnails', () => {
  const every10 = { interval: 10, count: 6 }
  const listed = { count: 3, times: [0, 4, 30] }
  it.each([
    ['a position between two pictures', every10, 25, 2],
    ['a position on a picture', every10, 30, 3],
    ['past the last picture', every10, 500, 5],
    ['before the first', every10, -3, 0],
    ['listed times', listed, 29.9, 1],
    ['listed times, past the last', listed, 31, 2],
    ['no pictures', { interval: 10, count: 0 }, 5, -1],
  ] as const)('%s', (_what, meta, t, want) => {
    expect(thumbAt(meta, t)).toBe(want)
  })
  it('steps from a position to the picture before (its own first) and after', () => {
    expect(thumbStep(every10, 25, -1)).toBe(2)
    expect(thumbStep(every10, 20, -1)).toBe(1)
    expect(thumbStep(every10, 25, 1)).toBe(3)
    expect(thumbStep(every10, 50, 1)).toBe(5)
    expect(thumbStep(every10, 0, -1)).toBe(0)
    expect(thumbTime(listed, 2)).toBe(30)
  })
})
