// @ts-check
import { spawnSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { posterPictures } from './pictures.mjs'
import { admin, password, WAIT, check, startServer, fetchRaw, signIn, arrived, until, apiCall, waitingContext, setUp, setUpDirect, jobsDone, stopServer, pending, adminPage, routed, withoutPlayback, playAddress } from '../kit.mjs'
import { playTitle } from './playback.mjs'

/** @typedef {import('playwright-core').Browser} Browser */
/** @typedef {import('playwright-core').Page} Page */
/** @typedef {import('../kit.mjs').VueRoot} VueRoot */
/** @typedef {import('../kit.mjs').Api} Api */

// What a viewer of the server does: signs in through the form, finds the film on the home
// page, opens its page and plays it from there; the video decodes frames and its position moves on, with no
// console error under the page's CSP.
/**
 * @param {Browser} browser
 * @param {string} base
 * @param {{ viewer: string, password: string, name: string }} who the viewer and the film's name
 */
export async function viewerPlaysFromHome(browser, base, { viewer, password: pass, name }) {
  const context = await browser.newContext()
  context.setDefaultTimeout(WAIT)
  context.setDefaultNavigationTimeout(WAIT)
  try {
    const page = await context.newPage()
    /** @type {string[]} */
    const errors = []
    // The page asks for the home rows before it knows nobody is signed in: those answer 401.
    let signedIn = false
    page.on('console', (m) => {
      const where = m.location()?.url || ''
      if (m.type() !== 'error' || pending.some((p) => where.endsWith(p))) return
      if (!signedIn && m.text().includes('401')) return
      errors.push(`${m.text()} (${where})`)
    })
    page.on('pageerror', (e) => errors.push(String(e)))
    await page.goto(`${base}/`)
    check(await arrived(page, '/login?next=/'), 'a signed-out visitor of the home page is asked to sign in')
    await signIn(page, viewer, pass)
    check(await arrived(page, '/'), 'the viewer signs in through the form and lands on the home page')
    signedIn = true
    // A library of one film: the film is the hero or in one of the rows (a title the hero
    // shows is in no row; the first filling of a library is not "Recently added").
    const tile = `.home .row .tile`
    const where = await page.waitForSelector(`.home .hero[data-id] h1, ${tile} .name`)
      .then(async (e) => ({ shown: (await e.textContent())?.trim(), hero: !!(await page.$('.home .hero[data-id]')) }), () => ({ shown: '', hero: false }))
    const shown = where.shown
    check(shown === name, `the home page shows the film: "${shown}"`)
    if (shown !== name) return
    const id = await page.getAttribute(where.hero ? '.home .hero' : tile, 'data-id')
    await page.click(where.hero ? '.home .hero a.more' : `${tile} a.cover`)
    check(await arrived(page, `/work/${id}`), 'choosing the film opens its page')
    const title = await page.waitForSelector('.work .hero h1').then(async (e) => (await e.textContent()) ?? '', () => '')
    check(title === name, `the page names the film: "${title}"`)
    const playAnswer = page.waitForResponse((r) => /^\/api\/play\/\d+$/.test(new URL(r.url()).pathname))
    await page.click('.work .hero button.play')
    check(await arrived(page, await playAddress(page)), 'its play button opens the player')
    const played = await page.waitForFunction(() => {
      const v = /** @type {HTMLVideoElement} */ (document.querySelector('.watch video'))
      return v && v.currentTime >= 2 && v.getVideoPlaybackQuality().totalVideoFrames > 0 &&
        { at: v.currentTime, frames: v.getVideoPlaybackQuality().totalVideoFrames }
    }, null, { timeout: WAIT }).then((h) => h.jsonValue(), () => null)
    check(!!played && !(await page.$('.watch .message')), `the film plays in the page: ${JSON.stringify(played)}`)

    // Stopped at 40 %: the home page's continue card shows the picture where the viewer
    // stopped (a seek-thumbnail tile), its placeholder until the picture comes.
    const interval = (await (await playAnswer).json().catch(() => ({}))).trick?.meta?.interval
    await page.evaluate(() => { /** @type {HTMLVideoElement} */ (document.querySelector('.watch video')).currentTime = 16 })
    const sought = await page.waitForFunction(() => {
      const v = /** @type {HTMLVideoElement} */ (document.querySelector('.watch video'))
      if (!v || v.seeking || v.currentTime < 16) return false
      v.pause()
      return true
    }, null, { timeout: WAIT }).then(() => true, () => false)
    const reported = await until(async () => {
      const rows = (await apiCall(page, 'GET', '/api/home')).json?.rows ?? []
      const card = rows.find((/** @type {{ id: string }} */ r) => r.id === 'continue')?.items?.[0]
      return card && Math.abs(card.progress - 0.4) < 0.05 ? card : null
    })
    check(sought && !!reported, `the viewer stops at 16 s of 40 s and the continue card says so: ${JSON.stringify(reported ?? null)}`)
    /** @type {(value?: unknown) => void} */
    let release = () => {}
    const held = new Promise((resolve) => { release = resolve })
    const stills = /\/api\/media\/\d+\/still\/\d+/
    await page.route(stills, async (route) => {
      await held
      await route.continue()
    })
    await page.goto(`${base}/`)
    const card = '.home .row[data-row=continue] .tile .cover.still'
    const still = await page.waitForSelector(`${card} img.real`).then(async (e) => (await e.getAttribute('src')) ?? '', () => '')
    const stillTile = interval > 0 ? Math.floor(16 / interval) : -1
    check(new RegExp(`^/api/media/\\d+/still/${stillTile}\\?v=\\d+-\\d+$`).test(still),
      `the continue card asks for the still at 16 s (a tile every ${interval} s: ${stillTile}): "${still}"`)
    check(!!(await page.$(`${card} img.placeholder`)), 'the resume still shows its placeholder while it comes')
    release()
    const loaded = await page.waitForFunction((sel) => {
      const img = /** @type {HTMLImageElement | null} */ (document.querySelector(sel))
      return img && img.complete && img.naturalWidth > 0 && img.naturalWidth
    }, `${card} img.real`, { timeout: WAIT }).then((h) => h.jsonValue(), () => 0)
    check(Number(loaded) > 0, `the resume still is shown on the continue card (${loaded} pixels wide)`)
    await page.unroute(stills)
    check(errors.length === 0, `from the home page to the player without console errors${errors.length ? ': ' + errors.join(' | ') : ''}`)
  } finally {
    await context.close()
  }
}

// The colour dialog of a washed-out file: a 10-bit HEVC film of dim pictures tagged BT.709 in
// BT.2020 primaries, encoded by the server, which finds it "washed" on its seek thumbnails; the
// dialog shows the suggestion, previews it beside the file as it is, and applies it.
/** @param {Browser} browser */
export async function colorDialog(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-colors-')))
  const films = join(root, 'films')
  const store = join(root, 'store')
  mkdirSync(join(films, 'Washed (2020)'), { recursive: true })
  mkdirSync(store)
  const film = join(films, 'Washed (2020)', 'Washed (2020).mkv')
  // 220 s: the seek thumbnails come every 10 s, and the statistics count from 20 pictures. The
  // colours are the picture's alone: 2 s of sound, whose measure and encode would otherwise
  // take most of the pass.
  const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i',
    'testsrc2=size=320x180:rate=2:duration=220,drawbox=x=120:y=50:w=80:h=80:color=black:t=fill,' +
      'lutyuv=y=16+(val-16)*0.62:u=128+(val-128)*0.5:v=128+(val-128)*0.5,format=yuv420p10le',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', '-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params',
    'log-level=error', '-g', '2', '-color_primaries', 'bt2020', '-color_trc', 'bt709', '-colorspace', 'bt2020nc',
    '-c:a', 'aac', film])
  check(made.status === 0, `ffmpeg made the washed film${made.status === 0 ? '' : ': ' + made.stderr}`)
  const { child, port } = await startServer(join(root, 'data'), { BRINDEL_STABLE_SECONDS: '0', BRINDEL_E2E_ADMIN: admin,
    BRINDEL_E2E_PASSWORD: password }, ['--films'])
  const base = `http://127.0.0.1:${port}`
  const context = await waitingContext(browser)
  try {
    const page = await context.newPage()
    await page.goto(`${base}/login`)
    /** @type {Api} */
    const api = (method, path, body) => apiCall(page, method, path, body)
    await setUp(api, [
      ['POST', '/api/auth/login', { username: admin, password }],
      ['POST', '/api/admin/sources', { path: films, mode: 'watch' }],
      ['POST', '/api/admin/stores', { path: store }],
      ['POST', '/api/onboarding/library'],
      ['POST', '/api/onboarding/complete'],
    ], 'colour dialog setup')
    // Observed state: the first pass committed its seek thumbnails, whose colours were judged.
    const found = await until(async () => {
      const jobs = (await api('GET', '/api/admin/jobs?state=all')).json?.items ?? []
      const failed = jobs.find((/** @type {import('../kit.mjs').Job} */ j) => ['probe', 'normalize', 'chunk'].includes(j.kind) && j.state === 'failed')
      if (failed) return { failed }
      const pass = jobs.find((/** @type {import('../kit.mjs').Job} */ j) => j.kind === 'normalize' && j.arg === '0' && j.state === 'done')
      if (!pass) return null
      const v = await api('GET', `/api/admin/media/${pass.ref}/colors`)
      return v.json?.reason ? { media: pass.ref, view: v.json } : null
    }, 8 * WAIT)
    const media = found?.media
    check(found?.view?.reason === 'washed', `the server finds the film washed out: ${JSON.stringify(found)}`)
    if (!media) return
    await page.goto(`${base}/admin/media/${media}/colors`)
    const reason = await page.waitForSelector('[data-test="colors-reason"]', { timeout: WAIT })
      .then((e) => e.getAttribute('data-reason'), () => '')
    const suggest = await page.textContent('[data-test="colors-suggest"]').catch(() => '')
    check(reason === 'washed' && suggest === 'smpte2084 · bt2020 · bt2020nc · tv',
      `the dialog shows the issue and the suggestion: ${reason}, "${suggest}"`)
    const chosen = await page.$eval('[data-test="colors-transfer"]', (/** @type {HTMLSelectElement} */ e) => e.value).catch(() => '')
    check(chosen === 'smpte2084', `the lists start at the suggestion: ${chosen}`)
    // A moment picked on the seek thumbnails; both stills drawn.
    await page.click('[data-test="colors-tile-5"]')
    const drawn = await page.waitForFunction(() => ['as-is', 'fixed'].every((k) => {
      const img = /** @type {HTMLImageElement | null} */ (document.querySelector(`[data-test="colors-still-${k}"]`))
      return img?.complete && img.naturalWidth > 0 && img.src.includes('t=50.')
    }), null, { timeout: WAIT }).then(() => true, () => false)
    check(drawn, 'the stills as it is and with the suggested tags are drawn at the moment picked')
    await page.click('[data-test="colors-apply"]')
    const madeAgain = await page.waitForSelector('[data-test="colors-made"]', { timeout: WAIT }).then(async (e) => (await e.textContent()) ?? '', () => '')
    const fixShown = await page.waitForSelector('[data-test="colors-fix"]', { timeout: WAIT }).then(async (e) => (await e.textContent()) ?? '', () => '')
    check(madeAgain === '1 file made again' && fixShown === 'smpte2084 · bt2020 · bt2020nc · tv',
      `applied: "${madeAgain}", the stored fix "${fixShown}"`)
    const queued = (await api('GET', '/api/admin/jobs?state=all')).json?.items ?? []
    check(queued.some((/** @type {import('../kit.mjs').Job} */ j) => j.kind === 'normalize' && j.ref === media && j.arg === '0' && j.state !== 'done'),
      'the film is encoded again')
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(root, { recursive: true, force: true })
  }
}

