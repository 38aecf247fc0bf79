// @ts-check
import { spawnSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { WAIT, check, startServer, arrived, stopServer, pending, adminPage, routed, markOnboarded, fakePlayAnswer, withoutPlayback } from '../kit.mjs'

/** @typedef {import('playwright-core').Browser} Browser */
/** @typedef {import('playwright-core').Page} Page */
/** @typedef {import('../kit.mjs').VueRoot} VueRoot */
/** @typedef {import('../kit.mjs').Api} Api */

// The player's failures: a browser without media-source playback nor HLS of its own says so
// and reports the incident once; a play answer without a ladder ends in the error message,
// never a spinner.
/**
 * @param {Browser} browser
 * @param {string} base
 */
export async function playerFailures(browser, base) {
  const { context, page } = await adminPage(browser, base)
  try {
    const media = 7
    // The real answer when the server has one, else the fake.
    await page.route(`**/api/play/file/${media}?*`, routed(async (route) => {
      const res = await route.fetch()
      if (res.status() === 200) return route.fulfill({ response: res })
      await route.fulfill({ json: fakePlayAnswer(media) })
    }))
    /** @type {{ detail: string }[]} */
    const incidents = []
    page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === `/api/play/${media}/incident`) incidents.push(r.postDataJSON())
    })
    await withoutPlayback(page)
    const incidentSent = page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith(`/api/play/${media}/incident`))
    await page.goto(`${base}/watch/${media}?preview=1`)
    const shown = await page.waitForSelector('.watch .message p').then((e) => e.textContent())
    check(shown === 'This browser cannot play this video. Try another browser.', `without MediaSource nor HLS the player says so: "${shown}"`)
    await incidentSent
    check(!(await page.$('.watch .spinner')), 'no spinner is left turning')
    // Leaving the page ends it: nothing more is reported.
    await page.goto(`${base}/me`)
    await page.waitForSelector('.me .username')
    check(incidents.length === 1 && incidents[0].detail === 'no MediaSource nor HLS in this browser',
      `the incident is sent once: ${JSON.stringify(incidents)}`)
  } finally {
    await context.close()
  }

  // A play answer with an empty ladder: the error message and one incident.
  const second = await adminPage(browser, base)
  try {
    const media = 8
    await second.page.route(`**/api/play/file/${media}?*`, (route) => route.fulfill({ json: { ...fakePlayAnswer(media), rungs: [] } }))
    const incidentSent = second.page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith(`/api/play/${media}/incident`))
    await second.page.goto(`${base}/watch/${media}?preview=1`)
    const shown = await second.page.waitForSelector('.watch .message p').then((e) => e.textContent())
    check(!!shown?.startsWith('Playback stopped because of an error.'), `an empty ladder ends in the error message: "${shown}"`)
    const detail = (await incidentSent).postDataJSON().detail
    check(/empty ladder/.test(detail), `and its incident: ${detail}`)
  } finally {
    await second.context.close()
  }
}

// Playing a title in the page: it plays 5 s (the position moves, no error), seeks to 60 % and
// plays on, switches the audio language and shows the subtitle, pauses (a progress report goes
// at once) and leaves (the last report, with end true and without tz), with no console error
// under the page's CSP. `path` is the player's address; `audio` the stem id of the second audio
// track, `audioPlaylist` the address its playlist is read from once chosen; `sub` the WebVTT
// track's stem id and `cue` its text. `fromAnswer`, when given, names these from the page's own
// play answer (a server's stem ids and token are known only once it answers). Returns the
// play answer.
/**
 * @typedef {{ audio: number, audioPlaylist: string, sub: number, cue: string, ass?: number, levels?: string,
 *   thumbs?: { interval: number, url: string } }} PlayTracks
 */
/**
 * @param {Page} page
 * @param {string} base
 * @param {{ path: string, fromAnswer?: (answer: import('../kit.mjs').PlayAnswer) => Partial<PlayTracks> } & Partial<PlayTracks>} how
 * @returns {Promise<import('../kit.mjs').PlayAnswer | null>}
 */