// A title the server itself prepared, played in the page: a 40 s film with English and French
// sound and English SRT subtitles goes into a watched folder of a server of its own; the
// scanner finds it, the server places it on a film of its own (--films), the pipeline probes
// it, encodes its first pass in chunks and commits it; a viewer plays the file and is told
// that a title this server does not have is not available; the administrator's preview plays it through the real playback routes
// (/api/play/file, the master and media playlists, the stems by byte range, the seek
// thumbnails), and a browser that cannot play it reports the incident the server records.
/** @param {Browser} browser */
export async function pipelineTitle(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-title-')))
  const films = join(root, 'films')
  const store = join(root, 'store')
  mkdirSync(join(films, 'Film (2020)'), { recursive: true })
  mkdirSync(store)
  const film = join(films, 'Film (2020)', 'Film (2020).mkv')
  const cue = 'A line of the film'
  const srt = join(root, 'subs.srt')
  writeFileSync(srt, `1\n00:00:00,000 --> 00:00:40,000\n${cue}\n\n`)
  const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=40',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=40', '-f', 'lavfi', '-i', 'sine=frequency=660:duration=40', '-i', srt,
    '-map', '0:v', '-map', '1:a', '-map', '2:a', '-map', '3:s', '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '50', '-c:a', 'aac',
    '-ac', '2', '-c:s', 'srt', '-metadata:s:a:0', 'language=eng', '-metadata:s:a:1', 'language=fra', '-metadata:s:s:0', 'language=eng',
    film])
  check(made.status === 0, `ffmpeg made the film${made.status === 0 ? '' : ': ' + made.stderr}`)

  const viewer = 'vic'
  const { child, port } = await startServer(join(root, 'data'), { BRINDEL_STABLE_SECONDS: '0', BRINDEL_E2E_ADMIN: admin,
    BRINDEL_E2E_PASSWORD: password, BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--films', '--posters'])
  const base = `http://127.0.0.1:${port}`
  const context = await waitingContext(browser)
  try {
    const page = await context.newPage()
    await page.goto(`${base}/login`)
    // The setup through its routes: the watched folder and the store.
    /** @type {(method: string, path: string, body?: unknown, on?: Page) => Promise<import('../kit.mjs').ApiAnswer>} */
    const api = (method, path, body, on = page) => apiCall(on, method, path, body)
    /** @type {import('../kit.mjs').SetupStep[]} */
    const steps = [
      ['POST', '/api/auth/login', { username: admin, password }],
      ['POST', '/api/admin/sources', { path: films, mode: 'watch' }],
      ['POST', '/api/admin/stores', { path: store }],
      ['POST', '/api/onboarding/library'],
      ['POST', '/api/onboarding/complete'],
    ]
    await setUp(api, steps, 'setup')

    // The administrator's home page, open while the library is prepared: it says so, and the
    // film appears on it without a reload, from one request per burst of catalog events.
    const home = await context.newPage()
    const homeAsked = []
    home.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/home') homeAsked.push(Date.now())
    })
    let loads = 0
    home.on('load', () => loads++)
    await home.goto(`${base}/`)
    const preparing = home.waitForSelector('.home .preparing', { timeout: 8 * WAIT }).then(async (e) => (await e.textContent()) ?? '', () => '')
    const tile = home.waitForSelector('.home .tile', { timeout: 8 * WAIT }).then(() => Date.now(), () => 0)

    // Observed state: the first pass of the film's encode is done. The bound is for a loaded
    // machine; the wait ends as soon as the job says so.
    const t0 = Date.now()
    const passDone = await until(async () => {
      const r = await api('GET', '/api/admin/jobs?state=all')
      const items = r.json?.items ?? []
      const failed = items.find((/** @type {import('../kit.mjs').Job} */ j) => ['probe', 'normalize', 'chunk'].includes(j.kind) && j.state === 'failed')
      if (failed) return { failed }
      const pass = items.find((/** @type {import('../kit.mjs').Job} */ j) => j.kind === 'normalize' && j.arg === '0' && j.state === 'done')
      return pass ? { media: pass.ref } : null
    }, 8 * WAIT)
    const media = passDone?.media
    const playable = Date.now()
    check(!!media, `the pipeline encodes the film's first pass${media ? ` in ${((Date.now() - t0) / 1000).toFixed(1)} s` : ': ' +
      JSON.stringify(passDone ?? (await api('GET', '/api/admin/jobs?state=all')).json)}`)
    if (!media) return
    const prepared = await preparing
    check(/being prepared: \d+ files? found, \d+ ready/.test(prepared), `the home page says the library is being prepared: "${prepared}"`)
    const shown = await tile
    check(shown > 0 && shown - playable < 5000 && loads === 1,
      `the film appears on the open home page without a reload (${shown ? ((shown - playable) / 1000).toFixed(1) + ' s after the pass was seen done' : 'never'}, ${loads} load)`)
    console.log(`GET /api/home asked ${homeAsked.length} times by the open home page while the library was prepared`)
    await home.close()

    await viewerPlaysFromHome(browser, base, { viewer, password, name: 'Film (2020)' })

    // A viewer plays the file (file=1) with a playback of their own.
    const seen = await waitingContext(browser)
    try {
      const watching = await seen.newPage()
      await watching.goto(`${base}/login`)
      const login = await api('POST', '/api/auth/login', { username: viewer, password }, watching)
      check(login.status === 200 && login.json?.user?.role === 'user', `the viewer signs in: ${login.text}`)
      const answered = watching.waitForResponse((r) => new URL(r.url()).pathname === `/api/play/file/${media}`)
      await watching.goto(`${base}/watch/${media}?file=1`)
      const answer = await (await answered).json()
      const moved = await watching.waitForFunction(() => /** @type {HTMLVideoElement} */ (document.querySelector('.watch video'))?.currentTime >= 2, null,
        { timeout: WAIT }).then(() => true, () => false)
      check(answer.token && moved && !(await watching.$('.watch .message')), `a viewer plays the file: ${JSON.stringify(answer.error ?? answer.master)}`)
      // Out of file=1 the id names a title's slot: this server has no slot 999999, and the
      // page says the title is not available.
      await watching.goto(`${base}/watch/999999`)
      const shown = await watching.waitForSelector('.watch .message p').then(async (e) => (await e.textContent()) ?? '', () => '')
      check(shown === 'This title is not available.', `a title the server cannot play for a viewer is not available: "${shown}"`)
      check(!(await watching.$('.watch .spinner')), 'and no spinner is left turning')
    } finally {
      await seen.close()
    }

    await playTitle(page, base, {
      path: `/watch/${media}?preview=1`, cue,
      fromAnswer: (a) => {
        check(a.audio?.length === 2 && a.subs?.length >= 1 && a.rungs?.length >= 1,
          `the play answer names the film's two sounds, its subtitles and its rungs: ${JSON.stringify({ audio: a.audio, subs: a.subs, rungs: a.rungs })}`)
        const fr = a.audio?.find((x) => x.lang?.startsWith('fr'))
        const en = a.subs?.find((x) => x.lang?.startsWith('en') && x.kind === 'vtt')
        const interval = a.trick?.meta?.interval ?? 0
        const trick = a.trick && interval > 0 ? { interval, url: a.trick.url } : undefined
        check(!!trick, `the play answer names the seek thumbnails: ${JSON.stringify(a.trick)}`)
        return { audio: fr?.stem_id, audioPlaylist: `/hls/${a.token}/v/${fr?.stem_id}`, sub: en?.stem_id, thumbs: trick }
      },
    })

    // A browser that cannot play it says so, and the server records the player's incident.
    const failing = await context.newPage()
    await withoutPlayback(failing)
    await failing.goto(`${base}/watch/${media}?preview=1`)
    const said = await failing.waitForSelector('.watch .message p').then(async (e) => (await e.textContent()) ?? '', () => '')
    check(said === 'This browser cannot play this video. Try another browser.', `a browser without MediaSource nor HLS says so: "${said}"`)
    const recorded = await until(async () => {
      const r = await api('GET', '/api/admin/incidents')
      const player = Array.isArray(r.json) ? r.json.find((c) => c.cause === 'player') : null
      return player?.titles?.find((/** @type {{ media_id: number }} */ t) => t.media_id === media) ? player : null
    })
    check(recorded?.total === 1 && recorded.titles[0].detail === 'no MediaSource nor HLS in this browser',
      `the server records the player's incident once: ${JSON.stringify(recorded)}`)

    // The film's poster through the picture component.
    await posterPictures({ browser, base, api: apiCall, check, until, WAIT,
      signIn: (p) => apiCall(p, 'POST', '/api/auth/login', { username: admin, password }) })

    await splashFrames(page, browser, base, { viewer, password })
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(root, { recursive: true, force: true })
  }
}

// The splash tab of the encoded film's sheet: the seek thumbnails' sheet shown, two frames kept
// from two tiles (each with its time), the second dragged before the first, the title switched
// to pictures from the video; the viewer's title answer then shows the frames in that order.
/**
 * @param {Page} page
 * @param {Browser} browser
 * @param {string} base
 * @param {{ viewer: string, password: string }} who
 */
export async function splashFrames(page, browser, base, { viewer, password: pass }) {
  await page.goto(`${base}/admin/catalog`)
  await page.fill('[data-test=catalog-search]', 'Film')
  const work = await page.waitForFunction(() => {
    const r = [.../** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-test=catalog-list] tbody tr'))]
    return r.length === 1 ? r[0].dataset.work : null
  }, null, { timeout: WAIT }).then((h) => h.jsonValue(), () => null)
  check(!!work, 'the catalogue lists the encoded film')
  if (!work) return
  await page.click('[data-test=catalog-list] tbody tr td:nth-child(2)')
  await page.click('[data-test=sheet-tabs] [data-tab=splash]')
  const tiles = await page.waitForSelector('[data-test=splash-tile]', { timeout: WAIT }).then(() => true, () => false)
  check(tiles, 'the splash tab shows the seek thumbnails\' sheet')
  if (!tiles) return
  const kept = () => page.$$eval('[data-test=splash-kept] li', (l) => l.map((x) => ({ id: Number(x.dataset.id), at: Number(x.dataset.at) })))
  // The first frame at a tile's time, the second where the scrubber is put.
  const tileTime = await page.$eval('[data-test=splash-tile]', (b) => Number(b.dataset.time))
  await page.click('[data-test=splash-tile]')
  await page.click('[data-test=splash-keep]')
  await page.waitForFunction(() => /** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-test=splash-kept] li')).length === 1, null, { timeout: WAIT })
  await page.$eval('[data-test=splash-scrub]', (/** @type {HTMLInputElement} */ e) => {
    e.value = '24'
    e.dispatchEvent(new Event('input'))
  })
  await page.click('[data-test=splash-keep]')
  await page.waitForFunction(() => /** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-test=splash-kept] li')).length === 2, null, { timeout: WAIT })
  const first = await kept()
  check(first.length === 2 && Math.abs(first[0].at - tileTime) < 0.5 && Math.abs(first[1].at - 24) < 0.5,
    `two frames are kept, at the tile's ${tileTime} s and at the scrubber's 24 s: ${JSON.stringify(first)}`)
  await page.dragAndDrop('[data-test=splash-kept] li >> nth=1', '[data-test=splash-kept] li >> nth=0')
  const reordered = await page.waitForFunction((was) => {
    const ids = [.../** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-test=splash-kept] li'))].map((x) => Number(x.dataset.id))
    return ids.length === 2 && ids[0] === was[1] && ids[1] === was[0] ? ids : null
  }, first.map((f) => f.id), { timeout: WAIT }).then((h) => h.jsonValue(), () => null)
  check(!!reordered, `the second frame dragged before the first: ${JSON.stringify(reordered ?? (await kept()))}`)
  await page.check('[data-test=splash-frames]')
  const mode = await until(async () => {
    const r = await apiCall(page, 'GET', `/api/admin/works/${work}/splash`)
    return r.json?.mode === 'frames' && r.json.frames?.every((/** @type {{ state: string }} */ f) => f.state === 'ready') ? r.json : null
  })
  check(!!mode, `the title shows pictures from the video, both frames taken: ${JSON.stringify(mode?.frames ?? null)}`)

  const seen = await waitingContext(browser)
  try {
    const viewerPage = await seen.newPage()
    await viewerPage.goto(`${base}/login`)
    await apiCall(viewerPage, 'POST', '/api/auth/login', { username: viewer, password: pass })
    const title = await apiCall(viewerPage, 'GET', `/api/works/${work}`)
    const frames = title.json?.frames ?? title.json?.card?.frames
    check(JSON.stringify(frames) === JSON.stringify(reordered),
      `the viewer's title answer shows the frames in the order kept: ${JSON.stringify(frames)} (${title.status})`)
  } finally {
    await seen.close()
  }
}