export async function playTitle(page, base, { path, fromAnswer, ...named }) {
  const hasH264 = await page.evaluate(() => window.MediaSource?.isTypeSupported('video/mp4; codecs="avc1.640028"'))
  if (!hasH264) {
    check(false, 'this Chromium cannot decode H.264 through MediaSource: the player cannot be tested here')
    return null
  }
  const progress = []
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/progress') progress.push(r.postDataJSON())
  })
  await page.route('**/api/progress', (route) => route.fulfill({ json: { screen_left: 3600 } }))
  /** @type {string[]} */
  const pageErrors = []
  /** @type {string[]} */
  const consoleErrors = []
  page.on('pageerror', (e) => pageErrors.push(String(e)))
  page.on('console', (m) => {
    const where = m.location()?.url ?? ''
    // leaving goes to the home page, whose routes are not all in this build
    if (m.type() === 'error' && !pending.some((p) => where.endsWith(p))) consoleErrors.push(`${m.text()} (${where})`)
  })
  const answered = page.waitForResponse((r) => r.request().method() === 'GET' && /^\/api\/play\//.test(new URL(r.url()).pathname),
    { timeout: WAIT }).then((r) => r.json(), () => null)
  await page.goto(`${base}${path}`)
  const answer = await answered
  if (!answer?.token) {
    check(false, `the page gets a play answer: ${JSON.stringify(answer)}`)
    return answer
  }
  const { audio, audioPlaylist, sub, cue, ass, levels, thumbs } = /** @type {PlayTracks} */ (fromAnswer ? { ...named, ...fromAnswer(answer) } : named)
  // performance.now() counts from the navigation's start
  const first = await page.waitForFunction(() => /** @type {HTMLVideoElement} */ (document.querySelector('.watch video'))?.currentTime > 0 && performance.now(),
    null, { polling: 'raf', timeout: WAIT })
  console.log(`time to the first frame of ${path}: ${Math.round(Number(await first.jsonValue()))} ms from opening the address ` +
    `(${await page.getAttribute('.watch', 'data-first-frame')} ms from the player page's start, as it reports it)`)
  const now = () => page.evaluate(() => /** @type {HTMLVideoElement} */ (document.querySelector('.watch video')).currentTime)
  // The controls hide after 3 s of playing: a move of the mouse shows them again.
  let moves = 0
  const showControls = () => page.mouse.move(200 + (moves++ % 40), 200)
  const shownError = () => page.$('.watch .message')
  const reached = (/** @type {number} */ t) => page.waitForFunction((x) => /** @type {HTMLVideoElement} */ (document.querySelector('.watch video')).currentTime >= x, t, { timeout: WAIT })
    .then(() => true, () => false)
  check(await reached(5), `the title plays 5 s (at ${await now()} s)`)
  check(!(await shownError()), 'no playback error is shown')

  // The seek bar to 60 %.
  const duration = await page.evaluate(() => /** @type {HTMLVideoElement} */ (document.querySelector('.watch video')).duration)
  await showControls()
  await page.$eval('.watch input.seek', (/** @type {HTMLInputElement} */ el, to) => {
    el.value = String(to)
    el.dispatchEvent(new Event('change'))
  }, duration * 0.6)
  check(await reached(duration * 0.6 + 2), `after a seek to 60 % it plays on (${(await now()).toFixed(1)} of ${duration.toFixed(1)} s)`)

  // On the focused seek bar the arrows step through the seek thumbnails.
  if (thumbs) {
    await showControls()
    await page.focus('.watch input.seek')
    const from = await now()
    await page.keyboard.press('ArrowRight')
    const shown = await page.waitForSelector('.watch img.thumb').then(async (e) => (await e.getAttribute('src')) ?? '', () => '')
    // the next picture after the position (which may cross a picture's time meanwhile)
    const next = Math.floor(from / thumbs.interval) + 1
    const i = Number(shown.slice(thumbs.url.length + 1))
    check(shown.startsWith(thumbs.url + '/') && (i === next || i === next + 1), `the right arrow on the seek bar shows the next thumbnail: ${shown} after ${from.toFixed(1)} s`)
    const width = await page.waitForFunction(() => /** @type {HTMLImageElement} */ (document.querySelector('.watch img.thumb'))?.naturalWidth, null, { timeout: WAIT })
      .then((h) => h.jsonValue(), () => 0)
    check(width > 0, `the thumbnail's picture decodes (${width} pixels wide)`)
    check(i > 0 && (await reached(i * thumbs.interval)), `and seeks to its time (${(await now()).toFixed(1)} s)`)
    await page.focus('.watch video')
  }

  // Another audio language: its playlist is read; the subtitle shows its line.
  const audioAsked = page.waitForRequest((r) => r.url().includes(audioPlaylist), { timeout: WAIT }).then(() => true, () => false)
  await showControls()
  await page.click('.watch button.audio')
  await page.click(`.watch .menu button[data-stem="${audio}"]`)
  check(await audioAsked, 'switching the audio language loads that language')
  await showControls()
  await page.click('.watch button.subs')
  await page.click(`.watch .menu button[data-stem="${sub}"]`)
  const cueShown = await page.waitForFunction((want) => {
    const t = [.../** @type {HTMLVideoElement} */ (document.querySelector('.watch video')).textTracks].find((x) => x.mode === 'showing')
    return t?.activeCues?.length ? /** @type {VTTCue} */ (t.activeCues[0]).text.includes(want) : false
  }, cue, { timeout: WAIT }).then(() => true, () => false)
  check(cueShown, `the subtitle shows "${cue}"`)
  const t1 = await now()
  check(await reached(t1 + 1) && !(await shownError()), 'it plays on with the new language')

  // An ASS track: the renderer's worker and WebAssembly load under the page's CSP and draw
  // the line (yellow in its style) on the renderer's canvas.
  if (ass) {
    await showControls()
    await page.click('.watch button.subs')
    await page.click(`.watch .menu button[data-stem="${ass}"]`)
    const drawn = await page.waitForFunction(() => {
      const src = /** @type {HTMLCanvasElement} */ (document.querySelector('.watch canvas.JASSUB'))
      if (!src || !src.width) return false
      const c = document.createElement('canvas')
      c.width = src.width
      c.height = src.height
      const g = /** @type {CanvasRenderingContext2D} */ (c.getContext('2d'))
      g.drawImage(src, 0, 0)
      const d = g.getImageData(0, 0, c.width, c.height).data
      let n = 0
      for (let i = 0; i < d.length; i += 4) if (d[i] > 200 && d[i + 1] > 200 && d[i + 2] < 80 && d[i + 3] > 200) n++
      return n > 100 && n
    }, null, { timeout: WAIT, polling: 250 }).then((h) => h.jsonValue(), () => 0)
    check(Number(drawn) > 0, `the ASS renderer draws the styled line (${drawn} yellow pixels)`)
  }

  // Night mode reads the sound's level curve.
  if (levels) {
    const curveAsked = page.waitForRequest((r) => r.url().includes(levels), { timeout: WAIT }).then(() => true, () => false)
    await showControls()
    await page.click('.watch button.settings')
    await page.click('.watch .menu button.night')
    check(await curveAsked, 'night mode reads the level curve of the sound')
    const t2 = await now()
    check(await reached(t2 + 1) && !(await shownError()), 'it plays on in night mode')
  }

  // Pause: a report goes at once, paused.
  const before = progress.length
  const pausedReport = page.waitForRequest((r) => r.url().endsWith('/api/progress') && r.postDataJSON()?.paused === true, { timeout: WAIT })
  await page.keyboard.press(' ')
  const paused = (await pausedReport).postDataJSON()
  check(paused.end === false && typeof paused.tz === 'string' && paused.sound === 1 && progress.length > before,
    `pausing sends a report: ${JSON.stringify(paused)}`)

  // Leave: the last report.
  const lastReport = page.waitForRequest((r) => r.url().endsWith('/api/progress') && r.postDataJSON()?.end === true, { timeout: WAIT })
  await showControls()
  await page.click('.watch header .back')
  const last = (await lastReport).postDataJSON()
  check(last.end === true && !('tz' in last) && last.token, `leaving sends the last report with end true: ${JSON.stringify(last)}`)
  check(pageErrors.length === 0, `no script error while playing${pageErrors.length ? ': ' + pageErrors.join(' | ') : ''}`)
  check(consoleErrors.length === 0, `no console error while playing under the CSP${consoleErrors.length ? ': ' + consoleErrors.join(' | ') : ''}`)
  return answer
}

// The seek bar of a 90 s film resumed at 52 s, under the pointer: the time shown is the
// resume position from the start (never 0:00), a click at 40 s lands there and plays on, a
// drag lands where it is let go, and the end offers the next episode, which the page plays.
/**
 * @param {Page} page
 * @param {string} base
 * @param {string} path
 */
export async function seekBar(page, base, path) {
  // Every time the page shows, from its first drawing on.
  await page.addInitScript(() => {
    window.shownTimes = []
    new MutationObserver(() => {
      const el = document.querySelector('.watch .time')
      const t = el?.textContent
      // only what is on screen: the control row shows once the play answer is there
      if (t && el?.closest('footer')?.style.display !== 'none' && window.shownTimes.at(-1) !== t) window.shownTimes.push(t)
    }).observe(document, { subtree: true, childList: true, characterData: true })
  })
  await page.goto(`${base}${path}`)
  const now = () => page.evaluate(() => /** @type {HTMLVideoElement} */ (document.querySelector('.watch video'))?.currentTime ?? 0)
  const reached = (/** @type {number} */ t) => page.waitForFunction((x) => /** @type {HTMLVideoElement} */ (document.querySelector('.watch video'))?.currentTime >= x, t, { timeout: WAIT })
    .then(() => true, () => false)
  check(await reached(53), `the resumed film plays on from 52 s (at ${(await now()).toFixed(1)} s)`)
  const shown = await page.evaluate(() => window.shownTimes)
  check(shown.length > 0 && shown.every((t) => !t.startsWith('0:00')), `the time shown after resuming is never 0:00: ${shown.slice(0, 4).join(', ')}`)

  // The place on the bar of a time: the bar's ends are half a thumb in from its edges.
  const bar = async () => page.$eval('.watch input.seek', (/** @type {HTMLInputElement} */ el) => {
    const r = el.getBoundingClientRect()
    return { x: r.left, y: r.top + r.height / 2, w: r.width, max: Number(el.max) }
  })
  let moves = 0
  const showControls = () => page.mouse.move(300 + (moves++ % 40), 200)
  const at = (/** @type {{ x: number, w: number, max: number }} */ b, /** @type {number} */ t) => b.x + 8 + ((b.w - 16) * t) / b.max
  const within = async (/** @type {number} */ t, /** @type {string} */ what) => {
    const ok = await page.waitForFunction((x) => {
      const v = /** @type {HTMLVideoElement} */ (document.querySelector('.watch video'))
      return v && !v.seeking && Math.abs(v.currentTime - x) < 1.5
    }, t, { timeout: WAIT }).then(() => true, () => false)
    const landed = await now()
    check(ok && (await reached(landed + 1)), `${what} lands at ${t} s and plays on (at ${landed.toFixed(1)} s)`)
  }
  await showControls()
  let b = await bar()
  await page.mouse.click(at(b, 40), b.y)
  await within(40, 'a click on the seek bar at 40 s')
  // The slider keeps the focus after the click; the controls hide all the same.
  const focused = await page.evaluate(() => document.activeElement?.classList.contains('seek'))
  const hidden = await page.waitForSelector('.watch.bare', { timeout: WAIT }).then(() => true, () => false)
  check(hidden, `the controls hide after a click on the seek bar (the slider ${focused ? 'has' : 'lost'} the focus)`)

  await showControls()
  b = await bar()
  await page.mouse.move(at(b, 20), b.y)
  await page.mouse.down()
  for (let t = 22; t <= 70; t += 4) await page.mouse.move(at(b, t), b.y)
  await page.mouse.move(at(b, 66), b.y)
  await page.mouse.up()
  await within(66, 'a drag of the seek bar let go at 66 s')

  // The end: the next episode is offered and plays.
  await showControls()
  b = await bar()
  await page.mouse.click(at(b, 88), b.y)
  const offered = await page.waitForSelector('.watch .next', { timeout: WAIT }).then(async (e) => (await e.textContent()) ?? '', () => '')
  check(offered.includes('The next one'), `the end of the episode offers the next one: "${offered}"`)
  if (offered) {
    await page.click('.watch .next button')
    check(await arrived(page, '/watch/77'), 'and plays it')
  }
}