// The subtitle section of a media's detail, on a film made by ffmpeg and encoded by the
// pipeline (an untagged SubRip track, an English one whose text is markup, a Spanish one),
// with the fake OpenSubtitles and a translating chat model that holds its first answer until
// told: the untagged track previewed and named French, the markup shown as characters, the
// Spanish track dropped, subtitles found and one downloaded (pending, then a track), and a
// translation into German shown under way with its progress, then as a track.
/** @param {Browser} browser */
export async function mediaSubtitles(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-subtitles-')))
  const films = join(root, 'films')
  const store = join(root, 'store')
  mkdirSync(join(films, 'Subtitled Film'), { recursive: true })
  mkdirSync(store)
  const hostile = '<img src=x onerror=window.__hostile=1>'
  const srt = (/** @type {string} */ name, /** @type {string} */ text) => {
    const path = join(root, name)
    writeFileSync(path, `1\n00:00:01,000 --> 00:00:02,500\n${text}\n\n2\n00:00:03,000 --> 00:00:04,000\nFin\n\n`)
    return path
  }
  const escaped = hostile.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;')
  const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=5',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=5', '-i', srt('untagged.srt', 'Bonjour à tous'),
    '-i', srt('markup.srt', escaped), '-i', srt('spanish.srt', 'Hola a todos'),
    '-map', '0:v', '-map', '1:a', '-map', '2:s', '-map', '3:s', '-map', '4:s', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-g', '50', '-c:a', 'aac', '-c:s', 'srt', '-metadata:s:a:0', 'language=eng', '-metadata:s:s:1', 'language=eng',
    '-metadata:s:s:2', 'language=spa', join(films, 'Subtitled Film', 'Subtitled Film.mkv')])
  check(made.status === 0, `ffmpeg made the subtitled film${made.status === 0 ? '' : ': ' + made.stderr}`)

  const { child, port } = await startServer(join(root, 'data'), { BRINDEL_STABLE_SECONDS: '0', BRINDEL_E2E_ADMIN: admin,
    BRINDEL_E2E_PASSWORD: password }, ['--subtitles'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  /** @type {Api} */
  const api = (method, path, body) => apiCall(page, method, path, body)
  const text = (/** @type {string} */ sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')
  const track = (/** @type {string} */ key) => `[data-test=subtitle-section] li[data-key="${key}"]`
  try {
    await setUp(api, [
      ['POST', '/api/admin/sources', { path: films, mode: 'watch' }],
      ['POST', '/api/admin/stores', { path: store }],
      ['POST', '/api/onboarding/library'],
      ['POST', '/api/onboarding/complete'],
    ], 'the subtitles setup')
    // The film encoded, its three text tracks stored and nothing of it left to run.
    const media = await until(async () => (await api('GET', '/api/admin/media?q=Subtitled')).json?.[0]?.id, 8 * WAIT)
    check(!!media, 'the subtitled film is found')
    const settled = await until(async () => {
      const d = (await api('GET', `/api/admin/media/${media}`)).json
      const stored = (d?.subtitles ?? []).filter((/** @type {{ origin: string, text?: string }} */ v) => v.origin === 'source' && v.text).length === 3
      // Identification waits for a TMDB key that this server has not: it never settles.
      const busy = (d?.jobs ?? []).some((/** @type {import('../kit.mjs').Job} */ j) => j.kind !== 'identify' && (j.state === 'queued' || j.state === 'running'))
      return stored && !busy ? d : null
    }, 16 * WAIT)
    check(!!settled, `the film's three text tracks are stored: ${JSON.stringify(settled?.subtitles ?? [])}`)
    child.stdin.write('subtitles-setup\n')

    await page.goto(`${base}/admin/media/${media}`)
    await page.waitForSelector('[data-test=subtitle-section]')
    const keys = await page.$$eval('[data-test=subtitle-section] .tracks > li', (ls) => ls.map((l) => l.dataset.key))
    check(keys.join(',') === 't2,t3,t4', `the section lists the film's text tracks: ${keys.join(', ')}`)

    // The untagged track: its preview, then named French.
    check((await text(`${track('t2')} [data-test=lang]`)) === 'und', 'the untagged track shows its language undetermined')
    await page.click(`${track('t2')} button[data-act=preview]`)
    const preview = await page.waitForSelector(`${track('t2')} [data-test=preview]`).then(async (e) => (await e.textContent()) ?? '', () => '')
    check(preview.includes('Bonjour à tous'), `the preview shows the track's lines: "${preview}"`)
    await page.fill(`${track('t2')} .lang-input`, 'fr')
    await page.click(`${track('t2')} button[data-act=lang]`)
    const named = await page.waitForFunction((sel) => document.querySelector(sel)?.textContent?.trim() === 'fr',
      `${track('t2')} [data-test=lang]`, { timeout: WAIT }).then(() => true, () => false)
    check(named, 'the list shows "fr" for the track named French')

    // The track whose text is markup: shown as characters, never run.
    await page.click(`${track('t3')} button[data-act=preview]`)
    const shown = await page.waitForSelector(`${track('t3')} [data-test=preview] li`).then(async (e) => (await e.textContent()) ?? '', () => '')
    check(shown === hostile, `the markup of a preview shows as its characters: "${shown}"`)
    check(!(await page.$('[data-test=subtitle-section] img')), 'the preview adds no picture to the page')
    check(!(await page.evaluate(() => window.__hostile)), 'the preview runs nothing')

    // The Spanish track dropped, once confirmed.
    page.once('dialog', (d) => d.accept())
    await page.click(`${track('t4')} button[data-act=drop]`)
    const dropped = await page.waitForSelector(track('t4'), { state: 'detached' }).then(() => true, () => false)
    check(dropped, 'the dropped track leaves the list')

    // Subtitles found at OpenSubtitles; one downloaded shows pending, then as a track.
    await page.evaluate(() => {
      window.__pending = false
      new MutationObserver(() => {
        for (const l of /** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-test=subtitle-section] .tracks > li.pending')))
          if (l.querySelector('.origin')?.textContent === 'OpenSubtitles') window.__pending = true
      }).observe(document.body, { subtree: true, childList: true, attributes: true })
    })
    await page.click('[data-test=subtitle-section] button[data-act=find]')
    await page.waitForSelector('[data-test=found] .lang-group')
    const groups = await page.$$eval('[data-test=found] .lang-group h4', (hs) => hs.map((h) => h.textContent))
    check(groups.join(',') === 'en,fr', `the results come by language: ${groups.join(', ')}`)
    const english = await text('[data-test=found] li[data-file="90011"]')
    check(english.includes('Glass.Harbour.2019.1080p') && english.includes('matches this file') && english.includes('trusted'),
      `the English result is a hash match from a trusted uploader: "${english}"`)
    check((await text('[data-test=found] li[data-file="90021"]')).includes('machine translated'), 'the French result is marked machine translated')
    await page.click('[data-test=found] li[data-file="90011"] button[data-act=take]')
    const taken = await page.waitForFunction(() => document.querySelector('[data-test=found] li[data-file="90011"]')?.textContent?.includes('taken'),
      null, { timeout: WAIT }).then(() => true, () => false)
    check(taken, 'the downloaded result is marked taken')
    const stored = await page.waitForFunction(() => [.../** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-test=subtitle-section] .tracks > li'))]
      .some((l) => l.querySelector('.origin')?.textContent === 'OpenSubtitles' && l.querySelector('[data-test=lang]')?.textContent === 'en'
        && !l.classList.contains('pending')), null, { timeout: 4 * WAIT }).then(() => true, () => false)
    check(await page.evaluate(() => window.__pending), 'the downloaded file shows pending first')
    const listed = await page.$$eval('[data-test=subtitle-section] .tracks > li', (ls) => ls.map((l) => `${l.dataset.key}:${l.className}`))
    check(stored, `then it shows as an English track of OpenSubtitles: ${listed.join(', ')}`)
    // One track per language: the newest file takes the English place of the film's own.
    check(!(await page.$(track('t3'))), 'the film\'s English track gives way to it')

    // A translation into German: under way with its progress while the model holds its
    // answer, then a track of its own.
    await page.click('[data-test=subtitle-section] button[data-act=translate]')
    const underWay = await page.waitForFunction(() => /^de: \d+%$/.test(document.querySelector('[data-test=translating] li')?.textContent?.trim() ?? ''),
      null, { timeout: 2 * WAIT }).then(() => true, () => false)
    check(underWay, `the translation shows under way with its progress: "${await text('[data-test=translating] li')}"`)
    child.stdin.write('ai-release\n')
    const translated = await page.waitForFunction(() => [.../** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-test=subtitle-section] .tracks > li'))]
      .some((l) => l.querySelector('.origin')?.textContent === 'Translation' && l.querySelector('[data-test=lang]')?.textContent === 'de'
        && !l.classList.contains('pending')), null, { timeout: 4 * WAIT }).then(() => true, () => false)
    check(translated, 'the translation shows as a German track')
    check(!(await page.$('[data-test=translating]')), 'and no longer as under way')
  } catch (e) {
    check(false, `the subtitles scenario ends: ${/** @type {Error} */ (e).message.split('\n')[0]}`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(root, { recursive: true, force: true })
  }
}

// A 720p MPEG-2 film with AAC sound in a folder delivered as it is: no browser plays its
// video, so the server (--live: a video chip stands in for by libx264) converts it to H.264
// on the fly. A viewer plays it, seeks 40 s ahead and it plays on; a segment asked again is
// answered from the piece cache.
/** @param {Browser} browser */
export async function liveTitle(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-live-')))
  const films = join(root, 'films')
  const store = join(root, 'store')
  mkdirSync(join(films, 'Film (2021)'), { recursive: true })
  mkdirSync(store)
  const film = join(films, 'Film (2021)', 'Film (2021).mkv')
  const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=25:duration=70',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=70', '-map', '0:v', '-map', '1:a', '-c:v', 'mpeg2video', '-g', '25',
    '-b:v', '4M', '-c:a', 'aac', '-ac', '2', film])
  check(made.status === 0, `ffmpeg made the MPEG-2 film${made.status === 0 ? '' : ': ' + made.stderr}`)

  const viewer = 'val'
  const { child, port } = await startServer(join(root, 'data'), { BRINDEL_STABLE_SECONDS: '0', BRINDEL_E2E_ADMIN: admin,
    BRINDEL_E2E_PASSWORD: password, BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--films', '--live'])
  const base = `http://127.0.0.1:${port}`
  const context = await browser.newContext()
  context.setDefaultTimeout(WAIT)
  context.setDefaultNavigationTimeout(WAIT)
  try {
    const page = await context.newPage()
    await page.goto(`${base}/login`)
    /** @type {(method: string, path: string, body?: unknown, on?: Page) => Promise<import('../kit.mjs').ApiAnswer>} */
    const api = (method, path, body, on = page) => apiCall(on, method, path, body)
    await setUpDirect(api, films, store, 'live setup')
    // Observed state: the file's preparation for playing as it is is done.
    const prepared = await jobsDone(api, ['direct'])
    const media = prepared?.media
    check(!!media, `the MPEG-2 film is prepared to be played as it is${media ? '' : ': ' + JSON.stringify(prepared)}`)
    if (!media) return

    const seen = await browser.newContext()
    try {
      seen.setDefaultTimeout(WAIT)
      const watching = await seen.newPage()
      /** @type {{ path: string, id: number }[]} */
      const pieces = []
      watching.on('response', (r) => {
        const m = new URL(r.url()).pathname.match(/^\/s\/[^/]+\/(-\d+)\/(\d+)(?:\.m4s)?$/)
        if (m && r.status() === 200) pieces.push({ path: new URL(r.url()).pathname, id: Number(m[1]) })
      })
      await watching.goto(`${base}/login`)
      const login = await api('POST', '/api/auth/login', { username: viewer, password }, watching)
      check(login.status === 200, `the viewer signs in: ${login.text}`)
      const answered = watching.waitForResponse((r) => new URL(r.url()).pathname === `/api/play/file/${media}`)
      await watching.goto(`${base}/watch/${media}?file=1`)
      const answer = await (await answered).json()
      check(!!answer.token, `the converted film is admitted${answer.token ? '' : ': ' + JSON.stringify(answer)}`)
      const now = () => watching.evaluate(() => /** @type {HTMLVideoElement} */ (document.querySelector('.watch video'))?.currentTime ?? 0)
      const reached = (/** @type {number} */ t) => watching.waitForFunction((x) => /** @type {HTMLVideoElement} */ (document.querySelector('.watch video'))?.currentTime >= x, t,
        { timeout: 2 * WAIT }).then(() => true, () => false)
      check(await reached(3), `the film converted on the fly plays (at ${(await now()).toFixed(1)} s)`)
      check(!(await watching.$('.watch .message')), 'no playback error is shown')
      // Video pieces: -1 the file's own, -2999 to -1000 converted; the others are sound.
      const videos = pieces.filter((p) => p.id === -1 || (p.id <= -1000 && p.id >= -2999))
      check(videos.length > 0 && videos.every((p) => p.id !== -1),
        `its video pieces are converted qualities: ${[...new Set(pieces.map((p) => p.id))].join(', ')}`)
      const from = await now()
      await watching.$eval('.watch video', (/** @type {HTMLVideoElement} */ v, t) => { v.currentTime = t }, from + 40)
      check(await reached(from + 43), `after a seek 40 s ahead it plays on (${(await now()).toFixed(1)} s)`)
      check(!(await watching.$('.watch .message')), 'and no playback error is shown')
      const kept = videos[0]
      const again = kept ? await fetchRaw(port, kept.path) : null
      check(again?.status === 200 && again.headers['x-brindel-kept'] === '1',
        `a converted segment asked again comes from the piece cache: ${again?.status}, X-Brindel-Kept ${again?.headers['x-brindel-kept']}`)
    } finally {
      await seen.close()
    }
  } finally {
    await context.close()
    child.stdin.end()
    await new Promise((r) => child.on('exit', r))
    rmSync(root, { recursive: true, force: true })
  }
}

// A file played as it is whose sound Chromium cannot decode: a 20 s film with H.264 video and
// AC-3 5.1 sound in a folder delivered as it is. Its video is copied and its sound converted to
// AAC on the fly (Chromium has no AC-3 decoder): the decoded sound grows while it plays, a seek
// across a segment's boundary plays on, and with ?sound=light on the master the light group
// (stem -4000) plays.
/** @param {Browser} browser */
export async function convertedSound(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-sound-')))
  const films = join(root, 'films')
  const store = join(root, 'store')
  mkdirSync(join(films, 'Loud Film (2021)'), { recursive: true })
  mkdirSync(store)
  const made = join(root, 'Loud Film (2021).mkv')
  const film = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=20',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=20', '-map', '0', '-map', '1', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-g', '50', '-c:a', 'ac3', '-ac', '6', '-metadata:s:a:0', 'language=eng', made])
  check(film.status === 0, `ffmpeg made the AC-3 film${film.status === 0 ? '' : ': ' + film.stderr}`)
  // Moved in whole, so that the scanner never sees it half written.
  spawnSync('mv', [made, join(films, 'Loud Film (2021)')])
  const { child, port } = await startServer(join(root, 'data'), { BRINDEL_STABLE_SECONDS: '0', BRINDEL_E2E_ADMIN: admin,
    BRINDEL_E2E_PASSWORD: password }, ['--films'])
  const base = `http://127.0.0.1:${port}`
  const context = await waitingContext(browser)
  try {
    const page = await context.newPage()
    await page.goto(`${base}/login`)
    /** @type {(method: string, path: string, body?: unknown, on?: Page) => Promise<import('../kit.mjs').ApiAnswer>} */
    const api = (method, path, body, on = page) => apiCall(on, method, path, body)
    await setUpDirect(api, films, store, 'converted sound setup')
    // Observed state: the preparation for direct play and its side work are done.
    const ready = await jobsDone(api, ['direct', 'directextras'])
    const media = ready?.media
    check(!!media, `the film is prepared to be played as it is: ${JSON.stringify(ready)}`)
    if (!media) return
    const ac3 = await page.evaluate(() => window.MediaSource?.isTypeSupported('audio/mp4; codecs="ac-3"'))
    check(!ac3, 'this Chromium has no AC-3 decoder, so the sound must be converted')

    // Plays it, with the sound asked for on the page's side: its stem ids and decoded bytes.
    const play = async (/** @type {boolean} */ light) => {
      const p = await context.newPage()
      await p.route('**/api/progress', (route) => route.fulfill({ json: { screen_left: 3600 } }))
      const stems = new Set()
      p.on('request', (r) => {
        const m = new URL(r.url()).pathname.match(/^\/s\/[^/]+\/(-\d+)\//)
        if (m) stems.add(Number(m[1]))
      })
      if (light) {
        await p.route(/\/api\/play\//, routed(async (route) => {
          const res = await route.fetch()
          const json = await res.json()
          json.master += (json.master.includes('?') ? '&' : '?') + 'sound=light'
          await route.fulfill({ response: res, json })
        }))
      }
      const answered = p.waitForResponse((r) => /^\/api\/play\//.test(new URL(r.url()).pathname)).then((r) => r.json(), () => null)
      await p.goto(`${base}/watch/${media}?preview=1`)
      const answer = await answered
      const reached = (/** @type {number} */ t) => p.waitForFunction((x) => /** @type {HTMLVideoElement} */ (document.querySelector('.watch video'))?.currentTime >= x, t, { timeout: WAIT })
        .then(() => true, () => false)
      const decoded = () => p.evaluate(() => /** @type {HTMLVideoElement} */ (document.querySelector('.watch video'))?.webkitAudioDecodedByteCount ?? 0)
      const now = () => p.evaluate(() => /** @type {HTMLVideoElement} */ (document.querySelector('.watch video'))?.currentTime ?? 0)
      return { p, answer, stems, reached, decoded, now }
    }

    const full = await play(false)
    check(full.answer?.audio?.[0]?.stem_id === -3000, `the play answer offers the sound converted to AAC: ${JSON.stringify(full.answer?.audio)}`)
    check(await full.reached(3), `the film plays 3 s (at ${await full.now()} s)`)
    const d1 = await full.decoded()
    check(await full.reached(5), 'and plays on')
    const d2 = await full.decoded()
    check(d1 > 0 && d2 > d1, `the decoded sound grows while it plays (${d1} then ${d2} bytes)`)
    check(full.stems.has(-3000) && !full.stems.has(-100), `the converted sound's pieces are read, not the AC-3 ones: ${[...full.stems]}`)
    // A seek across the boundary of a segment (every 4 s or more) plays on.
    const at = await full.now()
    await full.p.evaluate((t) => { /** @type {HTMLVideoElement} */ (document.querySelector('.watch video')).currentTime = t }, Math.min(at + 9, 14))
    check(await full.reached(Math.min(at + 9, 14) + 2), `after a seek across a segment's boundary it plays on (${(await full.now()).toFixed(1)} s)`)
    check(!(await full.p.$('.watch .message')), 'no playback error is shown')
    await full.p.close()

    const light = await play(true)
    check(await light.reached(3), `with ?sound=light the film plays (at ${await light.now()} s)`)
    const l1 = await light.decoded()
    check(await light.reached(5) && (await light.decoded()) > l1 && l1 > 0, 'and its sound is decoded')
    check(light.stems.has(-4000) && !light.stems.has(-3000), `the light group's pieces are read: ${[...light.stems]}`)
    await light.p.close()
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(root, { recursive: true, force: true })
  }
}