// The player on its fixture, on a server of its own (the whole run plays it on the first server).
/** @param {Browser} browser */
export async function player(browser) {
  const dir = mkdtempSync(join(tmpdir(), 'brindel-e2e-player-'))
  const { child, port } = await startServer(dir)
  try {
    await playFixture(browser, `http://127.0.0.1:${port}`)
  } finally {
    await stopServer(child)
    rmSync(dir, { recursive: true, force: true })
  }
}

// HLS of a short film made here with ffmpeg (fMP4 fragments, two audio languages, a WebVTT
// track), served to the page through Playwright under the addresses a play answer names.
/**
 * @param {Browser} browser
 * @param {string} base
 */
export async function playFixture(browser, base) {
  const dir = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-hls-')))
  const { context, page } = await adminPage(browser, base)
  try {
    const hls = (/** @type {string} */ out, /** @type {string} */ input, /** @type {string[]} */ codec) => spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', input, ...codec, '-f', 'hls', '-hls_time', '2',
      '-hls_playlist_type', 'vod', '-hls_segment_type', 'fmp4', '-hls_fmp4_init_filename', 'init.mp4', '-hls_segment_filename',
      join(dir, out, 's%d.m4s'), join(dir, out, 'index.m3u8')])
    for (const d of ['v', 'a0', 'a1']) mkdirSync(join(dir, d))
    const made = [
      hls('v', 'testsrc2=size=640x360:rate=25:duration=90', ['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '50']),
      hls('a0', 'sine=frequency=440:duration=90', ['-c:a', 'aac', '-ac', '2']),
      hls('a1', 'sine=frequency=880:duration=90', ['-c:a', 'aac', '-ac', '2']),
    ]
    check(made.every((m) => m.status === 0), `ffmpeg made the HLS film${made.every((m) => m.status === 0) ? '' : ': ' + made.map((m) => m.stderr).join('')}`)
    writeFileSync(join(dir, 'subs.vtt'), 'WEBVTT\n\n00:00:00.000 --> 00:01:30.000\nA line of the film\n')
    writeFileSync(join(dir, 'subs.ass'), ['[Script Info]', 'ScriptType: v4.00+', 'PlayResX: 640', 'PlayResY: 360', '',
      '[V4+ Styles]', 'Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, ' +
      'Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding',
      'Style: Default,Liberation Sans,40,&H0000FFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,2,0,2,10,10,10,1', '',
      '[Events]', 'Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text',
      'Dialogue: 0,0:00:00.00,0:01:30.00,Default,,0,0,0,,Styled {\\i1}ASS{\\i0} line', ''].join('\n'))
    // The level curve of the French sound: 0.1 s steps, usual −23 LUFS, a loud passage.
    const lufs = (/** @type {number} */ x) => (x + 80) * 2
    const curve = Buffer.from([1, lufs(-23), ...new Array(100).fill(lufs(-23)), ...new Array(50).fill(lufs(-10)), ...new Array(150).fill(lufs(-23))])
    const master = ['#EXTM3U', '#EXT-X-VERSION:7', '#EXT-X-INDEPENDENT-SEGMENTS',
      '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aac",LANGUAGE="en",NAME="English",DEFAULT=YES,AUTOSELECT=YES,CHANNELS="2",URI="/hls/tok/v/11.m3u8"',
      '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aac",LANGUAGE="fr",NAME="Français",DEFAULT=NO,AUTOSELECT=YES,CHANNELS="2",URI="/hls/tok/v/12.m3u8"',
      '#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="subs",LANGUAGE="en",NAME="English",DEFAULT=NO,AUTOSELECT=NO,FORCED=NO,URI="/hls/tok/t/31.m3u8"',
      '#EXT-X-STREAM-INF:BANDWIDTH=1200000,AVERAGE-BANDWIDTH=900000,CODECS="avc1.64001e,mp4a.40.2",RESOLUTION=640x360,FRAME-RATE=25.000,VIDEO-RANGE=SDR,AUDIO="aac",SUBTITLES="subs"',
      '/hls/tok/v/21.m3u8', ''].join('\n')
    const playlist = (/** @type {string} */ d) => readFileSync(join(dir, d, 'index.m3u8'), 'utf8').replace(/^(?!#)(\S+)$/gm, `/fx/${d}/$1`)
      .replace(/URI="([^"]+)"/, `URI="/fx/${d}/$1"`)
    const m3u8 = 'application/vnd.apple.mpegurl'
    await context.route('**/api/play/file/9?*', (route) => route.fulfill({ json: { ...fakePlayAnswer(9), duration: 90,
      audio: [{ stem_id: 11, lang: 'en', name: 'English', channels: 2, codec: 'mp4a.40.2', track: 0, default: true },
        { stem_id: 12, lang: 'fr', name: 'Français', channels: 2, codec: 'mp4a.40.2', track: 1 }],
      trick: { meta: { kind: 'trickplay', interval: 5, w: 160, h: 90, cols: 1, rows: 1, count: 18, format: 'jpeg' }, url: '/s/tok/41/pack' },
      subs: [{ stem_id: 31, kind: 'vtt', lang: 'en', name: 'English', url: '/s/tok/31', hls: 1 },
        { stem_id: 32, kind: 'ass', lang: 'en', name: 'English (styled)', url: '/s/tok/32' }] } }))
    await context.route('**/hls/tok/master.m3u8', (route) => route.fulfill({ body: master, contentType: m3u8 }))
    for (const [id, d] of /** @type {[number, string][]} */ ([[21, 'v'], [11, 'a0'], [12, 'a1']])) {
      await context.route(`**/hls/tok/v/${id}.m3u8`, (route) => route.fulfill({ body: playlist(d), contentType: m3u8 }))
    }
    await context.route('**/fx/**', (route) => route.fulfill({ body: readFileSync(join(dir, new URL(route.request().url()).pathname.slice(4))),
      contentType: 'video/mp4' }))
    await context.route('**/s/tok/31', (route) => route.fulfill({ body: readFileSync(join(dir, 'subs.vtt')), contentType: 'text/vtt' }))
    await context.route('**/s/tok/32', (route) => route.fulfill({ body: readFileSync(join(dir, 'subs.ass')), contentType: 'text/x-ssa; charset=utf-8' }))
    const thumb = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=160x90', '-frames:v', '1', '-f', 'mjpeg', '-'])
    await context.route('**/s/tok/41/pack/*', (route) => route.fulfill({ body: thumb.stdout, contentType: 'image/jpeg' }))
    await context.route('**/s/tok/1/levels', (route) => route.fulfill({ body: curve, contentType: 'application/octet-stream' }))
    await playTitle(page, base, { path: '/watch/9?preview=1', audio: 12, audioPlaylist: '/hls/tok/v/12.m3u8', sub: 31,
      cue: 'A line of the film', ass: 32, levels: '/s/tok/1/levels', thumbs: { interval: 5, url: '/s/tok/41/pack' } })

    // The same film as an episode resumed at 52 s, with no seek thumbnails and a next episode.
    const second = await context.newPage()
    await markOnboarded(second)
    await second.route('**/api/progress', (route) => route.fulfill({ json: { screen_left: 3600 } }))
    await second.route('**/api/play/file/9?*', (route) => route.fulfill({ json: { ...fakePlayAnswer(9), duration: 90, position: 52,
      next: { slot: 77, label: 'S1E2 · The next one' } } }))
    await second.route('**/api/play/77?*', (route) => route.fulfill({ json: { ...fakePlayAnswer(77), duration: 90 } }))
    await seekBar(second, base, '/watch/9?preview=1')
    await second.close()
  } finally {
    await context.close()
    rmSync(dir, { recursive: true, force: true })
  }
}
