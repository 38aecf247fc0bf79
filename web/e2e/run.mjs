// Browser tests against the real server: starts the server program on a free loopback
// port with a fresh data folder, drives Debian's Chromium with playwright-core, and exits
// non-zero when a check fails.
//
// usage: node e2e/run.mjs <path of e2e_server> [shared | group or scenario …]
// Without names everything runs; "shared" runs only the checks on the first server; with the
// names of groups (media, catalog, admin, acquire, upkeep: see `groups`) or of scenarios
// only those run; "adminFigures" (the administration pages' paint times) only runs when named.
import { spawn, spawnSync } from 'node:child_process'
import { createHash, generateKeyPairSync, randomBytes } from 'node:crypto'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs'
import { request } from 'node:http'
import { createServer } from 'node:net'
import { deflateSync } from 'node:zlib'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { chromium } from 'playwright-core'
import { posterPictures } from './pictures.mjs'

const serverBin = process.argv[2]
const dataDir = mkdtempSync(join(tmpdir(), 'brindel-e2e-'))
// This machine's encoders, detected by the first server of the run and taken as found by the
// others (BRINDEL_E2E_CAPS): a detection runs a dozen test encodes. Within the suite, the
// record the whole run shares (BRINDEL_TEST_CAPS, set by scripts/ctest.sh).
const capsDir = mkdtempSync(join(tmpdir(), 'brindel-e2e-caps-'))
const capsFile = process.env.BRINDEL_TEST_CAPS || join(capsDir, 'caps.json')
// The administrator the server starts with.
const admin = 'ada'
const password = randomBytes(12).toString('base64url')
// The bound of every wait for what the page shows. A check is decided by what the page
// reaches, never by how soon: the bound only ends a wait for something that is not coming,
// and is long enough for a loaded machine.
const WAIT = 60000
const failures = []
const check = (ok, what) => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`)
  if (!ok) failures.push(what)
}

// The server on a data folder; by default with the administrator above and the fake TMDB.
function startServer(dir = dataDir, env = { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, args = ['--fake-tmdb', '--jobs']) {
  return new Promise((resolve, reject) => {
    const child = spawn(serverBin, [dir, ...args], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, BRINDEL_COLOR: 'never',
      BRINDEL_E2E_CAPS: capsFile, ...env },
    })
    let out = ''
    child.stdout.on('data', (d) => {
      out += d
      const m = out.match(/listening (\d+)/)
      const key = out.match(/fake-tmdb-key (\S+)/)
      const kids = out.match(/kids-session (\S+)/)
      const ai = out.match(/fake-ai (\S+) (\S+)/)
      const os = out.match(/fake-os-key (\S+)/)
      const releases = out.match(/releases-title (\d+)/)
      const jf = out.match(/fake-mediaserver (\S+) (\S+)/)
      const upgrade = out.match(/upgrade-title (\d+)/)
      const unlisted = out.match(/unlisted-indexer (\S+)/)
      if (m) resolve({ child, port: Number(m[1]), tmdbKey: key ? key[1] : '', kidsSession: kids ? kids[1] : '',
        aiURL: ai ? ai[1] : '', aiKey: ai ? ai[2] : '', osKey: os ? os[1] : '', releasesTitle: releases ? Number(releases[1]) : 0,
        jfURL: jf ? jf[1] : '', jfKey: jf ? jf[2] : '', upgradeTitle: upgrade ? Number(upgrade[1]) : 0,
        unlistedIndexer: unlisted ? unlisted[1] : '' })
    })
    child.on('exit', (code) => reject(new Error(`server ended with ${code}`)))
  })
}

function fetchRaw(port, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path, headers }, (res) => {
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }))
    })
    req.on('error', reject)
    req.end()
  })
}

async function signIn(page, username, pass) {
  await page.waitForSelector('form input[autocomplete=username]')
  await page.fill('form input[autocomplete=username]', username)
  await page.fill('form input[type=password]', pass)
  await page.click('form button')
}

// True once the page is at the address, false when it does not get there in time.
// `where` is the path and query the page must reach, with its query decoded (the router
// writes "next=/onboarding" for "next=%2Fonboarding").
function at(where) {
  return (url) => url.pathname + decodeURIComponent(url.search) === where
}

function arrived(page, where) {
  return page.waitForURL(at(where), { timeout: WAIT }).then(
    () => true,
    () => {
      console.log(`     (at ${page.url()})`)
      return false
    },
  )
}

// Asks `probe` every half second until it gives something (which it returns), or null once
// `limit` ms have passed. For states the test reads from the server, not from the page.
async function until(probe, limit = WAIT) {
  const end = Date.now() + limit
  for (;;) {
    const v = await probe()
    if (v) return v
    if (Date.now() >= end) return null
    await new Promise((r) => setTimeout(r, 500))
  }
}

// One JSON request from the page (its cookies, the X-Brindel header): the status, the body
// as JSON when it is JSON, and as text.
function apiCall(page, method, path, body) {
  return page.evaluate(async ([m, p, b]) => {
    const r = await fetch(p, { method: m, headers: { 'X-Brindel': '1', 'Content-Type': 'application/json' },
      body: b === undefined ? undefined : JSON.stringify(b) })
    const text = await r.text()
    let json = null
    try {
      json = JSON.parse(text)
    } catch {}
    return { status: r.status, json, text }
  }, [method, path, body])
}

// A browser context whose waits and navigations are bounded by WAIT.
async function waitingContext(browser) {
  const context = await browser.newContext()
  context.setDefaultTimeout(WAIT)
  context.setDefaultNavigationTimeout(WAIT)
  return context
}

// Runs the setup requests in order, each checked for a 200 answer.
async function setUp(api, steps, what) {
  for (const [m, p, b] of steps) {
    const r = await api(m, p, b)
    check(r.status === 200, `${what}: ${m} ${p} → ${r.status}${r.status === 200 ? '' : ' ' + r.text}`)
  }
}

// Signs the administrator in and sets the server up with one source folder whose files are
// played as they are.
function setUpDirect(api, films, store, what) {
  return setUp(api, [
    ['POST', '/api/auth/login', { username: admin, password }],
    ['POST', '/api/admin/sources', { path: films, mode: 'direct' }],
    ['POST', '/api/admin/stores', { path: store }],
    ['POST', '/api/onboarding/library'],
    ['POST', '/api/onboarding/complete'],
  ], what)
}

// Observed state: { media } once a job of each kind is done (the media of the first kind's),
// { failed } once one of them or the probe has failed, null when neither comes.
function jobsDone(api, kinds) {
  return until(async () => {
    const items = (await api('GET', '/api/admin/jobs?state=all')).json?.items ?? []
    const failed = items.find((j) => ['probe', ...kinds].includes(j.kind) && j.state === 'failed')
    if (failed) return { failed }
    const done = kinds.map((k) => items.find((j) => j.kind === k && j.state === 'done'))
    return done.every(Boolean) ? { media: done[0].ref } : null
  }, 8 * WAIT)
}

// Ends a server started by startServer and waits for it to exit.
async function stopServer(child) {
  child.stdin.end()
  await new Promise((r) => child.on('exit', r))
}

function status(page) {
  return page.evaluate(async () => (await fetch('/api/status', { headers: { 'X-Brindel': '1' } })).json())
}

// API routes the first pages ask for whose subsystems are not part of this build yet.
const pending = []

function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    // The browser's own services (updates, accounts, autofill) would look up outside hosts:
    // every name but the loop-back ones resolves to nothing, so no query leaves the machine.
    // The player is opened by address, without a gesture: sound may start by itself.
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--autoplay-policy=no-user-gesture-required',
      '--disable-component-update', '--disable-sync', '--disable-quic',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'],
  })
}

// The scenarios that start a server of their own, in the groups CTest runs side by side
// (tests/e2e/CMakeLists.txt registers one test per group). A new scenario joins a group.
const groups = {
  media: [pipelineTitle, liveTitle, convertedSound, colorDialog, mediaSubtitles],
  catalog: [firstRun, household, identification, viewerPages, suggestions, adminCatalog, adminCuts, adminImages, adminCollections],
  admin: [profiles, filling, administration, passkeys, languageModels, openSubtitles, pairing, adminBackups, adminNetwork, adminConnect, adminProfiling, adminTraces],
  acquire: [acquisitionsSwitch, qualityProfiles, acquisitionsActivity, acquisitionsReleases, indexers, acquisitionsUpgrades, acquisitions, releaseWatch, adminTorrents],
  upkeep: [usageSwitch, adminStatus, adminMaintenance, adminImport, adminBootstrap],
}

// Only the named scenarios or groups; "player" plays the fixture on a server of its own;
// "adminFigures" is a measurement, run by `make bench`, never by the suite.
async function some(names) {
  const alone = { player, adminFigures, ...Object.fromEntries(Object.values(groups).flat().map((f) => [f.name, f])) }
  const unknown = names.filter((n) => !alone[n] && !groups[n])
  if (unknown.length) {
    throw new Error(`unknown scenarios ${unknown.join(', ')}; known: ${[...Object.keys(groups), ...Object.keys(alone)].join(', ')}`)
  }
  const chosen = names.flatMap((n) => groups[n] || [alone[n]])
  const browser = await launch()
  try {
    for (const scenario of chosen) await scenario(browser)
  } finally {
    await browser.close()
    rmSync(dataDir, { recursive: true, force: true })
    rmSync(capsDir, { recursive: true, force: true })
  }
  if (failures.length) {
    console.log(`${failures.length} browser checks failed`)
    process.exit(1)
  }
}

async function main() {
  const named = process.argv.slice(3)
  // "shared" alone: only the checks on the first server, without the scenarios that start a
  // server of their own (CTest runs those in groups beside it).
  const sharedOnly = named.length === 1 && named[0] === 'shared'
  if (named.length && !sharedOnly) return some(named)
  const { child, port, tmdbKey } = await startServer()
  const base = `http://127.0.0.1:${port}`
  let browser
  try {
    // The page and a client route share one tag and revalidate with 304.
    const root = await fetchRaw(port, '/')
    const route = await fetchRaw(port, '/work/5')
    check(root.status === 200 && root.headers['cache-control'] === 'no-cache', '/ answers the page with no-cache')
    check(!!root.headers.etag && root.headers.etag === route.headers.etag, '/ and /work/5 share one ETag')
    const again = await fetchRaw(port, '/work/5', { 'If-None-Match': root.headers.etag })
    check(again.status === 304, 'revalidation answers 304')
    check(root.headers['content-security-policy']?.includes("script-src 'self' 'wasm-unsafe-eval'"), 'the page carries the CSP')

    // Hashed assets come precompressed and cached for a year.
    const entry = root.body.toString().match(/\/assets\/index-[A-Za-z0-9_-]+\.js/)?.[0]
    check(!!entry, 'the page names its entry script')
    const asset = await fetchRaw(port, entry, { 'Accept-Encoding': 'gzip, br' })
    check(asset.headers['content-encoding'] === 'br', 'an asset is served from its Brotli sibling')
    check(asset.headers['cache-control'] === 'public, max-age=31536000, immutable', 'assets are immutable for a year')
    const plain = await fetchRaw(port, entry)
    const gz = await fetchRaw(port, entry, { 'Accept-Encoding': 'gzip' })
    console.log(`entry module: ${plain.body.length} bytes, ${asset.body.length} bytes as Brotli, ${gz.body.length} as gzip`)
    const preloaded = [...root.body.toString().matchAll(/href="(\/assets\/[A-Za-z0-9_-]+\.js)"/g)].map((m) => m[1])
    let preBr = 0
    for (const p of preloaded) preBr += (await fetchRaw(port, p, { 'Accept-Encoding': 'br' })).body.length
    console.log(`modules preloaded with it: ${preloaded.length}, ${preBr} bytes as Brotli`)
    const sheet = root.body.toString().match(/\/assets\/index-[A-Za-z0-9_-]+\.css/)?.[0]
    check(!!sheet, 'the page names the viewer style sheet')
    if (sheet) {
      const [p, b, g] = await Promise.all([fetchRaw(port, sheet), fetchRaw(port, sheet, { 'Accept-Encoding': 'br' }),
        fetchRaw(port, sheet, { 'Accept-Encoding': 'gzip' })])
      check(b.headers['content-encoding'] === 'br', 'the style sheet is served from its Brotli sibling')
      console.log(`viewer style sheet: ${p.body.length} bytes, ${b.body.length} bytes as Brotli, ${g.body.length} as gzip`)
    }

    browser = await launch()
    const context = await waitingContext(browser)
    const page = await context.newPage()
    const errors = []
    page.on('console', (m) => {
      if (m.type() !== 'error') return
      const where = m.location()?.url || ''
      if (pending.some((p) => where.endsWith(p))) return
      errors.push(m.text())
    })
    const pageErrors = []
    page.on('pageerror', (e) => {
      errors.push(String(e))
      pageErrors.push(String(e))
    })

    // Time to the first render of the sign-in form, measured in the page from the start of
    // the navigation (a cold cache), and as the test sees it.
    const t0 = Date.now()
    await page.goto(`${base}/login`)
    const rendered = await page.waitForFunction(
      () => document.querySelector('form input[autocomplete=username]') && performance.now(),
      null,
      { polling: 'raf', timeout: WAIT },
    )
    const inPage = await rendered.jsonValue()
    const paint = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? 0)
    console.log(`first render of /login: ${Math.round(inPage)} ms in the page (first paint ${Math.round(paint)} ms), ${Date.now() - t0} ms seen by the test`)
    check(errors.length === 0, `the page loads under the CSP without console errors${errors.length ? ': ' + errors.join(' | ') : ''}`)

    // A server that is not set up but has accounts asks a visitor to sign in first.
    await page.goto(`${base}/work/5`)
    check(await arrived(page, '/login?next=/onboarding'), 'a server not set up sends a signed-out visitor to /login?next=%2Fonboarding')

    // An empty sign-in names what is missing; a wrong password shows the server's message.
    await page.click('form button')
    check((await page.textContent('.error')) === 'Enter your username and password', 'an empty sign-in asks for the username and password')
    await signIn(page, admin, password + 'x')
    await page.waitForFunction(() => document.querySelector('.error')?.textContent === 'Incorrect username or password', null, { timeout: WAIT })
    check(page.url().includes('/login'), 'a wrong password stays on the sign-in page with the server message')

    // Signing in goes on to the setup, signed in.
    await signIn(page, admin, password)
    await arrived(page, '/onboarding')
    const signedIn = await status(page)
    check(signedIn.user?.username === admin && signedIn.user?.role === 'admin', `a user signs in${signedIn.user ? '' : ': ' + JSON.stringify(signedIn)}`)
    await page.goto(`${base}/work/5`)
    check(await arrived(page, '/onboarding'), 'a signed-in user of a server not set up is sent to /onboarding')

    // The metadata settings take the key the server's fake TMDB accepts, and show it masked.
    const meta = await page.evaluate(async (key) => {
      const r = await fetch('/api/admin/meta', { method: 'PUT', headers: { 'X-Brindel': '1', 'Content-Type': 'application/json' },
        body: JSON.stringify({ tmdb_key: key, langs: ['fr', 'en'] }) })
      return { status: r.status, body: await r.json() }
    }, tmdbKey)
    check(meta.status === 200 && meta.body.tmdb_key === tmdbKey.slice(0, 4) + '…' && meta.body.langs.join() === 'fr,en',
      `the metadata settings check the key against the fake TMDB${meta.status === 200 ? '' : ': ' + JSON.stringify(meta.body)}`)

    // From here on the status says the server is set up (the setup's own routes come later).
    let staleUser = null
    await page.route('**/api/status', routed(async (route) => {
      const res = await route.fetch()
      const body = await res.json()
      body.onboarded = true
      if (!body.user && staleUser) body.user = staleUser
      await route.fulfill({ status: res.status(), json: body })
    }))
    const meAsked = []
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/me') meAsked.push(r.method())
    })
    const go = (path) => page.evaluate((p) => document.querySelector('#root').__vue_app__.config.globalProperties.$router.push(p), path)
    await page.goto(`${base}/me`)
    await page.waitForFunction((u) => document.querySelector('.me .username')?.textContent === u, admin, { timeout: WAIT })
    check(meAsked.length === 1, `"My profile" reads /api/me (${meAsked.length} requests)`)
    await go('/')
    await page.click('header .who')
    await page.click('[role=menu] >> text=My profile')
    await page.waitForSelector('.me .username')
    check(meAsked.length === 1, `a viewer GET asked again is served from the cache (${meAsked.length} requests)`)
    // Signing in again as the same user is a POST that changes no user: it alone empties the cache.
    await go('/login')
    await signIn(page, admin, password)
    await arrived(page, '/')
    await go('/me')
    await page.waitForSelector('.me .username')
    check(meAsked.length === 2, `after a POST the next viewer GET reaches the server (${meAsked.length} requests)`)

    // The Jobs page lists the jobs, cancels a waiting one and retries a failed one.
    const errorsBefore = errors.length
    const jobState = (id) => page.evaluate(async (j) => {
      const r = await fetch('/api/admin/jobs?state=all', { headers: { 'X-Brindel': '1' } })
      return (await r.json()).items.find((x) => x.id === j)?.state
    }, id)
    const rowGone = (id) => page.waitForFunction((j) => !document.querySelector(`tr[data-job="${j}"]`), id, { timeout: WAIT })
      .then(() => true, () => false)
    await go('/admin/jobs')
    await page.waitForSelector('tr[data-job="1"]')
    check(!(await page.$('tr[data-job="2"]')), 'the Jobs page shows the waiting job and not the failed one by default')
    await page.click('tr[data-job="1"] button.cancel')
    check(await rowGone(1) && (await jobState(1)) === 'cancelled', 'the Jobs page cancels a waiting job')
    await page.selectOption('select[name=state]', 'failed')
    await page.waitForSelector('tr[data-job="2"]')
    check((await page.textContent('tr[data-job="2"] .about'))?.includes('The disk was gone'), 'a failed job shows its error, with a capital letter')
    await page.click('tr[data-job="2"] button.retry')
    check(await rowGone(2) && (await jobState(2)) === 'queued', 'the Jobs page retries a failed job')
    await page.selectOption('select[name=state]', 'all')
    await page.waitForSelector('tr[data-job="1"][data-state=cancelled]')
    check(!!(await page.$('tr[data-job="2"][data-state=queued]')), 'the view of all jobs shows both in their new states')
    await go('/admin/encoding')
    await page.waitForSelector('.jobs .empty')
    check(true, 'the encoding queue opens, empty')
    const jobErrors = errors.slice(errorsBefore)
    check(jobErrors.length === 0, `the Jobs page runs under the CSP without console errors${jobErrors.length ? ': ' + jobErrors.join(' | ') : ''}`)

    // The user menu signs out.
    await page.click('header .who')
    const entries = await page.$$eval('[role=menu] > *', (els) => els.map((e) => e.textContent.trim()))
    check(JSON.stringify(entries) === JSON.stringify(['Switch profile', 'My profile', 'Connect a device', 'Admin view', 'Administration', 'Sign out']),
      `the user menu of an administrator: ${entries.join(', ')}`)
    await page.click('[role=menu] >> text=Sign out')
    await arrived(page, '/login')
    check((await status(page)).user === null, 'signing out from the user menu ends the session')

    // A session that ends under a page: the status still names the user, the API says 401.
    await signIn(page, admin, password)
    await arrived(page, '/')
    staleUser = (await status(page)).user
    await context.clearCookies()
    await page.goto(`${base}/me`)
    check(await arrived(page, '/login?next=/me'), 'a 401 from the API sends the user to /login?next=%2Fme')

    // An account that must choose a profile first.
    await page.route('**/api/me', (route) => route.fulfill({ status: 409, json: { error: 'choose a profile' } }))
    await page.goto(`${base}/me`)
    check(await arrived(page, '/profiles?next=/me'), 'a 409 "choose a profile" sends the user to /profiles?next=%2Fme')
    check(pageErrors.length === 0, `no script error on any page${pageErrors.length ? ': ' + pageErrors.join(' | ') : ''}`)

    await playerFailures(browser, base)
    await playFixture(browser, base)
    if (!sharedOnly) {
      for (const scenario of Object.values(groups).flat()) await scenario(browser)
    }
  } finally {
    if (browser) await browser.close()
    await stopServer(child)
    rmSync(dataDir, { recursive: true, force: true })
    rmSync(capsDir, { recursive: true, force: true })
  }
  if (failures.length) {
    console.log(`${failures.length} browser checks failed`)
    process.exit(1)
  }
}

// A signed-in administrator's page on a server marked as set up.
async function adminPage(browser, base) {
  const context = await waitingContext(browser)
  const page = await context.newPage()
  await page.goto(`${base}/login`)
  const login = await page.evaluate(async ([u, p]) => {
    const r = await fetch('/api/auth/login', { method: 'POST', headers: { 'X-Brindel': '1', 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: u, password: p }) })
    return r.status
  }, [admin, password])
  check(login === 200, `the administrator signs in for the player (${login})`)
  await markOnboarded(page)
  return { context, page }
}

// A route's handler that lets its page close while one of its requests is being answered:
// the request goes with the page instead of ending the whole run. Any other error stands.
function routed(handler) {
  return async (route) => {
    try {
      await handler(route)
    } catch (e) {
      if (!/disposed|has been closed/.test(String(e?.message))) throw e
    }
  }
}

// The page's status says the server is set up.
function markOnboarded(page) {
  return page.route('**/api/status', routed(async (route) => {
    const res = await route.fetch()
    const body = await res.json()
    body.onboarded = true
    await route.fulfill({ status: res.status(), json: body })
  }))
}

// A play answer for a media the server does not have, used where the server has none to give.
function fakePlayAnswer(media) {
  return {
    token: 'tok', master: '/hls/tok/master.m3u8', media_id: media, title: 'A film', duration: 120, position: 0,
    audio: [{ stem_id: 11, lang: 'en', name: 'English', channels: 2, codec: 'mp4a.40.2', track: 0, default: true }],
    subs: [], chapters: [], target: -23, sounds: [],
    rungs: [{ id: 21, width: 640, height: 360, codec: 'H.264', dynamic: 'sdr', kbps: 900 }],
  }
}

// Makes the page's browser one without media-source playback nor HLS of its own.
function withoutPlayback(page) {
  return page.addInitScript(() => {
    delete window.MediaSource
    delete window.ManagedMediaSource
    delete window.WebKitMediaSource
    const canPlay = HTMLMediaElement.prototype.canPlayType
    HTMLMediaElement.prototype.canPlayType = function (type) {
      return /mpegurl/i.test(type) ? '' : canPlay.call(this, type)
    }
  })
}

// The player's failures: a browser without media-source playback nor HLS of its own says so
// and reports the incident once; a play answer without a ladder ends in the error message,
// never a spinner.
async function playerFailures(browser, base) {
  const { context, page } = await adminPage(browser, base)
  try {
    const media = 7
    // The real answer when the server has one, else the fake.
    await page.route(`**/api/play/file/${media}?*`, routed(async (route) => {
      const res = await route.fetch()
      if (res.status() === 200) return route.fulfill({ response: res })
      await route.fulfill({ json: fakePlayAnswer(media) })
    }))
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
    check(shown.startsWith('Playback stopped because of an error.'), `an empty ladder ends in the error message: "${shown}"`)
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
async function playTitle(page, base, { path, fromAnswer, ...named }) {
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
  const pageErrors = []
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
  const { audio, audioPlaylist, sub, cue, ass, levels, thumbs } = fromAnswer ? { ...named, ...fromAnswer(answer) } : named
  // performance.now() counts from the navigation's start
  const first = await page.waitForFunction(() => document.querySelector('.watch video')?.currentTime > 0 && performance.now(),
    null, { polling: 'raf', timeout: WAIT })
  console.log(`time to the first frame of ${path}: ${Math.round(await first.jsonValue())} ms from opening the address ` +
    `(${await page.getAttribute('.watch', 'data-first-frame')} ms from the player page's start, as it reports it)`)
  const now = () => page.evaluate(() => document.querySelector('.watch video').currentTime)
  // The controls hide after 3 s of playing: a move of the mouse shows them again.
  let moves = 0
  const showControls = () => page.mouse.move(200 + (moves++ % 40), 200)
  const shownError = () => page.$('.watch .message')
  const reached = (t) => page.waitForFunction((x) => document.querySelector('.watch video').currentTime >= x, t, { timeout: WAIT })
    .then(() => true, () => false)
  check(await reached(5), `the title plays 5 s (at ${await now()} s)`)
  check(!(await shownError()), 'no playback error is shown')

  // The seek bar to 60 %.
  const duration = await page.evaluate(() => document.querySelector('.watch video').duration)
  await showControls()
  await page.$eval('.watch input.seek', (el, to) => {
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
    const shown = await page.waitForSelector('.watch img.thumb').then((e) => e.getAttribute('src'), () => '')
    // the next picture after the position (which may cross a picture's time meanwhile)
    const next = Math.floor(from / thumbs.interval) + 1
    const i = Number(shown.slice(thumbs.url.length + 1))
    check(shown.startsWith(thumbs.url + '/') && (i === next || i === next + 1), `the right arrow on the seek bar shows the next thumbnail: ${shown} after ${from.toFixed(1)} s`)
    const width = await page.waitForFunction(() => document.querySelector('.watch img.thumb')?.naturalWidth, null, { timeout: WAIT })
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
    const t = [...document.querySelector('.watch video').textTracks].find((x) => x.mode === 'showing')
    return t?.activeCues?.length ? t.activeCues[0].text.includes(want) : false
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
      const src = document.querySelector('.watch canvas.JASSUB')
      if (!src || !src.width) return false
      const c = document.createElement('canvas')
      c.width = src.width
      c.height = src.height
      const g = c.getContext('2d')
      g.drawImage(src, 0, 0)
      const d = g.getImageData(0, 0, c.width, c.height).data
      let n = 0
      for (let i = 0; i < d.length; i += 4) if (d[i] > 200 && d[i + 1] > 200 && d[i + 2] < 80 && d[i + 3] > 200) n++
      return n > 100 && n
    }, null, { timeout: WAIT, polling: 250 }).then((h) => h.jsonValue(), () => 0)
    check(drawn > 0, `the ASS renderer draws the styled line (${drawn} yellow pixels)`)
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

// The viewer's pages on a small library the server starts with (--catalog): the home page's
// continue row, hero and world tile; a series' page, its second numbering and the favourite
// mark seen on "/favorites"; search as one types and a person's page; browsing the films past
// the first 120; a world narrowing the browsing; a Kids profile that sees no adults title and
// is told so on the page of one. No console error under the CSP on any of them.
// Profiles of an account: an account with two profiles signs in and is sent to "Who is
// watching?", opens the coded profile with its code on the pad, uploads a photo that the page
// crops and scales in Chromium (the server keeps a 512 × 512 JPEG), and a Kids profile finds
// management closed until the account's code is typed.
async function profiles(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-profiles-')))
  mkdirSync(join(root, 'films'))
  mkdirSync(join(root, 'store'))
  const viewer = 'vic'
  const { child, port } = await startServer(join(root, 'data'), { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, [])
  const base = `http://127.0.0.1:${port}`
  const contexts = []
  const errors = []
  const open = async () => {
    const c = await waitingContext(browser)
    contexts.push(c)
    const p = await c.newPage()
    // The refusals the scenario asks for on purpose answer 403.
    p.on('pageerror', (e) => errors.push(String(e)))
    return p
  }
  const api = (page) => (m, p, b) => apiCall(page, m, p, b)
  const tap = async (page, code) => {
    await page.waitForSelector('.pad')
    for (const d of code) await page.click(`.pad .keys button:text-is("${d}")`)
  }
  try {
    const setup = await open()
    await setup.goto(`${base}/login`)
    await setUp(api(setup), [['POST', '/api/auth/login', { username: admin, password }], ['POST', '/api/admin/sources', { path: join(root, 'films'), mode: 'watch' }],
      ['POST', '/api/admin/stores', { path: join(root, 'store') }], ['POST', '/api/onboarding/library'], ['POST', '/api/onboarding/complete']], 'profiles setup')
    // The household: two profiles, one with a code and one for a child, then the account's code.
    const home = await open()
    await home.goto(`${base}/login`)
    const made = []
    await setUp(api(home), [['POST', '/api/auth/login', { username: viewer, password }]], 'the viewer signs in')
    for (const body of [{ name: 'Teen', pin: '1357' }, { name: 'Kid', kids: true }]) {
      const r = await apiCall(home, 'POST', '/api/profiles', body)
      check(r.status === 200, `a profile is made: ${r.status} ${r.text}`)
      made.push(r.json?.created)
    }
    const me = await apiCall(home, 'GET', '/api/me')
    const account = me.json?.id
    const coded = await apiCall(home, 'PUT', `/api/profiles/${account}`, { pin: '2468' })
    check(coded.status === 200 && coded.json?.locked === true, `the account gets its code: ${coded.status}`)
    const [teen, kid] = made

    // A new sign-in is sent to the chooser, and the coded profile opens with its code.
    const page = await open()
    await page.goto(`${base}/login`)
    await signIn(page, viewer, password)
    check(await arrived(page, '/profiles?next=/'), 'a sign-in of an account with profiles is sent to "/profiles"')
    await page.waitForSelector(`.profiles [data-profile="${teen}"] .lock`)
    await page.click(`.profiles [data-profile="${teen}"] button.entry`)
    await tap(page, '0000')
    const wrong = await page.waitForSelector('.pad .error').then((e) => e.textContent(), () => '')
    check(wrong === 'Wrong code', `a wrong code is refused on the pad: "${wrong}"`)
    await tap(page, '1357')
    check(await arrived(page, '/'), 'the coded profile opens with its code')
    check((await apiCall(page, 'GET', '/api/me')).json?.id === teen, 'the session acts as the profile')

    // Managing: leave, unlock with the account's code, and give the profile a photo.
    await page.goto(`${base}/profiles`)
    await page.click('.profiles .actions button:text-is("Leave this profile")')
    await page.waitForSelector('.profiles .actions button:text-is("Manage profiles")')
    await page.click('.profiles .actions button:text-is("Manage profiles")')
    await tap(page, '2468')
    await page.waitForSelector('.profiles .actions button:text-is("Done")')
    await page.click(`.profiles [data-profile="${teen}"] button.entry`)
    await page.waitForSelector('.profiles .editor')
    const picture = await page.evaluate(async () => {
      const c = document.createElement('canvas')
      c.width = 900
      c.height = 600
      const g = c.getContext('2d')
      g.fillStyle = '#2f80ed'
      g.fillRect(0, 0, 900, 600)
      g.fillStyle = '#f2c94c'
      g.fillRect(300, 100, 300, 400)
      const b = await new Promise((r) => c.toBlob(r, 'image/png'))
      return [...new Uint8Array(await b.arrayBuffer())]
    })
    await page.setInputFiles('.profiles .editor input[type=file]', { name: 'me.png', mimeType: 'image/png', buffer: Buffer.from(picture) })
    await page.waitForSelector('.profiles .editor .photo img.face')
    const state = await apiCall(page, 'GET', '/api/profiles')
    const entry = state.json?.profiles?.find((p) => p.id === teen)
    check(!!entry?.photo, 'the profile has a photo token after the upload')
    const kept = await page.evaluate(async (src) => {
      const r = await fetch(src)
      const b = await r.blob()
      const bitmap = await createImageBitmap(b)
      return { type: r.headers.get('content-type'), w: bitmap.width, h: bitmap.height, cache: r.headers.get('cache-control') }
    }, `/api/profiles/${teen}/photo?v=${entry?.photo}`)
    check(kept.type === 'image/jpeg' && kept.w === 512 && kept.h === 512, `the photo kept is a 512 × 512 JPEG: ${JSON.stringify(kept)}`)
    check(kept.cache === 'private, max-age=31536000, immutable', 'the versioned photo is cached for a year')

    // A Kids profile: management stays closed without the account's code.
    const child = await open()
    await child.goto(`${base}/login`)
    await signIn(child, viewer, password)
    check(await arrived(child, '/profiles?next=/'), 'the child is sent to the chooser')
    await child.click(`.profiles [data-profile="${kid}"] button.entry`)
    check(await arrived(child, '/'), 'the Kids profile opens without a code')
    const unlock = await apiCall(child, 'POST', '/api/profiles/unlock', { pin: '2468' })
    check(unlock.status === 403, `a Kids profile cannot open management: ${unlock.status}`)
    await child.goto(`${base}/profiles`)
    check(!(await child.$('.profiles .actions button:text-is("Manage profiles")')), 'the chooser of a Kids profile offers no management')
    await child.click('.profiles .actions button:text-is("Leave this profile")')
    await tap(child, '1111')
    const refused = await child.waitForSelector('.pad .error').then((e) => e.textContent(), () => '')
    check(refused === 'Wrong code', `leaving a Kids profile asks the account's code: "${refused}"`)
    check((await apiCall(child, 'GET', '/api/me')).json?.id === kid, 'the child is still in the Kids profile')
    await tap(child, '2468')
    await child.waitForSelector('.profiles .actions button:text-is("Manage profiles")')
    check(true, "with the account's code the Kids profile is left and management is offered")
    check(errors.length === 0, `the profile pages run without errors${errors.length ? ': ' + errors.join('; ') : ''}`)
  } finally {
    for (const c of contexts) await c.close()
    await stopServer(child)
    rmSync(root, { recursive: true, force: true })
  }
}

async function viewerPages(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-pages-')))
  mkdirSync(join(root, 'films'))
  mkdirSync(join(root, 'store'))
  const viewer = 'val'
  const { child, port, kidsSession } = await startServer(join(root, 'data'), { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--catalog'])
  const base = `http://127.0.0.1:${port}`
  const contexts = []
  const errors = []
  // The one failed answer a page is meant to get: the Kids profile's 403 for an adults film.
  let refused = null
  // And the player's refusal of the series' episodes, once Play was pressed: no file to play.
  let unplayable = false
  const open = async () => {
    const c = await browser.newContext()
    c.setDefaultTimeout(WAIT)
    c.setDefaultNavigationTimeout(WAIT)
    contexts.push(c)
    const p = await c.newPage()
    p.on('console', (m) => {
      const where = m.location()?.url ?? ''
      if (unplayable && new URL(where || 'http://x/').pathname.startsWith('/api/play/') && m.text().includes('415')) return
      if (m.type() === 'error' && !(refused && where.endsWith(refused) && m.text().includes('403'))) errors.push(`${m.text()} (${where})`)
    })
    p.on('pageerror', (e) => errors.push(String(e)))
    return p
  }
  const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent.trim()))
  try {
    // The setup through its routes.
    const setup = await open()
    await setup.goto(`${base}/login`)
    for (const [m, p, b] of [['POST', '/api/auth/login', { username: admin, password }], ['POST', '/api/admin/sources', { path: join(root, 'films'), mode: 'watch' }],
      ['POST', '/api/admin/stores', { path: join(root, 'store') }], ['POST', '/api/onboarding/library'], ['POST', '/api/onboarding/complete']]) {
      const r = await apiCall(setup, m, p, b)
      check(r.status === 200, `pages setup: ${m} ${p} → ${r.status}${r.status === 200 ? '' : ' ' + r.text}`)
    }

    const page = await open()
    await page.goto(`${base}/login`)
    await signIn(page, viewer, password)
    check(await arrived(page, '/'), 'the viewer lands on the home page')
    await page.waitForSelector('.home .row[data-row=continue] .tile')
    check(JSON.stringify(await texts(page, '.home .row[data-row=continue] .tile .name')) === '["Film 010"]', 'the continue row holds the film half watched')
    const hero = await page.waitForSelector('.home .hero h1').then((e) => e.textContent(), () => '')
    check(hero === 'Harbour Lights', `the hero is the suggested series: "${hero}"`)
    check((await texts(page, '.home .world-tile .name')).join() === 'Sea Stories', 'the home page offers the world')

    // The series' page, its numbering, the favourite.
    await page.click('.home .hero a.more')
    await page.waitForSelector('.work .episodes .episode')
    const series = new URL(page.url()).pathname.split('/').pop()
    const numbers = () => page.$$eval('.work .episodes .episode', (els) => els.map((e) => Number(e.dataset.number)))
    check(JSON.stringify(await numbers()) === '[1,2,3]', `the first season lists its three episodes: ${JSON.stringify(await numbers())}`)
    check((await texts(page, '.work .people.cast .name')).join() === 'Mara Quill', 'the page credits the cast')
    // Play: the episode to watch next, the first of a series not begun, in the player (whose
    // play answer refuses: these titles have no file to play).
    const firstEpisode = await page.getAttribute('.work .episodes .episode', 'data-episode')
    const playsEpisode = await page.getAttribute('.work .actions button.play', 'data-episode').catch(() => null)
    check(!!firstEpisode && playsEpisode === firstEpisode, `the series page's Play starts episode 1 (${playsEpisode}, episode 1 is ${firstEpisode})`)
    unplayable = true
    const [played] = await Promise.all([page.waitForURL(/\/watch\/\d+$/, { timeout: WAIT }).then(() => new URL(page.url()).pathname, () => ''),
      page.click('.work .actions button.play')])
    await page.goBack()
    await page.waitForSelector('.work .episodes .episode')
    const [fromList] = await Promise.all([page.waitForURL(/\/watch\/\d+$/, { timeout: WAIT }).then(() => new URL(page.url()).pathname, () => ''),
      page.click('.work .episodes .episode button')])
    check(!!played && played === fromList, `and plays what episode 1 plays (${played}, ${fromList})`)
    await page.goBack()
    await page.waitForSelector('.work .episodes .episode')
    await page.selectOption('.work select[name=layout]', { label: 'Absolute' })
    const renumbered = await page.waitForFunction(() => document.querySelectorAll('.work .episodes .episode').length === 6, null, { timeout: WAIT })
      .then(() => true, () => false)
    check(renumbered && JSON.stringify(await numbers()) === '[1,2,3,4,5,6]', `the other numbering shows the six episodes as one part: ${JSON.stringify(await numbers())}`)
    await page.click('.work button.favorite')
    await page.waitForSelector('.work button.favorite[aria-pressed=true]')
    await page.click('header.top >> text=My favorites')
    check(await arrived(page, '/favorites'), 'the top bar leads to the favourites')
    const favs = await page.waitForSelector('.favorites .tile .name').then(() => texts(page, '.favorites .tile .name'), () => [])
    check(favs.join() === 'Harbour Lights', `the favourite is listed: ${favs.join()}`)

    // Search as one types, then a person.
    const asked = []
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/search') asked.push(new URL(r.url()).searchParams.get('q'))
    })
    await page.click('header.top >> text=Search')
    await page.waitForSelector('.search input.words')
    // A slow machine may pause inside the word long enough for a search of its beginning: the
    // check waits for the answer to the whole word.
    const whole = page.waitForResponse((r) => {
      const u = new URL(r.url())
      return u.pathname === '/api/search' && u.searchParams.get('q') === 'harbour'
    }, { timeout: WAIT }).then(() => true, () => false)
    await page.type('.search input.words', 'harbour', { delay: 20 })
    const answered = await whole
    const found = await page.waitForSelector('.search .results .tile .name').then((e) => e.textContent(), () => '')
    check(answered && found === 'Harbour Lights' && asked.at(-1) === 'harbour' && asked.length < 7, `typing finds the series after the pause: "${found}", asked ${JSON.stringify(asked)}`)
    await page.fill('.search input.words', 'mara')
    const person = await page.waitForSelector('.search .people .person a').then(() => true, () => false)
    check(person, 'typing a name finds the person')
    if (person) await page.click('.search .people .person a')
    await page.waitForSelector('.person h1').catch(() => {})
    check((await page.textContent('.person h1')) === 'Mara Quill' && (await texts(page, '.person .tile .name')).sort().join() === 'Film 001,Harbour Lights',
      `the person's page lists their titles: ${(await texts(page, '.person .tile .name')).join()}`)
    const night = (await apiCall(page, 'GET', '/api/search?q=night%20shift')).json?.works?.[0]?.id
    const boat = (await apiCall(page, 'GET', '/api/search?q=little')).json?.works?.map((w) => w.title)
    check(!!night && JSON.stringify(boat) === '["Little Boat"]', `an adult finds the children's film by search: ${JSON.stringify(boat)}`)

    // Browsing the films: the first 120, then the next page once scrolled to.
    const pages = []
    page.on('request', (r) => {
      const u = new URL(r.url())
      if (u.pathname === '/api/browse/movie') pages.push(Number(u.searchParams.get('offset')))
    })
    await page.click('header.top >> text=Movies')
    await page.waitForSelector('.browse .tile')
    const total = await page.textContent('.browse .total')
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight))
    const last = await page.waitForSelector('.browse .tile[data-index="130"] .name').then((e) => e.textContent(), () => '')
    check(pages.includes(0) && pages.includes(120) && last.length > 0 && total === 'Titles: 131',
      `scrolling the films fetches the second page (${JSON.stringify(pages)}, ${total}, the last: "${last}")`)
    await page.selectOption('.browse select[name=sort]', 'rating')
    check(await arrived(page, '/browse/movie?sort=rating'), 'a sort is kept in the address')

    // A world narrows what the viewer browses.
    await page.click('header.top >> text=Home')
    await page.click('.home .world-tile[data-world="1"] button')
    await page.waitForSelector('.home.in-world .world-banner')
    check((await page.textContent('.home .world-banner h1')) === 'Sea Stories', 'entering the world gives the home page its look')
    await page.click('header.top >> text=Movies')
    await page.waitForFunction(() => document.querySelector('.browse .total')?.textContent === 'Titles: 4', null, { timeout: WAIT }).catch(() => {})
    check((await texts(page, '.browse .tile .name')).join() === 'Film 001,Film 002,Film 003,Film 004', `inside the world only its films are browsed: ${(await texts(page, '.browse .tile .name')).join()}`)
    await page.click('header.top >> text=Home')
    await page.click('.home .world-banner button.leave')
    await page.waitForSelector('.home .world-tile')
    check(!(await page.$('.home.in-world')), 'leaving the world shows the whole library again')

    // A Kids profile.
    const kid = await open()
    await kid.context().addCookies([{ name: 'brindel_session', value: kidsSession, url: base }])
    await kid.goto(`${base}/`)
    await kid.waitForSelector('.home .row .tile, .home .empty')
    const seen = await texts(kid, '.home .tile .name')
    check(!seen.includes('Night Shift'), `a Kids profile's home shows no adults title (${seen.length} tiles)`)
    refused = `/api/works/${night}`
    await kid.goto(`${base}/work/${night}`)
    const said = await kid.waitForSelector('.work .message p').then((e) => e.textContent(), () => '')
    check(said === 'This title is not shown to this profile.', `the Kids profile is told the film is not for it: "${said}"`)
    check(!!series && errors.length === 0, `the viewer's pages run under the CSP without console errors${errors.length ? ': ' + errors.join(' | ') : ''}`)
  } finally {
    for (const c of contexts) await c.close()
    child.stdin.end()
    await new Promise((r) => child.on('exit', r))
    rmSync(root, { recursive: true, force: true })
  }
}

// The personal suggestions: a viewer who watched and marked titles gets a hero and "For you",
// the same hero again within the visit; the cards shown reach the server, and opening a
// title's page marks it opened.
async function suggestions(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-suggest-')))
  mkdirSync(join(root, 'films'))
  mkdirSync(join(root, 'store'))
  const viewer = 'sue'
  const { child, port } = await startServer(join(root, 'data'), { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--suggest'])
  const base = `http://127.0.0.1:${port}`
  // What the server stored, read beside it from its database.
  const sql = (q) => spawnSync('sqlite3', [join(root, 'data', 'brindel.db'), q], { encoding: 'utf8' }).stdout.trim()
  const user = `(SELECT id FROM users WHERE username = '${viewer}')`
  const context = await waitingContext(browser)
  try {
    const setup = await context.newPage()
    await setup.goto(`${base}/login`)
    await setUp((m, p, b) => apiCall(setup, m, p, b), [['POST', '/api/auth/login', { username: admin, password }],
      ['POST', '/api/admin/sources', { path: join(root, 'films'), mode: 'watch' }], ['POST', '/api/admin/stores', { path: join(root, 'store') }],
      ['POST', '/api/onboarding/library'], ['POST', '/api/onboarding/complete'], ['POST', '/api/auth/logout']], 'suggestions setup')

    const page = setup
    const posted = []
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/impressions' && r.method() === 'POST') posted.push(r.postDataJSON()?.ids ?? [])
    })
    await page.goto(`${base}/login`)
    await signIn(page, viewer, password)
    check(await arrived(page, '/'), 'the suggestions viewer lands on the home page')
    const hero = await page.waitForSelector('.home .hero[data-id]').then((e) => e.getAttribute('data-id'), () => '')
    const forYou = await page.waitForSelector('.home .row[data-row=for_you] .tile').then(() => true, () => false)
    check(!!hero && forYou, `the viewer sees a hero (${hero}) and the row "For you"`)
    check((await page.textContent('.home .row[data-row=for_you] h2').catch(() => ''))?.trim() === 'For you', 'the row is named in the viewer\'s language')
    const shown = await until(() => posted.flat().length > 0 ? posted : null)
    check(!!shown && posted.every((ids) => ids.length <= 500), `the cards shown are posted to the server: ${JSON.stringify(posted)}`)
    const counted = await until(() => Number(sql(`SELECT COUNT(*) FROM impressions WHERE user_id = ${user} AND unopened >= 1`)) > 1 || null)
    check(!!counted, `the server counts the cards shown: ${sql(`SELECT work_id, unopened FROM impressions WHERE user_id = ${user}`)}`)
    check(sql(`SELECT heroes FROM impressions WHERE user_id = ${user} AND work_id = ${Number(hero)}`) === '1', 'the hero is recorded once')

    await page.reload()
    const again = await page.waitForSelector('.home .hero[data-id]').then((e) => e.getAttribute('data-id'), () => '')
    check(again === hero, `a reload within the visit shows the same hero (${hero}, ${again})`)
    check(sql(`SELECT heroes FROM impressions WHERE user_id = ${user} AND work_id = ${Number(hero)}`) === '1', 'and counts no second banner')

    const tile = await page.getAttribute('.home .row[data-row=for_you] .tile', 'data-id')
    await page.click(`.home .row[data-row=for_you] .tile[data-id="${tile}"] a.cover`)
    check(await arrived(page, `/work/${tile}`), 'a For-you tile opens its title')
    const opened = await until(() => sql(`SELECT opened FROM impressions WHERE user_id = ${user} AND work_id = ${Number(tile)}`) === '1' || null)
    check(!!opened, `opening the title's page marks it opened (${sql(`SELECT opened, unopened FROM impressions WHERE user_id = ${user} AND work_id = ${Number(tile)}`)})`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(root, { recursive: true, force: true })
  }
}

// A small PNG of one colour, made here (CRC and DEFLATE by hand and by zlib).
function pngPicture(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    return c >>> 0
  })
  const crc = (buf) => {
    let c = 0xffffffff
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
    return (c ^ 0xffffffff) >>> 0
  }
  const chunk = (type, data) => {
    const head = Buffer.alloc(4)
    head.writeUInt32BE(data.length)
    const body = Buffer.concat([Buffer.from(type), data])
    const tail = Buffer.alloc(4)
    tail.writeUInt32BE(crc(body))
    return Buffer.concat([head, body, tail])
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(w, 0)
  ihdr.writeUInt32BE(h, 4)
  ihdr.set([8, 2, 0, 0, 0], 8)
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(3 * w, 0x6a)])
  const raw = Buffer.concat(Array.from({ length: h }, () => row))
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))])
}

// The administration's catalogue: the administrator filters the list, makes the newest film
// one for adults with the batch bar (the Kids profile loses it), opens it, makes it a
// children's film without an age limit, gives it a poster (shown once the images job has
// made it), and the Kids profile then finds it again.
async function adminCatalog(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-catalog-')))
  const viewer = 'val'
  const { child, port, kidsSession } = await startServer(join(root, 'data'), { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--catalog'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()))
  const kidContext = await browser.newContext()
  kidContext.setDefaultTimeout(WAIT)
  kidContext.setDefaultNavigationTimeout(WAIT)
  mkdirSync(join(root, 'films'))
  mkdirSync(join(root, 'store'))
  try {
    // The setup through its routes, so that viewers are let in.
    for (const [m, p, b] of [['POST', '/api/admin/sources', { path: join(root, 'films'), mode: 'watch' }],
      ['POST', '/api/admin/stores', { path: join(root, 'store') }], ['POST', '/api/onboarding/library'], ['POST', '/api/onboarding/complete']]) {
      const r = await apiCall(page, m, p, b)
      check(r.status === 200, `catalogue setup: ${m} ${p} → ${r.status}${r.status === 200 ? '' : ' ' + r.text}`)
    }
    const kid = await kidContext.newPage()
    await kidContext.addCookies([{ name: 'brindel_session', value: kidsSession, url: base }])
    // What the Kids profile finds of the film: its home page draws some of the titles it may
    // see, so the search for the film's name (read afresh, under the profile's visibility) tells.
    const kidSees = async () => {
      await kid.goto(`${base}/`)
      await kid.waitForSelector('.home .row .tile, .home .empty')
      const found = await kid.evaluate(async () => {
        const r = await fetch('/api/search?q=Film%20130', { headers: { 'X-Brindel': '1' } })
        return r.ok ? (await r.json()).works.map((w) => w.title) : [`HTTP ${r.status}`]
      })
      return found
    }
    check((await kidSees()).includes('Film 130'), 'the Kids profile finds the film at first')

    // The list, filtered as one types; the batch bar makes the film one for adults.
    await page.goto(`${base}/admin/catalog`)
    await page.waitForSelector('[data-test=catalog-list] tr[data-work]')
    await page.selectOption('[data-test=catalog-kind]', 'movie')
    await page.fill('[data-test=catalog-search]', '130')
    const row = await page.waitForFunction(() => {
      const r = [...document.querySelectorAll('[data-test=catalog-list] tbody tr')]
      return r.length === 1 && r[0].textContent.includes('Film 130') ? r[0].dataset.work : null
    }, null, { timeout: WAIT }).then((h) => h.jsonValue(), () => null)
    check(!!row, 'typing in the catalogue leaves the one film it names')
    await page.hover('[data-test=catalog-list] tbody tr td.name')
    const brief = await page.waitForSelector('[data-test=title-brief]').then((b) => b.textContent(), () => '')
    check(brief.includes('Film 130'), `resting on a title's name shows its brief (${brief})`)
    await page.check('[data-test=catalog-list] tbody tr input[type=checkbox]')
    await page.selectOption('[data-test=catalog-batch] select >> nth=0', 'audience')
    await page.selectOption('[data-test=catalog-batch] select >> nth=1', 'adults')
    const [batched] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/admin/works/batch'), { timeout: WAIT }),
      page.click('[data-test=catalog-batch] button'),
    ])
    check(batched.status() === 200, `the batch bar changes the selected film (${batched.status()})`)
    check(!(await kidSees()).includes('Film 130'), 'the Kids profile no longer sees the film for adults')

    // The sheet: the audience back to children, no age limit, a poster.
    await page.click('[data-test=catalog-list] tbody tr td:nth-child(2)')
    await page.waitForFunction(() => document.querySelector('[data-test=catalog-sheet] h2')?.textContent === 'Film 130', null, { timeout: WAIT })
    await page.waitForSelector('[data-test=catalog-sheet] [data-test=sheet-audience]')
    await page.selectOption('[data-test=sheet-audience]', 'kids')
    await page.fill('[data-test=catalog-sheet] input[type=number][max="21"]', '0')
    const [saved] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'PATCH' && r.url().includes('/api/admin/works/'), { timeout: WAIT }),
      page.click('[data-test=sheet-save]'),
    ])
    check(saved.status() === 200, `the sheet saves the audience and the age (${saved.status()})`)
    await page.setInputFiles('[data-test=sheet-file]', { name: 'poster.jpg', mimeType: 'image/jpeg', buffer: pngPicture(60, 90) })
    // The sheet shows the poster once the images job has made it (each save redraws the sheet).
    let made = false
    await until(async () => {
      await page.click('[data-test=sheet-save]')
      made = !!(await page.$('[data-test=catalog-sheet] .pictures li[data-state=ready] img'))
      return made
    })
    check(made, 'the uploaded poster shows once its sizes are made')

    check((await kidSees()).includes('Film 130'), 'the Kids profile finds the film again')

    // The Files tab: the film's one file is left unplaced, then placed on the film again.
    await page.click('[data-test=sheet-tabs] [data-tab=files]')
    const fileIs = () => page.$eval('[data-test=sheet-files] tr[data-file]', (r) => r.dataset.is).catch(() => '')
    await page.waitForSelector('[data-test=sheet-files] tr[data-file]')
    check(await fileIs() === 'placed', 'the Files tab lists the film\'s file as placed')
    await page.click('[data-test=sheet-files] tr[data-file] [data-act=none]')
    await page.waitForSelector('[data-test=sheet-files] tr[data-is=none]').catch(() => null)
    check(await fileIs() === 'none', 'a file left unplaced shows as placed nowhere')
    await page.click('[data-test=sheet-files] tr[data-file] [data-act=place]')
    await page.waitForSelector('[data-test=sheet-files] tr[data-is=placed]').catch(() => null)
    check(await fileIs() === 'placed', 'the file is placed on the film again from its row')
    check(errors.length === 0, `the catalogue runs without page errors${errors.length ? ': ' + errors.join(' | ') : ''}`)
  } catch (e) {
    check(false, `the catalogue scenario ends: ${e.message.split('\n')[0]}${errors.length ? ' (' + errors.join(' | ') + ')' : ''}`)
  } finally {
    await kidContext.close()
    await context.close()
    child.stdin.end()
    await new Promise((r) => child.on('exit', r))
    rmSync(root, { recursive: true, force: true })
  }
}

// Collections and universes in the administration and what viewers see of them: the
// administrator builds "Nineties films" (kind is a film, year from 1990), reads the live count,
// adds one older film by hand and removes one, fits a "not similar" condition from two titles
// on the board and saves; pins it. The viewer sees its row on the home page, opens it, and
// scrolling past 120 titles asks for the next page; the Kids profile never sees the adults-only
// film in it. Then a universe in the style "Crime" is made, the two universes swap places and
// the viewer's universe tiles follow. Screenshots of the editor and the board are kept in
// BRINDEL_E2E_SHOTS (else a folder of the temporary folder), named in the log.
async function adminCollections(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-collections-')))
  const shots = process.env.BRINDEL_E2E_SHOTS || join(tmpdir(), 'brindel-e2e-shots')
  mkdirSync(shots, { recursive: true })
  const viewer = 'val'
  const { child, port, kidsSession } = await startServer(join(root, 'data'), { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--collections'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()))
  const others = []
  mkdirSync(join(root, 'films'))
  mkdirSync(join(root, 'store'))
  const countIs = (n) => page.waitForFunction((want) => document.querySelector('.rules .count')?.textContent?.includes(`: ${want}`), n,
    { timeout: WAIT }).then(() => true, () => false)
  const countText = () => page.$eval('.rules .count', (e) => e.textContent.trim()).catch(() => '')
  try {
    for (const [m, p, b] of [['POST', '/api/admin/sources', { path: join(root, 'films'), mode: 'watch' }],
      ['POST', '/api/admin/stores', { path: join(root, 'store') }], ['POST', '/api/onboarding/library'], ['POST', '/api/onboarding/complete']]) {
      const r = await apiCall(page, m, p, b)
      check(r.status === 200, `collections setup: ${m} ${p} → ${r.status}${r.status === 200 ? '' : ' ' + r.text}`)
    }

    // The editor: name, two conditions, the live count.
    await page.goto(`${base}/admin/collections`)
    await page.click('.admin-groups button.new')
    await page.fill('.group-editor input[name=name]', 'Nineties films')
    await page.click('.group-editor .add-cond')
    await page.click('.group-editor .add-cond')
    await page.selectOption('.group-editor .cond >> nth=1 >> select.field', 'year')
    await page.fill('.group-editor .cond >> nth=1 >> input.value', '1990')
    // 291 films from 1990 on and the adults-only film.
    check(await countIs(292), `the live count follows the conditions (${await countText()})`)

    // By hand: an older film added, a held one removed.
    await page.fill('.group-editor .picker input[name=q]', 'Reel 005')
    await page.selectOption('.group-editor .picker select[name=show]', 'all')
    await page.click('.group-editor .picker button.pick')
    await page.waitForFunction(() => [...document.querySelectorAll('.picker .picked li')].some((l) => l.textContent.includes('Reel 005')))
    await page.click('.group-editor .picker .picked li:has-text("Reel 005") button.add')
    check(await countIs(293), `a film added by hand counts (${await countText()})`)
    await page.fill('.group-editor .picker input[name=q]', 'Reel 050')
    await page.click('.group-editor .picker button.pick')
    await page.waitForFunction(() => [...document.querySelectorAll('.picker .picked li')].some((l) => l.textContent.includes('Reel 050')))
    await page.click('.group-editor .picker .picked li:has-text("Reel 050") button.remove')
    check(await countIs(292), `a film removed by hand leaves (${await countText()})`)
    const hand = await page.$$eval('.group-editor .hand button', (els) => els.map((e) => [...e.classList].filter((c) => c === 'added' || c === 'removed').join() + ':' + e.textContent.trim()))
    check(hand.length === 2 && hand[0].startsWith('added:Reel 005') && hand[1].startsWith('removed:Reel 050'), `the hand lists name their films (${hand})`)
    await page.screenshot({ path: join(shots, 'collection-editor.png'), fullPage: true })

    // The board: a "not similar" condition fitted from two titles.
    await page.click('.group-editor .add-cond')
    await page.selectOption('.group-editor .cond >> nth=2 >> select.field', 'similar')
    await page.selectOption('.group-editor .cond >> nth=2 >> select.op', 'nin')
    await page.click('.group-editor .cond >> nth=2 >> button.board-open')
    await page.fill('.group-editor .board input[name=board-q]', 'Reel 11')
    await page.click('.group-editor .board button.board-search')
    await page.waitForSelector('.group-editor .board .found li')
    await page.click('.group-editor .board .found li >> nth=0 >> button.mark-in')
    await page.click('.group-editor .board .found li >> nth=1 >> button.mark-in')
    await page.click('.group-editor .board .found li >> nth=2 >> button.mark-out')
    await page.click('.group-editor .board .found li >> nth=3 >> button.mark-out')
    await page.click('.group-editor .board button.fit')
    const fitted = await page.waitForSelector('.group-editor .board .fit-count').then((e) => e.textContent(), () => '')
    check(/\d+.*·.*\d+/.test(fitted), `the board fits the rule and tells who enters and leaves (${fitted.trim()})`)
    const members = await page.$$eval('.group-editor .board .members li', (els) => els.length)
    check(members >= 2, `the board lists the members with their scores (${members})`)
    await page.screenshot({ path: join(shots, 'collection-board.png'), fullPage: true })
    await page.click('.group-editor .board button.take-fit')
    const [saved] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/admin/groups'), { timeout: WAIT }),
      page.click('.group-editor button.save'),
    ])
    check(saved.status() === 200, `the collection is saved (${saved.status()}${saved.status() === 200 ? '' : ' ' + (await saved.text())})`)
    const group = (await saved.json()).id
    const held = (await apiCall(page, 'GET', `/api/admin/groups/${group}`)).json
    const similar = held?.rules?.all?.find((c) => c.field === 'similar')
    check(similar?.op === 'nin' && similar?.value?.in?.length === 2 && Array.isArray(similar?.value?.weights), 'the fitted rule is stored in the condition')
    check(held?.added?.length === 1 && held?.removed?.length === 1, 'the titles by hand are stored')

    // Pinned from the list.
    await page.waitForSelector(`.admin-groups tr[data-group="${group}"]`)
    const [pinned] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith(`/api/admin/groups/${group}/pin`), { timeout: WAIT }),
      page.check(`.admin-groups tr[data-group="${group}"] input.pin`),
    ])
    check(pinned.status() === 200, `the collection is pinned (${pinned.status()})`)
    const total = held?.items?.length ?? 0

    // The viewer: the home row, the collection's page, the next page on scrolling.
    const vc = await waitingContext(browser)
    others.push(vc)
    const v = await vc.newPage()
    v.on('pageerror', (e) => errors.push(String(e)))
    await v.goto(`${base}/login`)
    await signIn(v, viewer, password)
    check(await arrived(v, '/'), 'the viewer lands on the home page')
    await v.waitForSelector(`.home a[href="/collection/${group}"]`)
    const asked = []
    v.on('request', (r) => r.url().includes(`/api/groups/${group}?`) && asked.push(new URL(r.url()).searchParams.get('offset')))
    await v.click(`.home a[href="/collection/${group}"]`)
    await v.waitForSelector('.collection .head h1')
    check((await v.textContent('.collection .head h1')) === 'Nineties films', 'the collection page names it')
    await v.waitForSelector('.collection .grid .tile')
    for (let i = 0; i < 40 && !asked.includes('120'); i++) {
      await v.mouse.wheel(0, 2000)
      await v.waitForTimeout(100)
    }
    await v.waitForSelector('.collection .grid .tile[data-index="125"], .collection .grid [data-index="125"]').catch(() => null)
    check(asked.includes('0') && asked.includes('120'), `scrolling past 120 titles asks for the next page (${asked})`)
    const viewerAll = await apiCall(v, 'GET', `/api/groups/${group}`)
    check(viewerAll.json?.total === total && viewerAll.json.items.some((c) => c.title === 'Night Shift'), `the adult viewer sees ${total} titles, the adults-only film among them`)

    // The Kids profile.
    const kc = await waitingContext(browser)
    others.push(kc)
    await kc.addCookies([{ name: 'brindel_session', value: kidsSession, url: base }])
    const kid = await kc.newPage()
    await kid.goto(`${base}/collection/${group}`)
    await kid.waitForSelector('.collection .grid .tile')
    const kidAll = await apiCall(kid, 'GET', `/api/groups/${group}`)
    check(kidAll.json?.total === total - 1 && !kidAll.json.items.some((c) => c.title === 'Night Shift'), `the Kids profile never sees the adults-only film (${kidAll.json?.total})`)

    // A universe in the style "Crime", then the two universes swap places.
    await page.goto(`${base}/admin/worlds`)
    await page.click('.admin-groups button.new')
    await page.fill('.group-editor input[name=name]', 'Noir nights')
    await page.selectOption('.group-editor select[name=style]', 'noir')
    check((await page.$eval('.group-editor select[name=style] option:checked', (o) => o.textContent)) === 'Crime', 'the style noir reads "Crime"')
    await page.selectOption('.group-editor .picker select[name=show]', 'all')
    await page.fill('.group-editor .picker input[name=q]', 'Reel 02')
    await page.click('.group-editor .picker button.pick')
    await page.waitForSelector('.group-editor .picker .picked li button.add')
    let four = true
    for (let i = 1; i <= 4; i++) {
      await page.click('.group-editor .picker .picked li button.add >> nth=0')
      four = four && await countIs(i)
    }
    check(four, `the universe holds the four films added by hand (${await countText()})`)
    const [made] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('/api/admin/groups'), { timeout: WAIT }),
      page.click('.group-editor button.save'),
    ])
    check(made.status() === 200, `the universe is saved (${made.status()})`)
    const noir = (await made.json()).id
    const tiles = async () => {
      await v.goto(`${base}/`)
      await v.waitForSelector('.home .world-tile')
      return v.$$eval('.home .world-tile', (els) => els.map((e) => e.querySelector('.name')?.textContent?.trim()))
    }
    check((await tiles()).join() === 'Harbour,Noir nights', 'the viewer sees the universes in their order')
    await page.waitForSelector(`.admin-groups tr[data-group="${noir}"] button.up`)
    const [moved] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/admin/worlds/order'), { timeout: WAIT }),
      page.click(`.admin-groups tr[data-group="${noir}"] button.up`),
    ])
    check(moved.status() === 200, `the universes are reordered (${moved.status()})`)
    check((await tiles()).join() === 'Noir nights,Harbour', 'the viewer\'s universe tiles follow the new order')
    console.log(`     screenshots in ${shots}`)
    check(errors.length === 0, `the collections pages run without page errors${errors.length ? ': ' + errors.join(' | ') : ''}`)
  } catch (e) {
    check(false, `the collections scenario ends: ${e.message.split('\n')[0]}${errors.length ? ' (' + errors.join(' | ') + ')' : ''}`)
  } finally {
    for (const c of others) await c.close()
    await context.close()
    child.stdin.end()
    await new Promise((r) => child.on('exit', r))
    rmSync(root, { recursive: true, force: true })
  }
}

// The pictures of a title chosen per language: the administrator opens the sheet's pictures
// tab of "Little Boat" (TMDB's 1002 on the fake TMDB), picks one of TMDB's backdrops for every
// language and another for French only; once the images job has made them, the viewer's title
// page shows the first in English and the second once the viewer reads French.
async function adminImages(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-images-')))
  const viewer = 'val'
  const { child, port, tmdbKey } = await startServer(join(root, 'data'), { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--catalog', '--fake-tmdb'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  const viewerContext = await waitingContext(browser)
  mkdirSync(join(root, 'films'))
  mkdirSync(join(root, 'store'))
  try {
    await setUp((m, p, b) => apiCall(page, m, p, b), [['POST', '/api/admin/sources', { path: join(root, 'films'), mode: 'watch' }],
      ['POST', '/api/admin/stores', { path: join(root, 'store') }], ['POST', '/api/onboarding/library'], ['POST', '/api/onboarding/complete'],
      ['PUT', '/api/admin/meta', { tmdb_key: tmdbKey, langs: ['en', 'fr'] }]], 'pictures setup')

    await page.goto(`${base}/admin/catalog`)
    await page.waitForSelector('[data-test=catalog-list] tr[data-work]')
    await page.fill('[data-test=catalog-search]', 'Little Boat')
    const work = await page.waitForFunction(() => {
      const r = [...document.querySelectorAll('[data-test=catalog-list] tbody tr')]
      return r.length === 1 && r[0].textContent.includes('Little Boat') ? r[0].dataset.work : null
    }, null, { timeout: WAIT }).then((h) => h.jsonValue(), () => null)
    check(!!work, 'the catalogue finds "Little Boat"')
    await page.click('[data-test=catalog-list] tbody tr td:nth-child(2)')
    await page.click('[data-test=sheet-tabs] button[data-tab=images]')
    await page.waitForSelector('[data-test=sheet-images] .kind[data-kind=backdrop]')

    // TMDB's backdrops, widest first; one for every language, another for French.
    const backdrops = '[data-test=sheet-images] .kind[data-kind=backdrop]'
    await page.click(`${backdrops} [data-test=images-tmdb]`)
    await page.waitForSelector(`${backdrops} .candidates li`)
    const listed = await page.$$eval(`${backdrops} .candidates li`, (els) => els.map((e) => e.dataset.path))
    check(listed[0] === '/lan-4k.jpg' && listed.includes('/lan-hd.jpg'), `TMDB's backdrops, the widest first: ${listed.join()}`)
    const choose = async (path) => {
      const [r] = await Promise.all([
        page.waitForResponse((x) => x.url().endsWith('/images/choose') && x.request().method() === 'POST', { timeout: WAIT }),
        page.click(`${backdrops} .candidates li[data-path="${path}"] [data-test=images-choose-tmdb]`),
      ])
      return r.status()
    }
    check((await choose('/lan-hd.jpg')) === 200, 'a TMDB backdrop chosen for every language')
    await page.fill('[data-test=images-for]', 'fr')
    check((await choose('/lan-4k.jpg')) === 200, 'a TMDB backdrop chosen for French')
    const pins = await until(async () => {
      const r = await apiCall(page, 'GET', `/api/admin/works/${work}/images`)
      const rows = (r.json?.stored ?? []).filter((s) => s.kind === 'backdrop' && s.pin_lang !== null)
      const every = rows.find((s) => s.pin_lang === ''), fr = rows.find((s) => s.pin_lang === 'fr')
      return every && fr && every.state === 'ready' && fr.state === 'ready' ? { every: every.id, fr: fr.id } : null
    })
    check(!!pins, 'both backdrops are pinned and made by the images job')
    await page.waitForSelector(`${backdrops} li[data-id] small`)
    check((await page.$$eval(`${backdrops} .stored li`, (els) => els.length)) >= 2, 'the panel lists the stored backdrops')

    // The viewer's title page, in English and then in French.
    const vp = await viewerContext.newPage()
    await vp.goto(`${base}/login`)
    await signIn(vp, viewer, password)
    await vp.waitForURL((u) => u.pathname === '/', { timeout: WAIT })
    const hero = async () => {
      await vp.goto(`${base}/work/${work}`)
      const src = await vp.waitForSelector('.hero .backdrop img.real').then((e) => e.getAttribute('src'), () => '')
      return Number(src.match(/\/api\/img\/(\d+)\//)?.[1] ?? 0)
    }
    for (const lang of ['en', 'fr']) {
      const r = await apiCall(vp, 'PUT', '/api/me', { ui_lang: lang })
      check(r.status === 200, `the viewer reads ${lang} (${r.status})`)
      const shown = await hero()
      const want = lang === 'fr' ? pins?.fr : pins?.every
      check(shown === want, `in ${lang} the title page shows backdrop ${want}: ${shown}`)
    }
    check(errors.length === 0, `the pictures tab runs without page errors${errors.length ? ': ' + errors.join(' | ') : ''}`)
  } catch (e) {
    check(false, `the pictures scenario ends: ${e.message.split('\n')[0]}`)
  } finally {
    await viewerContext.close()
    await context.close()
    await stopServer(child)
    rmSync(root, { recursive: true, force: true })
  }
}

// A title's cuts from the catalogue's sheet to a viewer's page: the administrator makes an
// own cut of the series, two of its files go into it (through the Files page's route), and
// the administrator drags its second episode before the first; the viewer picks the second
// numbering on /work/:id, then the own cut (a cut chosen starts from its own numbering, and
// this one has only its aired one); a reload keeps each choice, and the administrator's new
// name for the cut shows in the viewer's picker.
async function adminCuts(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-cuts-')))
  const viewer = 'val'
  const { child, port } = await startServer(join(root, 'data'), { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--catalog'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const viewerContext = await waitingContext(browser)
  const errors = []
  for (const p of [page]) {
    p.on('pageerror', (e) => errors.push(String(e)))
    p.on('console', (m) => m.type() === 'error' && errors.push(m.text()))
  }
  mkdirSync(join(root, 'films'))
  mkdirSync(join(root, 'store'))
  const answered = (p, method, part) => p.waitForResponse((r) => r.request().method() === method && r.url().includes(part), { timeout: WAIT })
  try {
    await setUp((m, p, b) => apiCall(page, m, p, b), [['POST', '/api/admin/sources', { path: join(root, 'films'), mode: 'watch' }],
      ['POST', '/api/admin/stores', { path: join(root, 'store') }], ['POST', '/api/onboarding/library'], ['POST', '/api/onboarding/complete']],
    'cuts setup')

    // The series' sheet, its tab of cuts: a new own cut.
    await page.goto(`${base}/admin/catalog`)
    await page.waitForSelector('[data-test=catalog-list] tr[data-work]')
    await page.fill('[data-test=catalog-search]', 'Harbour')
    const series = await page.waitForFunction(() => {
      const r = [...document.querySelectorAll('[data-test=catalog-list] tbody tr')]
      return r.length === 1 && r[0].textContent.includes('Harbour Lights') ? Number(r[0].dataset.work) : null
    }, null, { timeout: WAIT }).then((h) => h.jsonValue(), () => 0)
    check(series > 0, 'the catalogue finds the series')
    await page.click('[data-test=catalog-list] tbody tr td:nth-child(2)')
    await page.click('[data-test=sheet-tabs] [data-tab=cuts]')
    await page.fill('[data-test=new-cut-name]', 'Night Tides')
    const [made] = await Promise.all([answered(page, 'POST', `/api/admin/works/${series}/cuts`), page.click('[data-test=new-cut]')])
    check(made.status() === 200, `the sheet makes an own cut (${made.status()})`)
    const sheet = (await apiCall(page, 'GET', `/api/admin/works/${series}`)).json
    const own = sheet.cuts.find((c) => c.origin === 'own')
    check(!!own && own.seasons.length === 1 && own.seasons[0].episodes.length === 0, 'the new cut has an empty season 1')
    const files = sheet.cuts[0].seasons[0].episodes.slice(0, 2).map((e) => e.files[0].id)
    const placed = await apiCall(page, 'POST', `/api/admin/works/${series}/files/batch`, { is: 'cut', cut: own.id, ids: files })
    check(placed.status === 200, `two files go into the own cut (${placed.status}${placed.status === 200 ? '' : ' ' + placed.text})`)

    // Its seasons tab (read again when shown): the second episode dragged onto the first.
    await page.click('[data-test=sheet-tabs] [data-tab=seasons]')
    const episodes = await page.waitForFunction((cut) => {
      const li = [...document.querySelectorAll(`[data-test=sheet-seasons] [data-cut="${cut}"] li[data-episode]`)]
      return li.length === 2 ? li.map((e) => Number(e.dataset.episode)) : null
    }, own.id, { timeout: WAIT }).then((h) => h.jsonValue(), () => [])
    check(episodes.length === 2, 'the own cut shows its two episodes')
    if (episodes.length === 2) {
      const [dragged] = await Promise.all([answered(page, 'PUT', `/api/admin/cuts/${own.id}/episodes/order`),
        page.dragAndDrop(`li[data-episode="${episodes[1]}"]`, `li[data-episode="${episodes[0]}"]`)])
      check(dragged.status() === 200, `dragging an episode puts the cut's episodes in order (${dragged.status()})`)
      // The list as it is once it shows the dragged episode first (or as it stays).
      const order = (cut) => [...document.querySelectorAll(`[data-test=sheet-seasons] [data-cut="${cut}"] li[data-episode]`)]
        .map((e) => Number(e.dataset.episode))
      const now = await page.waitForFunction(([cut, first]) => {
        const li = [...document.querySelectorAll(`[data-test=sheet-seasons] [data-cut="${cut}"] li[data-episode]`)]
        return li.length && Number(li[0].dataset.episode) === first ? li.map((e) => Number(e.dataset.episode)) : null
      }, [own.id, episodes[1]], { timeout: WAIT }).then((h) => h.jsonValue(), () => page.evaluate(order, own.id))
      check(now[0] === episodes[1] && now[1] === episodes[0], 'the dragged episode comes first')
    }

    // The viewer: the second numbering, then the own cut, each kept over a reload.
    const vpage = await viewerContext.newPage()
    vpage.on('pageerror', (e) => errors.push(String(e)))
    await vpage.goto(`${base}/login`)
    await signIn(vpage, viewer, password)
    await vpage.waitForURL((u) => u.pathname === '/', { timeout: WAIT })
    await vpage.goto(`${base}/work/${series}`)
    await vpage.waitForSelector('select[name=layout]')
    const second = await vpage.$eval('select[name=layout]', (s) => [...s.options].map((o) => o.value)[1])
    const [numbered] = await Promise.all([answered(vpage, 'PUT', `/api/works/${series}/layout`), vpage.selectOption('select[name=layout]', second)])
    check(numbered.status() === 200, `the viewer picks the second numbering (${numbered.status()})`)
    await vpage.reload()
    await vpage.waitForSelector('select[name=layout]')
    check((await vpage.$eval('select[name=layout]', (s) => s.value)) === second, 'a reload keeps the numbering')
    await vpage.waitForSelector('select[name=cut]')
    const [chosen] = await Promise.all([answered(vpage, 'PUT', `/api/works/${series}/cut`), vpage.selectOption('select[name=cut]', String(own.id))])
    check(chosen.status() === 200, `the viewer picks the own cut (${chosen.status()})`)
    await vpage.reload()
    await vpage.waitForSelector('select[name=cut]')
    check((await vpage.$eval('select[name=cut]', (s) => s.value)) === String(own.id), 'a reload keeps the cut')

    // The administrator renames the cut; the viewer's picker shows the new name.
    await page.click('[data-test=sheet-tabs] [data-tab=cuts]')
    const nameBox = `[data-test=sheet-cuts] li[data-cut="${own.id}"] [data-test=cut-name]`
    await page.fill(nameBox, 'Harbour at Night')
    const [renamed] = await Promise.all([answered(page, 'PATCH', `/api/admin/cuts/${own.id}`),
      page.click(`[data-test=sheet-cuts] li[data-cut="${own.id}"] [data-test=cut-rename]`)])
    check(renamed.status() === 200, `the sheet renames the cut (${renamed.status()})`)
    await vpage.reload()
    await vpage.waitForSelector('select[name=cut]')
    const label = await vpage.$eval('select[name=cut]', (s) => s.options[s.selectedIndex]?.textContent?.trim())
    check(label === 'Harbour at Night', `the viewer's picker shows the new name (${label})`)

    // A film's file and its chapters: the names a model gave, with the first chapter's
    // picture; forgetting the names brings back the file's own titles.
    await page.goto(`${base}/admin/catalog`)
    await page.fill('[data-test=catalog-search]', 'Film 001')
    const film = await page.waitForFunction(() => {
      const r = [...document.querySelectorAll('[data-test=catalog-list] tbody tr')]
      return r.length === 1 && r[0].textContent.includes('Film 001') ? Number(r[0].dataset.work) : null
    }, null, { timeout: WAIT }).then((h) => h.jsonValue(), () => 0)
    check(film > 0, 'the catalogue finds Film 001')
    const media = (await apiCall(page, 'GET', `/api/admin/works/${film}/files`)).json?.files?.[0]?.id ?? 0
    // The picture as the chapter pictures' job leaves it: its file, and its size in the
    // image cache (no job runs on this server).
    const shot = join(root, 'data', 'frames', 'media', String(media), '0-2000.png')
    mkdirSync(join(shot, '..'), { recursive: true })
    writeFileSync(shot, pngPicture(64, 36))
    const pic = (await apiCall(page, 'GET', `/api/admin/media/${media}/chapters`)).json?.chapters?.[0]?.picture ?? 0
    check(pic > 0, 'the first chapter has a picture')
    mkdirSync(join(root, 'data', 'images', String(pic % 100), String(pic)), { recursive: true })
    writeFileSync(join(root, 'data', 'images', String(pic % 100), String(pic), '320.png'), pngPicture(64, 36))
    await page.click('[data-test=catalog-list] tbody tr td:nth-child(2)')
    await page.click('[data-test=sheet-tabs] [data-tab=files]')
    await page.click(`[data-test=sheet-files] tr[data-file="${media}"] [data-act=chapters]`)
    const titles = () => page.$$eval('[data-test=sheet-chapters] tr[data-chapter] td.title', (td) => td.map((x) => x.textContent.trim()))
    const named = await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll('[data-test=sheet-chapters] tr[data-chapter]')]
      return rows.length === 2 ? rows.map((r) => [...r.querySelectorAll('td.title, td[data-lang]')].map((td) => td.textContent.trim())) : null
    }, null, { timeout: WAIT }).then((h) => h.jsonValue(), () => [])
    check(JSON.stringify(named) === JSON.stringify([['Chapter 1', 'Dawn', 'Aube'], ['Chapter 2', 'Dusk', 'Crépuscule']]),
      `the file shows its chapters with the names in both languages (${JSON.stringify(named)})`)
    const shown = await page.waitForFunction(() => {
      const img = document.querySelector('[data-test=sheet-chapters] tr[data-chapter="0"] td.pic img')
      return img && img.complete && img.naturalWidth > 0 ? img.naturalWidth : null
    }, null, { timeout: WAIT }).then((h) => h.jsonValue(), () => 0)
    check(shown > 0, `the first chapter shows its picture (${shown})`)
    const [forgot] = await Promise.all([answered(page, 'DELETE', `/api/admin/media/${media}/chapter-names`),
      page.click('[data-test=sheet-chapters] [data-act=forget-chapters]')])
    check(forgot.status() === 200, `the names are forgotten (${forgot.status()})`)
    const generic = await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll('[data-test=sheet-chapters] tr[data-chapter]')]
      return rows.length && !document.querySelector('[data-test=sheet-chapters] td[data-lang]') ? rows.map((r) => r.querySelector('td.title').textContent.trim()) : null
    }, null, { timeout: WAIT }).then((h) => h.jsonValue(), () => titles())
    check(JSON.stringify(generic) === JSON.stringify(['Chapter 1', 'Chapter 2']), `only the generic titles are left (${JSON.stringify(generic)})`)
    check(errors.length === 0, `the cuts run without page errors${errors.length ? ': ' + errors.join(' | ') : ''}`)
  } catch (e) {
    check(false, `the cuts scenario ends: ${e.message.split('\n')[0]}${errors.length ? ' (' + errors.join(' | ') + ')' : ''}`)
  } finally {
    await viewerContext.close()
    await context.close()
    child.stdin.end()
    await new Promise((r) => child.on('exit', r))
    rmSync(root, { recursive: true, force: true })
  }
}

// What a viewer of the server does: signs in through the form, finds the film on the home
// page, opens its page and plays it from there; the video decodes frames and its position moves on, with no
// console error under the page's CSP.
async function viewerPlaysFromHome(browser, base, { viewer, password: pass, name }) {
  const context = await browser.newContext()
  context.setDefaultTimeout(WAIT)
  context.setDefaultNavigationTimeout(WAIT)
  try {
    const page = await context.newPage()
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
    const title = await page.waitForSelector('.work .hero h1').then((e) => e.textContent(), () => '')
    check(title === name, `the page names the film: "${title}"`)
    const playAnswer = page.waitForResponse((r) => /^\/api\/play\/\d+$/.test(new URL(r.url()).pathname))
    await page.click('.work .hero button.play')
    check(await arrived(page, await playAddress(page)), 'its play button opens the player')
    const played = await page.waitForFunction(() => {
      const v = document.querySelector('.watch video')
      return v && v.currentTime >= 2 && v.getVideoPlaybackQuality().totalVideoFrames > 0 &&
        { at: v.currentTime, frames: v.getVideoPlaybackQuality().totalVideoFrames }
    }, null, { timeout: WAIT }).then((h) => h.jsonValue(), () => null)
    check(!!played && !(await page.$('.watch .message')), `the film plays in the page: ${JSON.stringify(played)}`)

    // Stopped at 40 %: the home page's continue card shows the picture where the viewer
    // stopped (a seek-thumbnail tile), its placeholder until the picture comes.
    const interval = (await (await playAnswer).json().catch(() => ({}))).trick?.meta?.interval
    await page.evaluate(() => { document.querySelector('.watch video').currentTime = 16 })
    const sought = await page.waitForFunction(() => {
      const v = document.querySelector('.watch video')
      if (!v || v.seeking || v.currentTime < 16) return false
      v.pause()
      return true
    }, null, { timeout: WAIT }).then(() => true, () => false)
    const reported = await until(async () => {
      const rows = (await apiCall(page, 'GET', '/api/home')).json?.rows ?? []
      const card = rows.find((r) => r.id === 'continue')?.items?.[0]
      return card && Math.abs(card.progress - 0.4) < 0.05 ? card : null
    })
    check(sought && !!reported, `the viewer stops at 16 s of 40 s and the continue card says so: ${JSON.stringify(reported ?? null)}`)
    let release
    const held = new Promise((resolve) => { release = resolve })
    const stills = /\/api\/media\/\d+\/still\/\d+/
    await page.route(stills, async (route) => {
      await held
      await route.continue()
    })
    await page.goto(`${base}/`)
    const card = '.home .row[data-row=continue] .tile .cover.still'
    const still = await page.waitForSelector(`${card} img.real`).then((e) => e.getAttribute('src'), () => '')
    const stillTile = interval > 0 ? Math.floor(16 / interval) : -1
    check(new RegExp(`^/api/media/\\d+/still/${stillTile}\\?v=\\d+-\\d+$`).test(still),
      `the continue card asks for the still at 16 s (a tile every ${interval} s: ${stillTile}): "${still}"`)
    check(!!(await page.$(`${card} img.placeholder`)), 'the resume still shows its placeholder while it comes')
    release()
    const loaded = await page.waitForFunction((sel) => {
      const img = document.querySelector(sel)
      return img && img.complete && img.naturalWidth > 0 && img.naturalWidth
    }, `${card} img.real`, { timeout: WAIT }).then((h) => h.jsonValue(), () => 0)
    check(loaded > 0, `the resume still is shown on the continue card (${loaded} pixels wide)`)
    await page.unroute(stills)
    check(errors.length === 0, `from the home page to the player without console errors${errors.length ? ': ' + errors.join(' | ') : ''}`)
  } finally {
    await context.close()
  }
}

// The address the player of the page is at, or one that no page reaches.
function playAddress(page) {
  return page.waitForURL(/\/watch\/\d+$/, { timeout: WAIT }).then(() => new URL(page.url()).pathname, () => '/watch/none')
}

// The seek bar of a 90 s film resumed at 52 s, under the pointer: the time shown is the
// resume position from the start (never 0:00), a click at 40 s lands there and plays on, a
// drag lands where it is let go, and the end offers the next episode, which the page plays.
async function seekBar(page, base, path) {
  // Every time the page shows, from its first drawing on.
  await page.addInitScript(() => {
    window.shownTimes = []
    new MutationObserver(() => {
      const el = document.querySelector('.watch .time')
      const t = el?.textContent
      // only what is on screen: the control row shows once the play answer is there
      if (t && el.closest('footer')?.style.display !== 'none' && window.shownTimes.at(-1) !== t) window.shownTimes.push(t)
    }).observe(document, { subtree: true, childList: true, characterData: true })
  })
  await page.goto(`${base}${path}`)
  const now = () => page.evaluate(() => document.querySelector('.watch video')?.currentTime ?? 0)
  const reached = (t) => page.waitForFunction((x) => document.querySelector('.watch video')?.currentTime >= x, t, { timeout: WAIT })
    .then(() => true, () => false)
  check(await reached(53), `the resumed film plays on from 52 s (at ${(await now()).toFixed(1)} s)`)
  const shown = await page.evaluate(() => window.shownTimes)
  check(shown.length > 0 && shown.every((t) => !t.startsWith('0:00')), `the time shown after resuming is never 0:00: ${shown.slice(0, 4).join(', ')}`)

  // The place on the bar of a time: the bar's ends are half a thumb in from its edges.
  const bar = async () => page.$eval('.watch input.seek', (el) => {
    const r = el.getBoundingClientRect()
    return { x: r.left, y: r.top + r.height / 2, w: r.width, max: Number(el.max) }
  })
  let moves = 0
  const showControls = () => page.mouse.move(300 + (moves++ % 40), 200)
  const at = (b, t) => b.x + 8 + ((b.w - 16) * t) / b.max
  const within = async (t, what) => {
    const ok = await page.waitForFunction((x) => {
      const v = document.querySelector('.watch video')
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
  const offered = await page.waitForSelector('.watch .next', { timeout: WAIT }).then((e) => e.textContent(), () => '')
  check(offered.includes('The next one'), `the end of the episode offers the next one: "${offered}"`)
  if (offered) {
    await page.click('.watch .next button')
    check(await arrived(page, '/watch/77'), 'and plays it')
  }
}

// 20 short films arriving in a folder played as it is while the administrator's home page is
// open: every one appears on it without a reload, asked for with one request per burst of
// catalog events rather than one per film.
async function filling(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-filling-')))
  const films = join(root, 'films')
  const store = join(root, 'store')
  mkdirSync(store)
  mkdirSync(join(root, 'made'))
  const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=25:duration=2',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', '-shortest',
    join(root, 'made', 'film.mp4')])
  check(made.status === 0, `ffmpeg made the short film${made.status === 0 ? '' : ': ' + made.stderr}`)
  mkdirSync(films)
  const { child, port } = await startServer(join(root, 'data'), { BRINDEL_STABLE_SECONDS: '0', BRINDEL_E2E_ADMIN: admin,
    BRINDEL_E2E_PASSWORD: password }, ['--films'])
  const base = `http://127.0.0.1:${port}`
  const context = await waitingContext(browser)
  try {
    const page = await context.newPage()
    await page.goto(`${base}/login`)
    await setUpDirect((m, p, b) => apiCall(page, m, p, b), films, store, 'filling setup')
    // The page's own requests of /api/home, counted where it makes them (the network's view may
    // show a request twice when the browser sends it again on another connection).
    await page.addInitScript(() => {
      window.homeAsked = []
      const fetch = window.fetch
      window.fetch = function (url, ...rest) {
        if (String(url) === '/api/home') window.homeAsked.push(Date.now())
        return fetch.call(this, url, ...rest)
      }
    })
    let loads = 0
    page.on('load', () => loads++)
    await page.goto(`${base}/`)
    await page.waitForSelector('.home .empty')
    // The catalog events the page is told of, counted by a listener of the test's own.
    await page.evaluate(() => {
      window.catalogEvents = 0
      new EventSource('/api/admin/events').onmessage = (m) => {
        if (JSON.parse(m.data).type === 'catalog') window.catalogEvents++
      }
    })
    const before = await page.evaluate(() => window.homeAsked.length)
    // Each film a copy of the same picture with a sound of its own (another fingerprint).
    for (let i = 1; i <= 20; i++) {
      const dir = join(films, `Film ${String(i).padStart(2, '0')} (2001)`)
      mkdirSync(dir)
      spawnSync('ffmpeg', ['-v', 'error', '-i', join(root, 'made', 'film.mp4'), '-f', 'lavfi', '-i', `sine=frequency=${200 + 20 * i}:duration=2`,
        '-map', '0:v', '-map', '1:a', '-c:v', 'copy', '-c:a', 'aac', '-shortest', join(dir, `Film ${String(i).padStart(2, '0')} (2001).mp4`)])
    }
    const all = await page.waitForFunction(() => {
      const names = new Set([...document.querySelectorAll('.home .tile .name')].map((e) => e.textContent.trim()))
      return names.size >= 20 && names.size
    }, null, { timeout: 8 * WAIT, polling: 250 }).then((h) => h.jsonValue(), () => 0)
    const times = (await page.evaluate(() => window.homeAsked)).slice(before)
    const events = await page.evaluate(() => window.catalogEvents)
    const gaps = times.slice(1).map((t, i) => t - times[i])
    console.log(`GET /api/home asked ${times.length} times by the open home page while 20 films arrived (${events} catalog events ` +
      `over ${((times.at(-1) - times[0]) / 1000).toFixed(1)} s)`)
    check(all >= 20 && loads === 1, `the 20 films appear on the open home page without a reload (${all} titles, ${loads} load)`)
    // Each burst of events costs one request: fewer requests than events, never two within
    // the second of quiet that ends a burst.
    check(times.length > 0 && times.length < events && gaps.every((g) => g >= 900),
      `the home page asks once per burst of catalog events (${times.length} requests for ${events} events, closest ${Math.min(...gaps)} ms apart)`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(root, { recursive: true, force: true })
  }
}

// The player on its fixture, on a server of its own (the whole run plays it on the first server).
async function player(browser) {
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
async function playFixture(browser, base) {
  const dir = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-hls-')))
  const { context, page } = await adminPage(browser, base)
  try {
    const hls = (out, input, codec) => spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', input, ...codec, '-f', 'hls', '-hls_time', '2',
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
    const lufs = (x) => (x + 80) * 2
    const curve = Buffer.from([1, lufs(-23), ...new Array(100).fill(lufs(-23)), ...new Array(50).fill(lufs(-10)), ...new Array(150).fill(lufs(-23))])
    const master = ['#EXTM3U', '#EXT-X-VERSION:7', '#EXT-X-INDEPENDENT-SEGMENTS',
      '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aac",LANGUAGE="en",NAME="English",DEFAULT=YES,AUTOSELECT=YES,CHANNELS="2",URI="/hls/tok/v/11.m3u8"',
      '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aac",LANGUAGE="fr",NAME="Français",DEFAULT=NO,AUTOSELECT=YES,CHANNELS="2",URI="/hls/tok/v/12.m3u8"',
      '#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID="subs",LANGUAGE="en",NAME="English",DEFAULT=NO,AUTOSELECT=NO,FORCED=NO,URI="/hls/tok/t/31.m3u8"',
      '#EXT-X-STREAM-INF:BANDWIDTH=1200000,AVERAGE-BANDWIDTH=900000,CODECS="avc1.64001e,mp4a.40.2",RESOLUTION=640x360,FRAME-RATE=25.000,VIDEO-RANGE=SDR,AUDIO="aac",SUBTITLES="subs"',
      '/hls/tok/v/21.m3u8', ''].join('\n')
    const playlist = (d) => readFileSync(join(dir, d, 'index.m3u8'), 'utf8').replace(/^(?!#)(\S+)$/gm, `/fx/${d}/$1`)
      .replace(/URI="([^"]+)"/, `URI="/fx/${d}/$1"`)
    const m3u8 = 'application/vnd.apple.mpegurl'
    await context.route('**/api/play/file/9?*', (route) => route.fulfill({ json: { ...fakePlayAnswer(9), duration: 90,
      audio: [{ stem_id: 11, lang: 'en', name: 'English', channels: 2, codec: 'mp4a.40.2', track: 0, default: true },
        { stem_id: 12, lang: 'fr', name: 'Français', channels: 2, codec: 'mp4a.40.2', track: 1 }],
      trick: { meta: { kind: 'trickplay', interval: 5, w: 160, h: 90, cols: 1, rows: 1, count: 18, format: 'jpeg' }, url: '/s/tok/41/pack' },
      subs: [{ stem_id: 31, kind: 'vtt', lang: 'en', name: 'English', url: '/s/tok/31', hls: 1 },
        { stem_id: 32, kind: 'ass', lang: 'en', name: 'English (styled)', url: '/s/tok/32' }] } }))
    await context.route('**/hls/tok/master.m3u8', (route) => route.fulfill({ body: master, contentType: m3u8 }))
    for (const [id, d] of [[21, 'v'], [11, 'a0'], [12, 'a1']]) {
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

// The colour dialog of a washed-out file: a 10-bit HEVC film of dim pictures tagged BT.709 in
// BT.2020 primaries, encoded by the server, which finds it "washed" on its seek thumbnails; the
// dialog shows the suggestion, previews it beside the file as it is, and applies it.
async function colorDialog(browser) {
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
      const failed = jobs.find((j) => ['probe', 'normalize', 'chunk'].includes(j.kind) && j.state === 'failed')
      if (failed) return { failed }
      const pass = jobs.find((j) => j.kind === 'normalize' && j.arg === '0' && j.state === 'done')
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
    const chosen = await page.$eval('[data-test="colors-transfer"]', (e) => e.value).catch(() => '')
    check(chosen === 'smpte2084', `the lists start at the suggestion: ${chosen}`)
    // A moment picked on the seek thumbnails; both stills drawn.
    await page.click('[data-test="colors-tile-5"]')
    const drawn = await page.waitForFunction(() => ['as-is', 'fixed'].every((k) => {
      const img = document.querySelector(`[data-test="colors-still-${k}"]`)
      return img?.complete && img.naturalWidth > 0 && img.src.includes('t=50.')
    }), null, { timeout: WAIT }).then(() => true, () => false)
    check(drawn, 'the stills as it is and with the suggested tags are drawn at the moment picked')
    await page.click('[data-test="colors-apply"]')
    const madeAgain = await page.waitForSelector('[data-test="colors-made"]', { timeout: WAIT }).then((e) => e.textContent(), () => '')
    const fixShown = await page.waitForSelector('[data-test="colors-fix"]', { timeout: WAIT }).then((e) => e.textContent(), () => '')
    check(madeAgain === '1 file made again' && fixShown === 'smpte2084 · bt2020 · bt2020nc · tv',
      `applied: "${madeAgain}", the stored fix "${fixShown}"`)
    const queued = (await api('GET', '/api/admin/jobs?state=all')).json?.items ?? []
    check(queued.some((j) => j.kind === 'normalize' && j.ref === media && j.arg === '0' && j.state !== 'done'),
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
async function pipelineTitle(browser) {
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
    const api = (method, path, body, on = page) => apiCall(on, method, path, body)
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
    const preparing = home.waitForSelector('.home .preparing', { timeout: 8 * WAIT }).then((e) => e.textContent(), () => '')
    const tile = home.waitForSelector('.home .tile', { timeout: 8 * WAIT }).then(() => Date.now(), () => 0)

    // Observed state: the first pass of the film's encode is done. The bound is for a loaded
    // machine; the wait ends as soon as the job says so.
    const t0 = Date.now()
    const passDone = await until(async () => {
      const r = await api('GET', '/api/admin/jobs?state=all')
      const items = r.json?.items ?? []
      const failed = items.find((j) => ['probe', 'normalize', 'chunk'].includes(j.kind) && j.state === 'failed')
      if (failed) return { failed }
      const pass = items.find((j) => j.kind === 'normalize' && j.arg === '0' && j.state === 'done')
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
      const moved = await watching.waitForFunction(() => document.querySelector('.watch video')?.currentTime >= 2, null,
        { timeout: WAIT }).then(() => true, () => false)
      check(answer.token && moved && !(await watching.$('.watch .message')), `a viewer plays the file: ${JSON.stringify(answer.error ?? answer.master)}`)
      // Out of file=1 the id names a title's slot: this server has no slot 999999, and the
      // page says the title is not available.
      await watching.goto(`${base}/watch/999999`)
      const shown = await watching.waitForSelector('.watch .message p').then((e) => e.textContent(), () => '')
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
        const trick = a.trick?.meta?.interval > 0 ? { interval: a.trick.meta.interval, url: a.trick.url } : undefined
        check(!!trick, `the play answer names the seek thumbnails: ${JSON.stringify(a.trick)}`)
        return { audio: fr?.stem_id, audioPlaylist: `/hls/${a.token}/v/${fr?.stem_id}`, sub: en?.stem_id, thumbs: trick }
      },
    })

    // A browser that cannot play it says so, and the server records the player's incident.
    const failing = await context.newPage()
    await withoutPlayback(failing)
    await failing.goto(`${base}/watch/${media}?preview=1`)
    const said = await failing.waitForSelector('.watch .message p').then((e) => e.textContent(), () => '')
    check(said === 'This browser cannot play this video. Try another browser.', `a browser without MediaSource nor HLS says so: "${said}"`)
    const recorded = await until(async () => {
      const r = await api('GET', '/api/admin/incidents')
      const player = Array.isArray(r.json) ? r.json.find((c) => c.cause === 'player') : null
      return player?.titles?.find((t) => t.media_id === media) ? player : null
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
async function splashFrames(page, browser, base, { viewer, password: pass }) {
  await page.goto(`${base}/admin/catalog`)
  await page.fill('[data-test=catalog-search]', 'Film')
  const work = await page.waitForFunction(() => {
    const r = [...document.querySelectorAll('[data-test=catalog-list] tbody tr')]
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
  await page.waitForFunction(() => document.querySelectorAll('[data-test=splash-kept] li').length === 1, null, { timeout: WAIT })
  await page.$eval('[data-test=splash-scrub]', (e) => {
    e.value = '24'
    e.dispatchEvent(new Event('input'))
  })
  await page.click('[data-test=splash-keep]')
  await page.waitForFunction(() => document.querySelectorAll('[data-test=splash-kept] li').length === 2, null, { timeout: WAIT })
  const first = await kept()
  check(first.length === 2 && Math.abs(first[0].at - tileTime) < 0.5 && Math.abs(first[1].at - 24) < 0.5,
    `two frames are kept, at the tile's ${tileTime} s and at the scrubber's 24 s: ${JSON.stringify(first)}`)
  await page.dragAndDrop('[data-test=splash-kept] li >> nth=1', '[data-test=splash-kept] li >> nth=0')
  const reordered = await page.waitForFunction((was) => {
    const ids = [...document.querySelectorAll('[data-test=splash-kept] li')].map((x) => Number(x.dataset.id))
    return ids.length === 2 && ids[0] === was[1] && ids[1] === was[0] ? ids : null
  }, first.map((f) => f.id), { timeout: WAIT }).then((h) => h.jsonValue(), () => null)
  check(!!reordered, `the second frame dragged before the first: ${JSON.stringify(reordered ?? (await kept()))}`)
  await page.check('[data-test=splash-frames]')
  const mode = await until(async () => {
    const r = await apiCall(page, 'GET', `/api/admin/works/${work}/splash`)
    return r.json?.mode === 'frames' && r.json.frames?.every((f) => f.state === 'ready') ? r.json : null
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
async function mediaSubtitles(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-subtitles-')))
  const films = join(root, 'films')
  const store = join(root, 'store')
  mkdirSync(join(films, 'Subtitled Film'), { recursive: true })
  mkdirSync(store)
  const hostile = '<img src=x onerror=window.__hostile=1>'
  const srt = (name, text) => {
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
  const api = (method, path, body) => apiCall(page, method, path, body)
  const text = (sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')
  const track = (key) => `[data-test=subtitle-section] li[data-key="${key}"]`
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
      const stored = (d?.subtitles ?? []).filter((v) => v.origin === 'source' && v.text).length === 3
      // Identification waits for a TMDB key that this server has not: it never settles.
      const busy = (d?.jobs ?? []).some((j) => j.kind !== 'identify' && (j.state === 'queued' || j.state === 'running'))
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
    const preview = await page.waitForSelector(`${track('t2')} [data-test=preview]`).then((e) => e.textContent(), () => '')
    check(preview.includes('Bonjour à tous'), `the preview shows the track's lines: "${preview}"`)
    await page.fill(`${track('t2')} .lang-input`, 'fr')
    await page.click(`${track('t2')} button[data-act=lang]`)
    const named = await page.waitForFunction((sel) => document.querySelector(sel)?.textContent?.trim() === 'fr',
      `${track('t2')} [data-test=lang]`, { timeout: WAIT }).then(() => true, () => false)
    check(named, 'the list shows "fr" for the track named French')

    // The track whose text is markup: shown as characters, never run.
    await page.click(`${track('t3')} button[data-act=preview]`)
    const shown = await page.waitForSelector(`${track('t3')} [data-test=preview] li`).then((e) => e.textContent(), () => '')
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
        for (const l of document.querySelectorAll('[data-test=subtitle-section] .tracks > li.pending'))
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
    const stored = await page.waitForFunction(() => [...document.querySelectorAll('[data-test=subtitle-section] .tracks > li')]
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
    const translated = await page.waitForFunction(() => [...document.querySelectorAll('[data-test=subtitle-section] .tracks > li')]
      .some((l) => l.querySelector('.origin')?.textContent === 'Translation' && l.querySelector('[data-test=lang]')?.textContent === 'de'
        && !l.classList.contains('pending')), null, { timeout: 4 * WAIT }).then(() => true, () => false)
    check(translated, 'the translation shows as a German track')
    check(!(await page.$('[data-test=translating]')), 'and no longer as under way')
  } catch (e) {
    check(false, `the subtitles scenario ends: ${e.message.split('\n')[0]}`)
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
async function liveTitle(browser) {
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
      const now = () => watching.evaluate(() => document.querySelector('.watch video')?.currentTime ?? 0)
      const reached = (t) => watching.waitForFunction((x) => document.querySelector('.watch video')?.currentTime >= x, t,
        { timeout: 2 * WAIT }).then(() => true, () => false)
      check(await reached(3), `the film converted on the fly plays (at ${(await now()).toFixed(1)} s)`)
      check(!(await watching.$('.watch .message')), 'no playback error is shown')
      // Video pieces: -1 the file's own, -2999 to -1000 converted; the others are sound.
      const videos = pieces.filter((p) => p.id === -1 || (p.id <= -1000 && p.id >= -2999))
      check(videos.length > 0 && videos.every((p) => p.id !== -1),
        `its video pieces are converted qualities: ${[...new Set(pieces.map((p) => p.id))].join(', ')}`)
      const from = await now()
      await watching.$eval('.watch video', (v, t) => { v.currentTime = t }, from + 40)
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
async function convertedSound(browser) {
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
    const play = async (light) => {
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
      const reached = (t) => p.waitForFunction((x) => document.querySelector('.watch video')?.currentTime >= x, t, { timeout: WAIT })
        .then(() => true, () => false)
      const decoded = () => p.evaluate(() => document.querySelector('.watch video')?.webkitAudioDecodedByteCount ?? 0)
      const now = () => p.evaluate(() => document.querySelector('.watch video')?.currentTime ?? 0)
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
    await full.p.evaluate((t) => { document.querySelector('.watch video').currentTime = t }, Math.min(at + 9, 14))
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

// The Identification page against the fake TMDB: a film whose name TMDB does not know fails
// identification and is listed first; the administrator finds the title on TMDB, attaches the
// file to it, and the page runs under the CSP without console errors.
async function identification(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-ident-')))
  const films = join(root, 'films')
  const store = join(root, 'store')
  mkdirSync(join(films, 'Quiet Meadow (2011)'), { recursive: true })
  mkdirSync(store)
  const film = join(films, 'Quiet Meadow (2011)', 'Quiet Meadow (2011).mkv')
  const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=25:duration=2',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=2', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', '-shortest', film])
  check(made.status === 0, `ffmpeg made the film to identify${made.status === 0 ? '' : ': ' + made.stderr}`)
  const { child, port, tmdbKey } = await startServer(join(root, 'data'), { BRINDEL_STABLE_SECONDS: '0', BRINDEL_E2E_ADMIN: admin,
    BRINDEL_E2E_PASSWORD: password }, ['--fake-tmdb'])
  const base = `http://127.0.0.1:${port}`
  const context = await waitingContext(browser)
  try {
    const page = await context.newPage()
    const errors = []
    page.on('console', (m) => {
      const where = m.location()?.url || ''
      if (m.type() === 'error' && !pending.some((p) => where.endsWith(p))) errors.push(`${m.text()} (${where})`)
    })
    page.on('pageerror', (e) => errors.push(String(e)))
    await page.goto(`${base}/login`)
    const api = (method, path, body) => apiCall(page, method, path, body)
    const steps = [
      ['POST', '/api/auth/login', { username: admin, password }],
      ['PUT', '/api/admin/meta', { tmdb_key: tmdbKey }],
      ['POST', '/api/admin/sources', { path: films, mode: 'watch' }],
      ['POST', '/api/admin/stores', { path: store }],
      ['POST', '/api/onboarding/library'],
      ['POST', '/api/onboarding/complete'],
    ]
    await setUp(api, steps, 'identification setup')
    // Observed state: the file failed identification.
    const failed = await until(async () => {
      const r = await api('GET', '/api/admin/matching?state=failed')
      return r.json?.items?.[0]
    }, 4 * WAIT)
    check(failed?.rel_path === 'Quiet Meadow (2011)/Quiet Meadow (2011).mkv' && failed.error === 'no_movie',
      `the film TMDB does not know fails identification: ${JSON.stringify(failed)}`)
    if (!failed) return

    await page.goto(`${base}/admin/identification`)
    const row = `tr[data-media="${failed.id}"]`
    await page.waitForSelector(row)
    const reason = await page.textContent(`${row} .state`)
    check(reason?.includes('No film on TMDB has this name.') && !reason.includes('no_movie'), `the list shows the failed file with its reason in words: "${reason}"`)
    await page.click(`${row} input[type=checkbox]`)
    await page.fill('input[name=tmdb]', 'Glass Harbour')
    // Among the hits, a film TMDB does not have (an id the fake does not know).
    await page.route('**/api/admin/matching/search?*', routed(async (route) => {
      const res = await route.fetch()
      const hits = await res.json()
      await route.fulfill({ json: [...hits, { id: 424242, title: 'Nowhere Film', media_type: 'movie' }] })
    }))
    await page.click('button.find')
    await page.waitForSelector('.hit[data-tmdb="1001"]')
    // Attaching to it fails in words, and the error stays after the list is read again.
    const refused = page.waitForResponse((r) => r.url().endsWith('/api/admin/files/attach'))
    const listed = page.waitForResponse((r) => r.url().includes('/api/admin/matching?'))
    await page.click('.hit[data-tmdb="424242"] button.as-title')
    const answer = await refused
    check(answer.status() === 404 && (await answer.json()).error === 'TMDB has no film 424242', `an unknown TMDB film answers 404: ${answer.status()}`)
    await listed
    await page.waitForTimeout(300)
    const said = await page.textContent('.identification .error').catch(() => '')
    check(said === 'TMDB has no film 424242.', `the page keeps the error after its reload: "${said}"`)
    const posterLoaded = await page.waitForFunction(() => document.querySelector('.hit[data-tmdb="1001"] img')?.complete &&
      document.querySelector('.hit[data-tmdb="1001"] img').naturalWidth === 1, null, { timeout: WAIT }).then(() => true, () => false)
    check(posterLoaded, 'the hit shows its poster through the image proxy')
    await page.click('.hit[data-tmdb="1001"] button.as-title')
    const outcome = await page.waitForSelector('.outcome').then((e) => e.textContent(), () => '')
    check(outcome === 'Files attached: 1', `attaching the file reports it: "${outcome}"`)
    const manual = await api('GET', '/api/admin/matching?state=manual')
    const item = manual.json?.items?.find((x) => x.id === failed.id)
    check(item?.root_tmdb === 1001 && item.kind === 'movie', `the file is on the TMDB film: ${JSON.stringify(item)}`)
    // the one failed answer the page is meant to get: the refused attach
    const unexpected = errors.filter((e) => !(e.includes('404') && e.includes('/api/admin/files/attach')))
    check(unexpected.length === 0, `the Identification page runs under the CSP without console errors${unexpected.length ? ': ' + unexpected.join(' | ') : ''}`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(root, { recursive: true, force: true })
  }
}

// Walks the folder browser shown on the page up to the root, then down to `dir`.
async function browseTo(page, dir) {
  const shown = () => page.textContent('.browser .path')
  await page.waitForSelector('.browser .path')
  for (let i = 0; i < 20 && (await shown()) !== '/'; i++) {
    const before = await shown()
    await page.click('.browser button.up')
    await page.waitForFunction((b) => document.querySelector('.browser .path')?.textContent !== b, before)
  }
  let at = '/'
  for (const part of dir.split('/').filter(Boolean)) {
    await page.click(`.browser button.dir >> text="${part}"`)
    at = at === '/' ? '/' + part : at + '/' + part
    await page.waitForFunction((want) => document.querySelector('.browser .path')?.textContent === want, at)
  }
}

// A household's road by clicks only, from the first address on: the setup (a series in a
// folder, the store proposed), the TMDB key from the Status page's next steps, the home that
// fills by itself and gains its Series link, the series' first episode played to its end and
// the second starting by itself, the series page and the home telling where the viewer is,
// the first profile (a Kids one) made from the user menu, the Kids session left and signed
// out, German with its decimal comma, and every administration page of the navigation opened
// with no console error and no input without a label.
async function household(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-household-')))
  const data = join(root, 'data')
  const shows = join(root, 'shows')
  const season = join(shows, 'Northern Yards', 'Season 01')
  mkdirSync(season, { recursive: true })
  for (const [e, hz] of [[1, 440], [2, 660]]) {
    const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=4', '-f', 'lavfi',
      '-i', `sine=frequency=${hz}:duration=4`, '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', '-shortest',
      join(season, `Northern Yards S01E0${e}.mkv`)])
    check(made.status === 0, `ffmpeg made episode ${e}${made.status === 0 ? '' : ': ' + made.stderr}`)
  }
  const { child, port, tmdbKey } = await startServer(data, { BRINDEL_STABLE_SECONDS: '0' }, ['--fake-tmdb'])
  const base = `http://127.0.0.1:${port}`
  const context = await waitingContext(browser)
  try {
    const page = await context.newPage()
    const errors = []
    page.on('console', (m) => {
      // The sign-in asked for on purpose after signing out is logged as a failed load.
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text())
    })
    page.on('pageerror', (e) => errors.push(String(e)))
    const text = (sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')
    const menu = async (entry) => {
      await page.click('header .who')
      await page.click(`[role=menu] >> text="${entry}"`)
    }
    const wait = (fn, arg, limit = WAIT) => page.waitForFunction(fn, arg, { timeout: limit }).then(() => true, () => false)
    // The API requests under way (the event stream aside): a page has drawn its data once none is.
    const busy = new Set()
    // (and the shown cards' reports, sent as keep-alive requests whose end is never seen)
    const api = (r) => new URL(r.url()).pathname.startsWith('/api/') && !/\/api\/(admin\/events|impressions)/.test(r.url())
    page.on('request', (r) => api(r) && busy.add(r))
    for (const end of ['requestfinished', 'requestfailed']) page.on(end, (r) => busy.delete(r))

    // The setup: the account, the series' folder, Continue with a store typed but not added.
    await page.goto(`${base}/`)
    await page.fill('form.account input[name=username]', 'ada')
    await page.fill('form.account input[name=password]', 'correct horse')
    await page.click('form.account button.primary')
    await page.waitForSelector('section.library')
    check(await page.waitForSelector('section.library .no-source').then(() => true, () => false), 'the library step says that nothing is found without a folder')
    await browseTo(page, shows)
    await page.click('.browser button.add-source')
    await page.waitForSelector('.sources .source')
    check(!(await page.$('section.library .no-source')), 'the warning goes once a folder is added')
    const store = join(root, 'store')
    await page.fill('input[name=store]', store)
    await page.click('section.library button.next')
    const passed = await page.waitForSelector('section.network', { timeout: 5 * WAIT }).then(() => true, () => false)
    check(passed, `Continue adds the store typed and goes on${passed ? '' : ': ' + (await text('.setup .error'))}`)
    await page.click('section.network button.next')
    await page.waitForSelector('section.summary .summary-stores')
    check((await text('section.summary .summary-stores')) === store, `the summary names the store kept by Continue: "${await text('section.summary .summary-stores')}"`)
    await page.click('section.summary button.finish')
    check(await arrived(page, '/'), 'the setup ends on the home page')

    // The key, from the next steps of the Status page reached through the menu.
    await menu('Administration')
    await page.click('.next-steps .step[data-step=tmdb] a')
    await page.fill('input[name=tmdb_key]', tmdbKey)
    await page.click('button.save-meta')
    const outcome = await page.waitForSelector('.metadata .outcome').then((e) => e.textContent(), () => '')
    check(outcome.startsWith('TMDB accepted the key.'), `the key is accepted: "${outcome}"`)

    // The home fills by itself, and the top bar gains Series with the first playable series.
    await page.click('header nav a[href="/"]')
    const shown = await wait(() => [...document.querySelectorAll('.home .hero h1, .home .row .tile .name')].some((e) => e.textContent.includes('Northern Yards')),
      null, 8 * WAIT)
    check(shown, `the series appears on the home page without a reload${shown ? '' : ': the server has ' + (await apiCall(page, 'GET', '/api/home')).text}`)
    check(await wait(() => !!document.querySelector('header nav a[href="/browse/series"]')), 'the top bar gains its Series link')

    // The first episode to its end; the second starts by itself after the countdown (once both
    // are playable: the page shows the series with its first playable episode).
    const ready = await until(async () => (await apiCall(page, 'GET', '/api/admin/sources')).json?.some((x) => x.ready >= 2), 8 * WAIT)
    check(!!ready, 'both episodes are prepared')
    const hero = await page.$('.home .hero[data-id] h1')
    await page.click(hero && (await hero.textContent()).includes('Northern Yards') ? '.home .hero a.more' : '.home .row .tile:has-text("Northern Yards") a.cover')
    await page.waitForSelector('.work .hero button.play')
    check((await text('.work .hero button.play .which')) === 'S1 E1', `the series page offers episode 1: "${await text('.work .hero button.play .which')}"`)
    await page.click('.work .hero button.play')
    const first = await playAddress(page)
    const countdown = await page.waitForSelector('.watch .next .countdown', { timeout: 2 * WAIT }).then((e) => e.textContent(), () => '')
    check(/^Starts in \d s$/.test(countdown), `the end of episode 1 counts down to the next: "${countdown}"`)
    const second = await page.waitForURL((u) => u.pathname.startsWith('/watch/') && u.pathname !== first, { timeout: WAIT })
      .then(() => new URL(page.url()).pathname, () => '')
    check(!!second, `the next episode starts by itself (${first} → ${second || page.url()})`)
    const playing = await wait(() => {
      const v = document.querySelector('.watch video')
      return v && v.currentTime > 1 && !v.paused
    })
    check(playing, 'and plays')
    await page.mouse.move(200, 200)
    await page.click('.watch .top button.back')
    const which = await page.waitForSelector('.work .hero button.play .which').then((e) => e.textContent(), () => '')
    check(which === 'S1 E2', `back on the series page, its play button is for episode 2: "${which}"`)
    await page.click('header nav a[href="/"]')
    check(await wait(() => !!document.querySelector('.home .row[data-row=continue]')), 'the home page has "Continue watching" at once')

    // The first profile, a Kids one, made from the user menu.
    await menu('Switch profile')
    await page.click('.profiles .actions button.manage')
    await page.click('.profiles .entry.add')
    await page.fill('.profiles .editor input[name=name]', 'Milo')
    await page.check('.profiles .editor input[name=kids]')
    check(!!(await page.$('.profiles .editor .kids-hint a[href="/admin/catalog"]')), 'making a Kids profile says what it sees, with a link to the audiences')
    await page.click('.profiles .editor .actions button:text-is("Save")')
    await page.click('.profiles .actions button:text-is("Done")')
    await page.click('.profiles .entry[aria-label="Milo"]')
    check(await arrived(page, '/'), 'the new Kids profile opens')
    const hint = await page.waitForSelector('.home .empty .kids-hint').then((e) => e.textContent(), () => '')
    check(hint.includes('for children or for everyone'), `the empty Kids home says what makes a title visible: "${hint}"`)

    // The Kids session leaves its profile, then signs out.
    await menu('Switch profile')
    await page.click('.profiles .actions button:text-is("Leave this profile")')
    await page.waitForSelector('.profiles .actions button.manage')
    check((await status(page)).choose_profile === true, 'the Kids profile is left for the chooser')
    await page.click('.profiles .entry[aria-label="Milo"]')
    await arrived(page, '/')
    await menu('Sign out')
    check(await arrived(page, '/login'), 'a Kids session signs out from the menu')
    await signIn(page, 'ada', 'correct horse')
    await page.click('.profiles .entries li:first-child button.entry')
    check(await arrived(page, '/'), 'the account signs in again and chooses itself')

    // German: the pages' words and numbers.
    await menu('My profile')
    await page.selectOption('select[name=ui_lang]', 'de')
    await page.click('.prefs form button:text-is("Save")')
    await page.waitForSelector('.prefs .ok')
    await menu('Verwaltung')
    await page.waitForSelector('.machine .host')
    const numbers = await page.$$eval('.page-body', (els) => els.map((e) => e.innerText).join(' ').match(/\d+[.,]\d+ ?(?:[KMGT]B|Mb\/s|Stunden)/g) ?? [])
    check(numbers.length > 0 && numbers.every((n) => n.includes(',')), `the Status page writes its numbers with a decimal comma: ${numbers.join(' | ')}`)
    const english = await page.$$eval('.next-steps .step', (els) => els.map((e) => e.textContent.trim()).filter((s) => /^(Give|Bring|Add|Invite|Some)\b/.test(s)))
    check(english.length === 0, `the next steps are in German: ${english.join(' | ')}`)

    // Every page of the navigation: no console error, every field labelled.
    const before = errors.length
    const entries = await page.$$eval('nav [data-entry]', (els) => els.map((e) => e.getAttribute('data-entry')))
    for (const entry of entries) {
      await page.click(`nav [data-entry="${entry}"]`)
      await arrived(page, entry)
      await page.waitForSelector('.page-body h1')
      await until(async () => busy.size === 0)
      const bare = await page.$$eval('.page-body input, .page-body select, .page-body textarea', (els) => els
        .filter((e) => e.type !== 'hidden' && e.offsetParent !== null && !e.labels?.length && !e.getAttribute('aria-label') &&
          !e.getAttribute('aria-labelledby') && !e.title)
        .map((e) => `${e.tagName.toLowerCase()}${e.name ? `[name=${e.name}]` : ''}${e.type && e.tagName === 'INPUT' ? `[type=${e.type}]` : ''}`))
      check(bare.length === 0, `${entry}: every field has a label${bare.length ? ': ' + bare.join(', ') : ''}`)
    }
    const pageErrors = errors.slice(before)
    check(pageErrors.length === 0, `the administration pages open without console errors${pageErrors.length ? ': ' + pageErrors.join(' | ') : ''}`)
    check(errors.length === 0, `the household's road runs without console errors${errors.length ? ': ' + errors.join(' | ') : ''}`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(root, { recursive: true, force: true })
  }
}

// The first-run setup in the browser, from an empty data folder: the page creates the
// administrator, adds a source folder holding a short film and the proposed store, passes the
// network step and finishes; the scanner then finds the film. A second browser that opened
// the form before is refused.
async function firstRun(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-setup-')))
  const data = join(root, 'data')
  const films = join(root, 'films')
  mkdirSync(films)
  const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=2', '-f', 'lavfi',
    '-i', 'sine=frequency=440:duration=2', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', '-shortest', join(films, 'Film (2020).mkv')])
  check(made.status === 0, `ffmpeg made the film${made.status === 0 ? '' : ': ' + made.stderr}`)
  const { child, port } = await startServer(data, { BRINDEL_STABLE_SECONDS: '0' }, [])
  const base = `http://127.0.0.1:${port}`
  const contexts = []
  try {
    const open = async () => {
      const c = await waitingContext(browser)
      contexts.push(c)
      return c.newPage()
    }
    const late = await open()
    await late.goto(`${base}/`)
    check(await arrived(late, '/onboarding'), 'an empty server sends a visitor to /onboarding')
    await late.waitForSelector('form.account input[name=username]')

    const page = await open()
    const errors = []
    page.on('pageerror', (e) => errors.push(String(e)))
    await page.goto(`${base}/work/3`)
    check(await arrived(page, '/onboarding'), 'any page of an empty server leads to the setup')
    await page.fill('form.account input[name=username]', 'grace')
    await page.fill('form.account input[name=password]', 'correct horse')
    await page.click('form.account button.primary')
    await page.waitForSelector('section.library')
    const afterAccount = await status(page)
    check(afterAccount.user?.username === 'grace' && afterAccount.user?.role === 'admin' && afterAccount.onboarding?.step === 'library',
      `the form creates the administrator and signs it in${afterAccount.user ? '' : ': ' + JSON.stringify(afterAccount)}`)

    // The folder browser: up to the root, then down to the films.
    await browseTo(page, films)
    await page.click('.browser button.add-source')
    await page.waitForFunction((want) => [...document.querySelectorAll('.sources .source')].some((e) => e.textContent === want), films)
    check(true, 'the folder browser adds the source folder')

    // The store proposed beside the source, with its free space.
    const proposed = join(root, 'Brindel')
    await page.waitForFunction((want) => document.querySelector('input[name=store]')?.value === want, proposed)
    check(/free of/.test((await page.textContent('.space')) ?? ''), 'the proposed store shows its free space')
    await page.click('button.add-store')
    await page.waitForSelector('.stores .store')
    check((await page.textContent('.stores .store')).startsWith(proposed), 'the proposed store is added')
    check(!!(await page.textContent('.encoder')), 'the library step says which encoding it found')

    await page.click('section.library button.next')
    // The library step ends when the encoders' detection has: over a minute on a loaded machine.
    await page.waitForSelector('section.network', { timeout: 5 * WAIT })
    await page.click('section.network button.next')
    await page.waitForSelector('section.summary .mode')
    check((await page.textContent('section.summary .mode')).length > 0, 'the summary shows the chosen encoding mode')
    await page.waitForSelector('section.summary input[name=usage]:not([disabled])')
    check(!(await page.isChecked('section.summary input[name=usage]')), 'the summary offers the usage reports, off')
    await page.click('section.summary button.finish')
    check(await arrived(page, '/'), 'Finish leads to the home page')
    const done = await status(page)
    check(done.onboarded === true && !('onboarding' in done), 'the status says the server is set up')

    // The scanner runs now and finds the film.
    // (asked from here: waitForFunction does not wait for a promise, and would take one as true)
    const found = await until(() => page.evaluate(async () => {
      const r = await fetch('/api/admin/sources', { headers: { 'X-Brindel': '1' } })
      const list = await r.json()
      return Array.isArray(list) && list.some((s) => s.files >= 1)
    }))
    check(!!found, 'the scanner finds the film once the setup is complete')

    // The browser that opened the form first is refused.
    await late.fill('form.account input[name=username]', 'mallory')
    await late.fill('form.account input[name=password]', 'correct horse')
    await late.click('form.account button.primary')
    await late.waitForSelector('.error')
    check((await late.textContent('.error')) === 'An administrator already exists', 'a second browser gets 409 "an administrator already exists"')

    const other = await fetchRaw(port, '/api/status', { Origin: 'http://elsewhere.example' })
    const body = JSON.parse(other.body.toString())
    check(other.headers['access-control-allow-origin'] === '*' && JSON.stringify(Object.keys(body)) === '["name","version"]',
      `another site gets only the name and version: ${other.body}`)
    check(errors.length === 0, `no script error during the setup${errors.length ? ': ' + errors.join(' | ') : ''}`)
  } finally {
    for (const c of contexts) await c.close()
    await stopServer(child)
    rmSync(root, { recursive: true, force: true })
  }
}

// A new administrator's road through the administration pages: the setup without a TMDB key,
// the Status page naming the missing key, the key entered on Services and shown masked, the
// waiting film identified and on the home page; a second source through the folder browser,
// a store refused and one retired; a profile value refused beside its field, the unsaved-
// changes question, a worker's token shown once; the journal followed live; and every entry
// of the navigation opening a page with its heading in French.
async function administration(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-admin-')))
  const data = join(root, 'data')
  const films = join(root, 'films')
  const more = join(root, 'more')
  const film = join(films, 'Glass Harbour (2019)', 'Glass Harbour (2019).mkv')
  mkdirSync(join(films, 'Glass Harbour (2019)'), { recursive: true })
  mkdirSync(more)
  const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=2', '-f', 'lavfi',
    '-i', 'sine=frequency=440:duration=2', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', '-shortest', film])
  check(made.status === 0, `ffmpeg made the film${made.status === 0 ? '' : ': ' + made.stderr}`)
  const { child, port, tmdbKey } = await startServer(data, { BRINDEL_STABLE_SECONDS: '0' }, ['--fake-tmdb'])
  const base = `http://127.0.0.1:${port}`
  const context = await waitingContext(browser)
  try {
    const page = await context.newPage()
    const errors = []
    const logged = []
    page.on('console', (m) => {
      logged.push(m.text())
      // The refusals this road asks for on purpose are logged by the browser as failed loads.
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text())
    })
    page.on('pageerror', (e) => errors.push(String(e)))
    const api = (method, path, body) => apiCall(page, method, path, body)
    const go = (path) => page.evaluate((p) => document.querySelector('#root').__vue_app__.config.globalProperties.$router.push(p), path)
    const text = (sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')

    // The setup, without a key.
    await page.goto(`${base}/`)
    await page.waitForSelector('form.account input[name=username]')
    await page.fill('form.account input[name=username]', 'ada')
    await page.fill('form.account input[name=password]', 'correct horse')
    await page.click('form.account button.primary')
    await page.waitForSelector('section.library')
    await browseTo(page, films)
    await page.click('.browser button.add-source')
    await page.waitForSelector('.sources .source')
    await page.waitForFunction(() => document.querySelector('input[name=store]')?.value)
    await page.click('button.add-store')
    await page.waitForSelector('.stores .store')
    await page.click('section.library button.next')
    // The library step ends when the encoders' detection has: over a minute on a loaded machine.
    await page.waitForSelector('section.network', { timeout: 5 * WAIT })
    await page.click('section.network button.next')
    await page.click('section.summary button.finish')
    check(await arrived(page, '/'), 'the setup without a key ends on the home page')

    // Status, also at "/admin/", names the missing key and links to its field.
    await page.goto(`${base}/admin/`)
    const step = '.next-steps .step[data-step=tmdb] a'
    await page.waitForSelector(step)
    check((await text('h1')) === 'Status', `"/admin/" shows the Status page: "${await text('h1')}"`)
    check(/TMDB key/.test(await text(step)), `the Status page names the TMDB step: "${await text(step)}"`)
    check(!!(await page.$('.server')) && (await text('.server')).includes('version'), 'the Status page shows the name and version')
    await page.click(step)
    check(await arrived(page, '/admin/settings?tab=services') && new URL(page.url()).hash === '#metadata',
      'the TMDB step leads to the metadata section of Services')
    await page.waitForSelector('input[name=tmdb_key]')

    // A refused key is shown beside the field, in words; the right one answers ok, masked.
    await page.fill('input[name=tmdb_key]', 'not-the-key')
    await page.click('button.save-meta')
    const refusal = await page.waitForSelector('.metadata label .field-error').then((e) => e.textContent(), () => '')
    check(refusal === 'TMDB rejected the key.', `a rejected key is said beside its field: "${refusal}"`)
    check((await page.inputValue('input[name=tmdb_key]')) === 'not-the-key', 'the refused key stays as typed')
    await page.fill('input[name=tmdb_key]', tmdbKey)
    await page.click('button.save-meta')
    const outcome = await page.waitForSelector('.metadata .outcome').then((e) => e.textContent(), () => '')
    check(outcome.startsWith('TMDB accepted the key.'), `the check of the key answers ok: "${outcome}"`)
    check((await page.inputValue('input[name=tmdb_key]')) === tmdbKey.slice(0, 4) + '…', 'the key is shown masked after saving')
    check(!logged.some((l) => l.includes(tmdbKey)), 'the page never logs the key')

    // The waiting film is identified, encoded, and reaches the home page through its link.
    const onHome = await until(async () => {
      const r = await api('GET', '/api/home')
      return JSON.stringify(r.json ?? {}).includes('Glass Harbour')
    }, 8 * WAIT)
    check(!!onHome, 'the waiting film is identified once the key is saved')
    await page.click('header nav a[href="/"]')
    const card = await page.waitForSelector('text=Glass Harbour').then(() => true, () => false)
    check(card, 'the film appears on the home page, reached by its link')

    // Disks: a refusal beside the store field, a second source through the folder browser
    // (with a new folder made on the way), a store retired.
    await go('/admin')
    await page.click('nav [data-entry="/admin/settings?tab=storage"]')
    await page.waitForSelector('#sources .source')
    await page.fill('input[name=store]', data)
    await page.click('button.add-store')
    const storeRefusal = await page.waitForSelector('.add-store-form .field-error').then((e) => e.textContent(), () => '')
    check(storeRefusal === 'A store cannot hold the server data.', `a store in the server data is refused in words: "${storeRefusal}"`)
    await page.fill('input[name=store]', '')
    await page.click('button.add-source-open')
    await browseTo(page, more)
    await page.click('.browser button.new-folder')
    await page.fill('.browser input[name=folder]', 'inner')
    await page.click('.browser button.make-folder')
    await page.waitForFunction((want) => document.querySelector('.browser .path')?.textContent === want, join(more, 'inner'))
    await page.click('.browser button.up')
    await page.waitForFunction((want) => document.querySelector('.browser .path')?.textContent === want, more)
    await page.selectOption('select[name=mode]', 'inbox')
    await page.click('.browser button.add-source')
    const added = await page.waitForFunction((want) => [...document.querySelectorAll('#sources .source .path')].some((e) => e.textContent === want),
      more).then(() => true, () => false)
    check(added, 'a second source is added through the folder browser')
    const second = (await api('GET', '/api/admin/sources')).json?.find((x) => x.path === more)
    check(second?.mode === 'inbox', `the second source has the chosen mode: ${JSON.stringify(second)}`)

    const spare = join(root, 'spare')
    await page.fill('input[name=store]', spare)
    await page.click('button.add-store')
    await page.waitForFunction((want) => [...document.querySelectorAll('#stores .store .path')].some((e) => e.textContent === want), spare)
    const spareId = (await api('GET', '/api/admin/stores')).json?.find((x) => x.path === spare)?.id
    await page.click(`tr.store[data-store="${spareId}"] button.retire`)
    await page.waitForSelector('.retire-plan')
    await page.click('.retire-plan button.confirm-retire')
    const retired = await page.waitForFunction(() => document.querySelector('.notice')?.textContent?.includes('is retired'))
      .then(() => true, () => false)
    check(retired, 'retiring a store shows its end once its files have moved')
    check(!(await page.$(`tr.store[data-store="${spareId}"]`)), 'the retired store leaves the list')

    // Encoding: a refused value beside its field, kept as typed; the question before leaving
    // unsaved changes; a worker's token shown once.
    await page.click('nav [data-entry="/admin/settings?tab=encoding"]')
    await page.waitForSelector('tr.profile[data-profile=default] button.edit')
    await page.click('tr.profile[data-profile=default] button.edit')
    await page.fill('input[name=loudness]', '-90')
    await page.click('button.save-profile')
    const loud = await page.waitForSelector('label:has(input[name=loudness]) .field-error').then((e) => e.textContent(), () => '')
    check(loud === 'The loudness lies between −70 and −5 LUFS.', `a refused loudness is said beside its field: "${loud}"`)
    check((await page.inputValue('input[name=loudness]')) === '-90', 'the refused value stays as typed')
    const questions = []
    page.once('dialog', (d) => {
      questions.push(d.message())
      void d.dismiss()
    })
    await page.click('nav [data-entry="/admin/journal"]')
    await page.waitForTimeout(300)
    check(questions.length === 1 && page.url().includes('tab=encoding'), `leaving unsaved changes asks first and stays: ${questions.join()}`)
    await page.fill('input[name=loudness]', '-20')
    await page.click('button.save-profile')
    const saved = await page.waitForSelector('.profile-form .ok').then((e) => e.textContent(), () => '')
    check(/^Saved as version \d+\.$/.test(saved), `the corrected profile is saved as a new version: "${saved}"`)

    await page.fill('input[name=worker]', 'attic')
    await page.click('button.add-worker-button')
    const command = await page.waitForSelector('.new-worker .command').then((e) => e.textContent(), () => '')
    const token = command.match(/-token (\S+)/)?.[1] ?? ''
    check(token.length > 20, `the new worker's command carries its token: "${command}"`)
    const listed = await api('GET', '/api/admin/workers')
    check(listed.json?.workers?.some((w) => w.name === 'attic') && !listed.text.includes(token), 'the worker is listed without its token')
    await page.click('nav [data-entry="/admin/settings?tab=storage"]')
    await page.click('nav [data-entry="/admin/settings?tab=encoding"]')
    await page.waitForSelector('tr.worker')
    check(!(await page.$('.new-worker')), 'the token is shown only once')

    // The journal follows a new line live.
    await page.click('nav [data-entry="/admin/journal"]')
    await page.waitForSelector('.journal ol.lines li')
    await page.check('input[name=follow]')
    const workerId = listed.json.workers.find((w) => w.name === 'attic').id
    await api('POST', `/api/admin/workers/${workerId}/drain`)
    const live = await page.waitForFunction(() => [...document.querySelectorAll('.journal .msg')].some((e) => e.textContent.includes('asked to drain')))
      .then(() => true, () => false)
    check(live, 'the journal shows a new line live')

    // Every entry of the navigation opens a page with its heading in the interface language.
    // (the account's own language, English, would win over the stored choice)
    await page.route('**/api/status', routed(async (route) => {
      const res = await route.fetch()
      const body = await res.json()
      if (body.user) body.user.ui_lang = 'fr'
      await route.fulfill({ status: res.status(), json: body })
    }))
    await page.goto(`${base}/admin`)
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'État')
    const headings = [
      ['/admin', 'État'], ['/admin/identification', 'Identification'], ['/admin/catalog', 'Catalogue'],
      ['/admin/collections', 'Collections'], ['/admin/worlds', 'Univers'], ['/admin/maintenance', 'Maintenance'],
      ['/admin/users', 'Utilisateurs'],
      ['/admin/encoding', 'File d’encodage'], ['/admin/jobs', 'Tâches'],
      ['/admin/incidents', 'Incidents'], ['/admin/journal', 'Journal'], ['/admin/settings?tab=general', 'Général'],
      ['/admin/settings?tab=storage', 'Disques'], ['/admin/settings?tab=encoding', 'Encodage'], ['/admin/settings?tab=network', 'Réseau'],
      ['/admin/settings?tab=services', 'Services'],
    ]
    const entries = await page.$$eval('nav [data-entry]', (els) => els.map((e) => e.getAttribute('data-entry')))
    check(JSON.stringify(entries) === JSON.stringify(headings.map(([e]) => e)), `the navigation lists the built pages: ${entries.join(', ')}`)
    for (const [entry, heading] of headings) {
      await page.click(`nav [data-entry="${entry}"]`)
      const shown = await page.waitForFunction((h) => document.querySelector('.page-body h1')?.textContent === h, heading)
        .then(() => heading, async () => text('.page-body h1'))
      check(shown === heading, `${entry} opens the page "${heading}" (shown: "${shown}")`)
    }
    check(errors.length === 0, `the administration pages run without console errors${errors.length ? ': ' + errors.join(' | ') : ''}`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(root, { recursive: true, force: true })
  }
}

// The time from the last data answer of a page to its first paint with that data, on the
// 20,000-title library, for each page of the navigation; printed with the aim of 300 ms (a
// figure of the machine it runs on, so a measurement and not a check).
async function adminFigures(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-figures-'))
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, ['--library'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  try {
    await page.goto(`${base}/admin`)
    await page.waitForSelector('.status[data-ready]')
    const pages = [
      ['/admin/identification', '.identification table, .identification .empty'],
      ['/admin/encoding', '.jobs table, .jobs .empty'],
      ['/admin/jobs', '.jobs table, .jobs .empty'],
      ['/admin/incidents', '.incidents[data-ready]'],
      ['/admin/journal', '.journal[data-ready]'],
      ['/admin/settings?tab=general', '.settings[data-ready]'],
      ['/admin/settings?tab=storage', '.settings[data-ready]'],
      ['/admin/settings?tab=encoding', '.settings[data-ready]'],
      ['/admin/settings?tab=network', '.settings[data-ready]'],
      ['/admin/settings?tab=services', '.settings[data-ready]'],
      ['/admin', '.status[data-ready]'],
    ]
    const figures = []
    for (const [entry, ready] of pages) {
      // Each page is opened from another one, already drawn.
      const [from, drawn] = entry === '/admin/journal' ? ['/admin/incidents', '.incidents[data-ready]'] : ['/admin/journal', '.journal[data-ready]']
      await page.click(`nav [data-entry="${from}"]`)
      await page.waitForSelector(drawn)
      const mark = await page.evaluate(() => {
        performance.clearResourceTimings()
        return performance.now()
      })
      await page.click(`nav [data-entry="${entry}"]`)
      const painted = await (await page.waitForFunction((sel) => document.querySelector(sel) && performance.now(), ready,
        { polling: 'raf', timeout: WAIT })).jsonValue()
      const answered = await page.evaluate(([m, p]) => Math.max(m, ...performance.getEntriesByType('resource')
        .filter((e) => e.name.includes('/api/') && e.responseEnd <= p).map((e) => e.responseEnd)), [mark, painted])
      figures.push([entry, Math.round(painted - answered), Math.round(painted - mark)])
    }
    for (const [entry, afterData, total] of figures)
      console.log(`first paint of ${entry}: ${afterData} ms after its data answer (${total} ms from the click)`)
    const slow = figures.filter(([, afterData]) => afterData > 300)
    console.log(slow.length === 0 ? 'every administration page paints within 300 ms of its data on 20,000 titles'
      : `pages past the aim of 300 ms after their data: ${slow.map((f) => f.join(' ')).join(', ')}`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// Settings › Services › Language models against the fake provider: the models it lists (only
// its chat model is offered), a save that shows the key masked, a refused key in words with
// the old settings kept, and a stop of the language models as a banner that "Resume" clears.
async function languageModels(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-models-'))
  const { child, port, aiURL, aiKey } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, ['--fake-ai'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const logged = []
  page.on('console', (m) => logged.push(m.text()))
  const text = (sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')
  try {
    await page.goto(`${base}/admin/settings?tab=services#models`)
    await page.waitForSelector('.settings[data-ready] #models input[name=url]')
    await page.fill('#models input[name=url]', aiURL)
    await page.fill('#models input[name=key]', aiKey)
    await page.click('#models button.list-models')
    const listed = await page.waitForFunction(() => document.querySelectorAll('select[name=model-subtitles] option').length > 1,
      null, { timeout: WAIT }).then(() => true, () => false)
    const offered = await page.$$eval('select[name=model-subtitles] option', (os) => os.map((o) => o.value).filter(Boolean))
    check(listed && offered.join(',') === 'chat-small', `"List models" offers the chat model alone: ${offered.join(', ')}`)
    await page.selectOption('select[name=model-subtitles]', 'chat-small')
    await page.click('#models button.save-models')
    const saved = await page.waitForSelector('#models .outcome').then((e) => e.textContent(), () => '')
    check(saved === 'Saved.', `the language models are saved: "${saved}"`)
    check((await page.inputValue('#models input[name=key]')) === aiKey.slice(0, 6) + '…', 'the key is shown masked after saving')
    const stored = await apiCall(page, 'GET', '/api/admin/ai')
    check(stored.json?.models?.subtitles === 'chat-small' && stored.json?.url === aiURL, 'the server holds the address and the model')

    // A key the provider refuses: said in words, the settings as they were.
    await page.fill('#models input[name=key]', 'sk-refused-by-the-fake')
    await page.click('#models button.save-models')
    const refused = await page.waitForSelector('#models .models-error').then((e) => e.textContent(), () => '')
    check(refused === 'The service refused the check: 127.0.0.1', `a refused key is said in words: "${refused}"`)
    const kept = await apiCall(page, 'GET', '/api/admin/ai')
    check(kept.json?.key === aiKey.slice(0, 6) + '…', `the old key stays: "${kept.json?.key}"`)
    check(!logged.some((l) => l.includes(aiKey)), 'the page never logs the key')

    // A stop arrives through the event stream as a banner; "Resume" clears it.
    check(!(await page.$('.ai-stop')), 'no banner while the language models run')
    child.stdin.write('ai-stop billing language model service: no credit left (HTTP 402)\n')
    const banner = await page.waitForSelector('.ai-stop').then(() => text('.ai-stop .why'), () => '')
    check(banner === 'The provider refused the account.', `the stop shows as a banner with its reason: "${banner}"`)
    check((await text('.ai-stop .detail')).includes('no credit left'), 'the banner gives the provider\'s words')
    await page.click('.ai-stop button.resume')
    const cleared = await page.waitForSelector('.ai-stop', { state: 'detached' }).then(() => true, () => false)
    const state = await apiCall(page, 'GET', '/api/admin/ai/state')
    check(cleared && state.json?.stop === null, '"Resume" clears the banner and the stop')
    // The next page's stream counts its connections, and the stop is made once it is there, so
    // that the banner comes by the event (a stop made before is shown by the state the page asks
    // for again when its stream connects).
    await page.addInitScript(() => {
      const Source = window.EventSource
      window.EventSource = class extends Source {
        constructor(...args) {
          super(...args)
          this.addEventListener('open', () => { window.streamsOpened = (window.streamsOpened ?? 0) + 1 })
        }
      }
    })
    await page.goto(`${base}/admin/jobs`)
    await page.waitForSelector('.jobs table, .jobs .empty')
    await page.waitForFunction(() => window.streamsOpened > 0)
    child.stdin.write('ai-stop billing refused again\n')
    check(await page.waitForSelector('.ai-stop').then(() => true, () => false), 'the banner shows on another administration page')
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// Settings › Services › Subtitles against the fake OpenSubtitles: a key saved shows masked with
// the day's quota; a key the fake refuses is said as the check's sentence and the saved view
// stays; clearing the user name clears the password.
async function openSubtitles(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-os-'))
  const { child, port, osKey } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, ['--fake-opensubtitles'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const text = (sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')
  try {
    await page.goto(`${base}/admin/settings?tab=services#opensubtitles`)
    await page.waitForSelector('.settings[data-ready] #opensubtitles input[name=os_api_key]')
    await page.fill('#opensubtitles input[name=os_api_key]', osKey)
    await page.fill('#opensubtitles input[name=os_username]', 'ann')
    await page.fill('#opensubtitles input[name=os_password]', 'pw-of-ann')
    await page.click('#opensubtitles button.save-os')
    const saved = await page.waitForSelector('#opensubtitles .outcome').then((e) => e.textContent(), () => '')
    check(saved === 'OpenSubtitles accepted the key.', `the key is saved after its check: "${saved}"`)
    check((await page.inputValue('#opensubtitles input[name=os_api_key]')) === osKey.slice(0, 4) + '…', 'the key is shown masked')
    check((await text('#opensubtitles .os-quota')).startsWith('Downloads left today: 18 of 20'), `the quota is shown: "${await text('#opensubtitles .os-quota')}"`)
    check((await text('#opensubtitles .os-password')) === 'A password is saved.', 'the password shows only as saved')
    check((await page.inputValue('#opensubtitles input[name=os_password]')) === '', 'the password never comes back')

    // A key the fake refuses: the check's sentence, the saved view as it was.
    await page.fill('#opensubtitles input[name=os_api_key]', 'refused-by-the-fake')
    await page.click('#opensubtitles button.save-os')
    const refused = await page.waitForSelector('#opensubtitles .os-error').then((e) => e.textContent(), () => '')
    check(refused === 'The service refused the check: OpenSubtitles', `a refused key is said in words: "${refused}"`)
    const kept = await apiCall(page, 'GET', '/api/admin/opensubtitles')
    check(kept.json?.api_key === osKey.slice(0, 4) + '…' && kept.json?.has_password === true, `the old setting stays: ${JSON.stringify(kept.json)}`)

    // Clearing the user name clears the password.
    await page.fill('#opensubtitles input[name=os_api_key]', kept.json?.api_key ?? '')
    await page.fill('#opensubtitles input[name=os_username]', '')
    await page.click('#opensubtitles button.save-os')
    const cleared = await until(async () => (await apiCall(page, 'GET', '/api/admin/opensubtitles')).json?.has_password === false || null)
    check(!!cleared, 'clearing the user name clears the password')
    check(await page.waitForFunction(() => document.querySelector('#opensubtitles .os-password')?.textContent?.trim() === 'No password saved.',
      null, { timeout: WAIT }).then(() => true, () => false), 'the page says no password is saved')
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// Settings › Storage › Backups: the copies kept set to 3, "Back up now" pressed four times (each
// copy followed to its end), the list keeps the three newest, and a copy downloads as an
// SQLite database.
async function adminBackups(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-backups-'))
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, [])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const listed = () => page.$$eval('#backups tr.copy', (rows) => rows.map((r) => r.dataset.name))
  try {
    await page.goto(`${base}/admin/settings?tab=storage#backups`)
    await page.waitForSelector('.settings[data-ready] #backups input[name=keep]')
    await page.fill('#backups input[name=keep]', '3')
    await page.click('#backups button.save-backups')
    const kept = await until(async () => (await apiCall(page, 'GET', '/api/admin/backups')).json?.settings?.keep === 3 || null)
    check(!!kept, 'the copies kept are saved as 3')

    const made = []
    for (let i = 0; i < 4; i++) {
      await page.waitForSelector('#backups button.back-up-now:not([disabled])')
      const seen = new Set(await listed())
      await page.click('#backups button.back-up-now')
      const newest = await until(async () => {
        const names = await listed()
        const idle = await page.$('#backups button.back-up-now:not([disabled])')
        return idle && names.length && !seen.has(names[0]) && !made.includes(names[0]) ? names[0] : null
      })
      check(!!newest, `"Back up now" ${i + 1} adds a copy at the top of the list: ${newest}`)
      if (newest) made.push(newest)
    }
    const shown = await listed()
    check(JSON.stringify(shown) === JSON.stringify(made.slice(1).reverse()),
      `the list keeps the three newest copies, newest first: ${shown.join(', ')} (made ${made.join(', ')})`)
    const sizes = await page.$$eval('#backups tr.copy .figures', (cells) => cells.map((c) => c.textContent.trim()))
    check(sizes.length === 3 && sizes.every((s) => /\d/.test(s)), `each copy shows its size: ${sizes.join(', ')}`)

    const href = await page.getAttribute('#backups tr.copy a.download', 'href')
    const head = await page.evaluate(async (h) => {
      const r = await fetch(h)
      const bytes = new Uint8Array(await r.arrayBuffer()).slice(0, 15)
      return { status: r.status, disposition: r.headers.get('Content-Disposition'), text: String.fromCharCode(...bytes) }
    }, href)
    check(head.status === 200 && head.text === 'SQLite format 3', `a copy downloads as a database: ${head.status} "${head.text}"`)
    check((head.disposition ?? '').startsWith('attachment; filename="brindel-'), `the download is named: ${head.disposition}`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// The import from Jellyfin against the fake media server in the server's process: the card
// connects and leads to the wizard, which previews the fixture's five users; Alice becomes an
// account, Kid a profile of it, Pic joins the administrator, the others are skipped; the run's
// steps give way to its report (1 account, 1 profile, 1 merged) and its backup.
async function adminImport(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-import-'))
  const { child, port, jfURL, jfKey } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password },
    ['--fake-mediaserver'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  try {
    check(!!jfURL && !!jfKey, `the fake media server is named (${jfURL})`)
    await page.goto(`${base}/admin/settings?tab=services#jellyfin`)
    await page.waitForSelector('input[name=jf_url]')
    // The card: a wrong key is refused in words and nothing is connected; the right one shows
    // the server's name and version; the key is never shown back, only that one is saved.
    await page.fill('input[name=jf_url]', jfURL)
    await page.fill('input[name=jf_key]', 'not-' + jfKey)
    await page.click('button.jf-connect')
    const refused = await page.waitForSelector('.jf-error', { timeout: WAIT }).then((e) => e.textContent(), () => '')
    check(!!refused && !(await page.$('.jf-connected')), `a wrong key is refused: ${refused}`)
    await page.fill('input[name=jf_key]', jfKey)
    await page.click('button.jf-connect')
    await page.waitForSelector('.jf-connected a.jf-preview-link')
    const connected = (await page.textContent('.jf-connected')) ?? ''
    check(/^Connected to .+ \(.+\)\./.test(connected.trim()), `the card names the server and its version: ${connected.trim()}`)
    check(!(await page.$('.jf-error')), 'the refusal is gone once connected')
    await page.check('input[name=jf_offer_hidden]')
    await page.waitForFunction(async () => (await (await fetch('/api/admin/jellyfin')).json()).offer_hidden === true, null,
      { timeout: WAIT }).catch(() => {})
    await page.reload()
    await page.waitForSelector('.jf-connected')
    check((await page.inputValue('input[name=jf_key]')) === '' && !!(await page.$('.jf-has-key')),
      'after a reload the key field is empty and says a key is saved')
    check(await page.isChecked('input[name=jf_offer_hidden]'), 'the hidden import offer stays hidden after a reload')
    const stored = (await apiCall(page, 'GET', '/api/admin/jellyfin')).json ?? {}
    check(!JSON.stringify(stored).includes(jfKey), `the key never comes back from the server: ${JSON.stringify(stored)}`)
    await page.click('.jf-connected a.jf-preview-link')
    await page.waitForSelector('.jf-users tr[data-user]')
    const users = await page.$$eval('.jf-users tr[data-user]', (rows) => rows.map((r) => r.dataset.user))
    check(users.length === 5, `the preview shows the five users: ${users.join(', ')}`)
    const row = (id) => `.jf-users tr[data-user="${id}"]`
    check(!!(await page.$(`${row('u-admin')} .badge`)), 'an administrator of Jellyfin is marked')
    await page.selectOption(`${row('u-admin')} select[name=jf_action]`, 'new')
    await page.fill(`${row('u-admin')} input[name=jf_username]`, 'alice')
    check(!!(await page.$(`${row('u-admin')} .jf-admin-note`)), 'the wizard says the new account is an administrator here')
    await page.selectOption(`${row('u-kid')} select[name=jf_action]`, 'profile')
    await page.selectOption(`${row('u-kid')} select[name=jf_parent]`, 'jf:u-admin')
    await page.selectOption(`${row('u-pic')} select[name=jf_action]`, 'merge')
    await page.selectOption(`${row('u-pic')} select[name=jf_target]`, { index: 0 })
    for (const id of ['u-dis', 'u-none']) await page.selectOption(`${row(id)} select[name=jf_action]`, 'skip')
    await page.click('button.jf-start')
    await page.waitForSelector('.jf-report', { timeout: WAIT })
    const counts = (await page.textContent('.jf-report .jf-counts')) ?? ''
    check(counts.startsWith('1 accounts, 1 profiles, 1 merged'), `the report counts what was imported: ${counts}`)
    const last = (await apiCall(page, 'GET', '/api/admin/jellyfin')).json?.last
    check(last?.accounts === 1 && last?.profiles === 1 && last?.merged === 1 && /^brindel-.*\.db$/.test(last?.backup ?? ''),
      `the stored report agrees: ${JSON.stringify(last)}`)
    const hint = (await page.textContent('.jf-report .hint')) ?? ''
    check(hint.includes(last?.backup ?? '?'), `the report names the backup: ${hint}`)

    // Forget: the card is empty again, with no key saved.
    await page.goto(`${base}/admin/settings?tab=services#jellyfin`)
    await page.waitForSelector('button.jf-forget')
    await page.click('button.jf-forget')
    await page.waitForSelector('button.jf-forget', { state: 'detached', timeout: WAIT })
    check(!(await page.$('.jf-connected')) && !(await page.$('.jf-has-key')) && (await page.inputValue('input[name=jf_url]')) === '',
      'forgotten, the card holds no address, no key and no connection')
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// Starting the server from Jellyfin: the wizard's "Start this server from it" lists the fixture's
// three folders; two get a folder here, the third is left out, and Alice becomes an account;
// the bootstrap adds the two sources, the pending import's card shows "folders" in the wizard
// and on the Status page, and forgetting it through the API leaves no card.
async function adminBootstrap(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-boot-'))
  const films = mkdtempSync(join(tmpdir(), 'brindel-boot-films-'))
  const tv = mkdtempSync(join(tmpdir(), 'brindel-boot-tv-'))
  const { child, port, jfURL, jfKey } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password },
    ['--fake-mediaserver'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  try {
    const put = await apiCall(page, 'PUT', '/api/admin/jellyfin', { url: jfURL, key: jfKey })
    check(put.status === 200, `connected to the fake media server: ${put.status}`)
    await page.goto(`${base}/admin/import`)
    await page.waitForSelector('button.jf-bootstrap')
    await page.click('button.jf-bootstrap')
    await page.waitForSelector('.jf-folder')
    const from = await page.$$eval('.jf-folder .hint', (h) => h.map((x) => x.textContent.trim()))
    check(JSON.stringify(from) === JSON.stringify(['/media/films', '/media/more films', '/media/tv']),
      `the wizard lists Jellyfin's folders: ${from.join(', ')}`)
    const folders = await page.$$('.jf-folder')
    await (await folders[1].$('input[type=checkbox]')).uncheck()
    await (await folders[0].$('input[name=jf_to]')).fill(films)
    await (await folders[2].$('input[name=jf_to]')).fill(tv)
    await (await folders[2].$('select[name=jf_mode]')).selectOption('inbox')
    const row = (id) => `.jf-users tr[data-user="${id}"]`
    await page.selectOption(`${row('u-admin')} select[name=jf_action]`, 'new')
    await page.fill(`${row('u-admin')} input[name=jf_username]`, 'alice')
    for (const id of ['u-dis', 'u-kid', 'u-none', 'u-pic']) await page.selectOption(`${row(id)} select[name=jf_action]`, 'skip')
    await page.click('button.jf-start-from')
    await page.waitForSelector('.jf-booted', { timeout: WAIT })
    const booted = (await page.textContent('.jf-booted')) ?? ''
    check(booted.startsWith('2 folders added'), `the bootstrap says what it added: ${booted}`)
    await page.waitForSelector('.jf-pending[data-step=folders]', { timeout: WAIT })
    const sources = (await apiCall(page, 'GET', '/api/admin/sources')).json ?? []
    const modes = sources.map((s) => `${s.path}:${s.mode}`).sort()
    check(JSON.stringify(modes) === JSON.stringify([`${films}:watch`, `${tv}:inbox`].sort()), `the two folders are sources: ${modes.join(', ')}`)
    await page.goto(`${base}/admin`)
    await page.waitForSelector('.jf-pending', { timeout: WAIT })
    const del = await apiCall(page, 'DELETE', '/api/admin/jellyfin/pending')
    check(del.status === 200 && del.json?.ok === true, `the pending import is forgotten: ${del.status}`)
    const after = await apiCall(page, 'GET', '/api/admin/jellyfin/pending')
    check(after.status === 200 && after.json === null, `nothing is pending: ${JSON.stringify(after.json)}`)
    await page.reload()
    await page.waitForSelector('.status .server')
    check(!(await page.$('.jf-pending')), 'the Status page shows no pending import')
  } finally {
    await context.close()
    await stopServer(child)
    for (const d of [data, films, tv]) rmSync(d, { recursive: true, force: true })
  }
}

// The Network tab: "behind a proxy" with the network 10.0.0.0/8 among the trusted proxies is
// saved and read back after a reload; an invalid public address and built-in HTTPS without the
// terms are refused with their words, and nothing of them is saved.
async function adminNetwork(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-network-'))
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, [])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const ready = '.settings[data-ready] #outside form'
  const save = async () => {
    const [r] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith('/api/admin/network'), { timeout: WAIT }),
      page.click('#outside button[type=submit]'),
    ])
    return r.status()
  }
  try {
    await page.goto(`${base}/admin/settings?tab=network`)
    await page.waitForSelector(ready)
    const proxies = await page.inputValue('#outside textarea[name=trusted_proxies]')
    check(proxies.split('\n').join(',') === '127.0.0.1,::1', `the trusted proxies start as the loop-back addresses: ${proxies}`)
    await page.check('#outside input[name=tls][value=proxy]')
    await page.fill('#outside textarea[name=trusted_proxies]', '127.0.0.1\n::1\n10.0.0.0/8')
    check((await save()) === 200, 'the proxy mode is saved')
    await page.reload()
    await page.waitForSelector(ready)
    check(await page.isChecked('#outside input[name=tls][value=proxy]'), 'after a reload the mode is "behind a reverse proxy"')
    const after = await page.inputValue('#outside textarea[name=trusted_proxies]')
    check(after.split('\n').includes('10.0.0.0/8'), `after a reload the proxies hold 10.0.0.0/8: ${after}`)

    await page.fill('#outside input[name=public_url]', 'media.example.com')
    check((await save()) === 400, 'an address without its scheme is refused')
    const bad = await page.textContent('#outside .refusal')
    check(bad?.includes('https://media.example.com'), `the refusal says how to write it: ${bad}`)
    await page.fill('#outside input[name=public_url]', '')

    await page.check('#outside input[name=tls][value=acme]')
    await page.fill('#outside input[name=domain]', 'media.example.com')
    check((await save()) === 400, 'built-in HTTPS without the terms is refused')
    const terms = await page.textContent('#outside .refusal')
    check(terms?.includes('Let’s Encrypt'), `the refusal names the terms: ${terms}`)
    const stored = (await apiCall(page, 'GET', '/api/admin/network')).json?.settings
    check(stored?.tls === 'proxy' && stored?.public_url === '', `nothing refused was saved: ${JSON.stringify(stored)}`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// Remote access on the Network tab, against the fake naming service in the server's process
// (no router answers, the certificate authority is a closed port): a name too short is refused
// in the card's words and a free one is offered; turned on, the steps settle with no router,
// the certificate's error and the probe of the server's own listener; the recovery code is
// shown until it is written down; a port out of range is refused, a free one chosen; turned off.
async function adminConnect(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-connect-'))
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, ['--fake-connect'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const text = async (sel) => (await page.textContent(sel))?.trim()
  const settled = '#remote[data-on=true]:not([data-busy]) .steps li[data-step=certificate] .cert[data-state]'
  try {
    await page.goto(`${base}/admin/settings?tab=network`)
    await page.waitForSelector('.settings[data-ready] #remote[data-on=false]')
    await page.fill('#remote input[name=connect-name]', 'ab')
    await page.waitForSelector('#remote .availability[data-available=false]')
    check(await text('#remote .availability') === 'At least 3 characters.', `a name too short is refused in words: ${await text('#remote .availability')}`)
    await page.fill('#remote input[name=connect-name]', 'homer')
    await page.waitForSelector('#remote .availability[data-available=true]')
    check((await text('#remote .availability'))?.startsWith('homer.'), `a free name is offered with its zone: ${await text('#remote .availability')}`)

    await page.click('#remote button[name=connect-on]')
    await page.waitForSelector('#remote[data-on=true]')
    const busySeen = await page.$('#remote[data-busy]')
    await page.waitForSelector(settled, { timeout: 2 * WAIT })
    console.log(`     (a pass was ${busySeen ? '' : 'no longer '}running when the card first showed it on)`)
    const st = (await apiCall(page, 'GET', '/api/admin/connect')).json
    check(st?.on && st?.router === 'none' && !st?.busy, `the pass settles with no router: ${JSON.stringify(st)}`)
    check((await text('#remote .router'))?.startsWith('No router answered'), `the router step says so: ${await text('#remote .router')}`)
    check(await page.$('#remote .cert[data-state=error]') !== null && !!(await text('#remote .cert-error')),
      `the certificate's error is shown: ${await text('#remote .cert-error')}`)
    check(st?.address?.fqdn === st?.fqdn, `the addresses are published under the name: ${JSON.stringify(st?.address)}`)
    await page.waitForSelector('#remote .reach[data-family=IPv4]')
    const reach = await page.$eval('#remote .reach[data-family=IPv4]', (e) => [e.dataset.ok, e.dataset.certified, e.textContent.trim()])
    check(reach[0] === 'true' && reach[1] === 'false', `the probe reached the server's own certificate, not trusted: ${reach.join(' ')}`)
    const shown = await text('#remote .recovery code')
    check(!!shown && shown === st?.code, `the recovery code is shown as the status carries it: ${shown}`)

    await page.click('#remote button[name=code-written]')
    await page.waitForSelector('#remote .recovery', { state: 'detached' })
    check(!(await apiCall(page, 'GET', '/api/admin/connect')).json?.code, 'written down, the code is no longer in the status')

    await page.fill('#remote input[name=connect-port]', '80')
    await page.click('#remote button[name=port-choose]')
    await page.waitForSelector('#remote .refusal')
    check(await text('#remote .refusal') === '443, or a port from 1024 to 65535.', `a port out of range is refused in words: ${await text('#remote .refusal')}`)
    const chosen = await freePort()
    await page.fill('#remote input[name=connect-port]', String(chosen))
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'PUT' && r.url().endsWith('/api/admin/connect/port'), { timeout: WAIT }),
      page.click('#remote button[name=port-choose]'),
    ])
    check(answer.status() === 200, `a free port is chosen: ${answer.status()}`)
    await page.waitForSelector('#remote button[name=port-free]')
    await page.waitForSelector(settled, { timeout: 2 * WAIT })
    const after = (await apiCall(page, 'GET', '/api/admin/connect')).json
    check(after?.port === chosen && after?.chosen && after?.url?.endsWith(`:${chosen}`), `the port is the chosen one: ${after?.url}`)
    check(!(await page.$('#remote .refusal')), 'the refusal went with the next operation')

    await page.click('#remote button[name=connect-off]')
    await page.waitForSelector('#remote[data-on=false]')
    const off = (await apiCall(page, 'GET', '/api/admin/network')).json
    check(off?.connect?.on === false && off?.settings?.tls === 'none', `turned off, the mode is none again: ${off?.settings?.tls}`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// Request profiling from the administration: the switch in the general settings lists the
// Profiling page under Activity; after a few pages its routes view lists "GET /api/status" with
// its count and its p50/p95 bars, the days view over 7 days holds the same route, and a viewer
// never reaches the page.
async function adminProfiling(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-profiling-'))
  const viewer = 'pia'
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, [])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const entry = 'nav a[data-entry="/admin/profiling"]'
  const statusRow = 'table.routes tr[data-route="GET /api/status"]'
  try {
    await page.goto(`${base}/admin/settings?tab=general#profiling`)
    await page.waitForSelector('#profiling input[name=profiling]:not([disabled])')
    check(!(await page.$(entry)), 'no Profiling entry while profiling is off')
    await page.click('#profiling input[name=profiling]')
    check(!!(await page.waitForSelector(entry).catch(() => null)), 'turning profiling on lists the Profiling page under Activity')
    for (const p of ['/admin/jobs', '/admin/incidents', '/admin/journal']) {
      await page.goto(base + p)
      await page.waitForSelector(entry)
    }
    await page.click(entry)
    check(await arrived(page, '/admin/profiling'), 'the entry opens the Profiling page')
    await page.waitForSelector(statusRow)
    const row = await page.$eval(statusRow, (r) => ({
      n: Number(r.querySelector('[data-col=n]').textContent),
      p50: parseFloat(r.querySelector('.bar.p50').style.width),
      p95: parseFloat(r.querySelector('.bar.p95').style.width),
    }))
    check(row.n >= 3 && row.p95 > 0 && row.p50 > 0 && row.p50 <= row.p95,
      `the routes view lists GET /api/status with its count and bars: ${JSON.stringify(row)}`)
    await page.click('table.routes th[data-sort=n]')
    const counts = await page.$$eval('table.routes td[data-col=n]', (cells) => cells.map((c) => Number(c.textContent)))
    check(counts.length > 1 && counts.every((n, i) => i === 0 || counts[i - 1] >= n), `sorted by requests: ${counts.join(', ')}`)
    await page.click('button[data-view=days]')
    await page.waitForSelector('.days input[value="7"]:checked')
    check(!!(await page.waitForSelector(statusRow).catch(() => null)), 'the days view over 7 days holds GET /api/status')

    const other = await waitingContext(browser)
    const vp = await other.newPage()
    await vp.goto(`${base}/login`)
    await signIn(vp, viewer, password)
    await vp.waitForURL((u) => u.pathname !== '/login')
    await vp.goto(`${base}/admin/profiling`)
    const away = await until(async () => (!new URL(vp.url()).pathname.startsWith('/admin') ? vp.url() : null))
    check(!!away && !(await vp.$('.admin-page.profiling')), `a viewer never sees the Profiling page (at ${vp.url()})`)
    const asked = await apiCall(vp, 'GET', '/api/admin/profile')
    check(asked.status === 403, `a viewer asking for the profile is refused (${asked.status})`)
    await other.close()
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// Profiling's traces, the report, the journal and the suggestions view: with profiling on, the
// player plays a film made here with ffmpeg for 10 s and uploads its trace; the administrator
// finds the trace with its fragments, opens its time line (one mark per fragment record),
// downloads it, filters the journal to warnings and finds a seeded word, downloads a report
// holding report.txt, and looks at a viewer's suggestion rows.
async function adminTraces(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-traces-')))
  for (const d of ['films', 'store', 'hls/v', 'hls/a0']) mkdirSync(join(root, d), { recursive: true })
  const viewer = 'tia'
  const { child, port } = await startServer(join(root, 'data'), { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--suggest'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  try {
    await setUp((m, p, b) => apiCall(page, m, p, b), [['POST', '/api/admin/sources', { path: join(root, 'films'), mode: 'watch' }],
      ['POST', '/api/admin/stores', { path: join(root, 'store') }], ['POST', '/api/onboarding/library'], ['POST', '/api/onboarding/complete'],
      ['PUT', '/api/admin/profile/settings', { on: true }]], 'traces setup')
    const dir = join(root, 'hls')
    const hls = (out, input, codec) => spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', input, ...codec, '-f', 'hls', '-hls_time', '2',
      '-hls_playlist_type', 'vod', '-hls_segment_type', 'fmp4', '-hls_fmp4_init_filename', 'init.mp4', '-hls_segment_filename',
      join(dir, out, 's%d.m4s'), join(dir, out, 'index.m3u8')])
    const made = [hls('v', 'testsrc2=size=640x360:rate=25:duration=40', ['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '50']),
      hls('a0', 'sine=frequency=440:duration=40', ['-c:a', 'aac', '-ac', '2'])]
    check(made.every((m) => m.status === 0), 'ffmpeg made the traced film')
    const master = ['#EXTM3U', '#EXT-X-VERSION:7', '#EXT-X-INDEPENDENT-SEGMENTS',
      '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aac",LANGUAGE="en",NAME="English",DEFAULT=YES,AUTOSELECT=YES,CHANNELS="2",URI="/hls/tok/v/11.m3u8"',
      '#EXT-X-STREAM-INF:BANDWIDTH=1200000,AVERAGE-BANDWIDTH=900000,CODECS="avc1.64001e,mp4a.40.2",RESOLUTION=640x360,FRAME-RATE=25.000,AUDIO="aac"',
      '/hls/tok/v/21.m3u8', ''].join('\n')
    const playlist = (d) => readFileSync(join(dir, d, 'index.m3u8'), 'utf8').replace(/^(?!#)(\S+)$/gm, `/fx/${d}/$1`)
      .replace(/URI="([^"]+)"/, `URI="/fx/${d}/$1"`)
    const m3u8 = 'application/vnd.apple.mpegurl'
    await context.route('**/api/play/file/9?*', (route) => route.fulfill({ json: { ...fakePlayAnswer(9), duration: 40, profiling: true } }))
    await context.route('**/hls/tok/master.m3u8', (route) => route.fulfill({ body: master, contentType: m3u8 }))
    for (const [id, d] of [[21, 'v'], [11, 'a0']]) await context.route(`**/hls/tok/v/${id}.m3u8`, (route) => route.fulfill({ body: playlist(d), contentType: m3u8 }))
    await context.route('**/fx/**', (route) => route.fulfill({ body: readFileSync(join(dir, new URL(route.request().url()).pathname.slice(4))),
      contentType: 'video/mp4' }))
    await page.goto(`${base}/watch/9?preview=1`)
    const played = await page.waitForFunction(() => document.querySelector('.watch video')?.currentTime >= 10, null, { timeout: WAIT * 2 })
      .then(() => true, () => false)
    check(played, 'the traced film plays for 10 s')
    // Leaving the player sends what is left of the trace.
    await page.goto(`${base}/admin/profiling`)
    const listed = await until(async () => {
      const r = await apiCall(page, 'GET', '/api/admin/profile/traces')
      return r.json?.find?.((t) => t.frags > 0) ?? null
    })
    check(!!listed, `the trace is stored with its fragments: ${JSON.stringify(listed)}`)
    if (listed) {
      await page.click('button[data-view=traces]')
      const row = `.prof-traces tr[data-trace="${listed.id}"]`
      const frags = await page.waitForSelector(`${row} td[data-col=frags]`).then((e) => e.textContent())
      check(Number(frags) > 0, `the traces view lists the trace with ${frags} fragments`)
      const file = await page.evaluate(async (id) => {
        const r = await fetch(`/api/admin/profile/traces/${id}?download=1`)
        return { disposition: r.headers.get('content-disposition'), bytes: [...new Uint8Array(await r.arrayBuffer())] }
      }, listed.id)
      check(Buffer.from(file.bytes.slice(0, 5)).equals(Buffer.from('BRTR\x01', 'latin1')) && /attachment; filename=".*\.brtr"/.test(file.disposition),
        `the trace downloads as a .brtr file beginning "BRTR\\x01" (${file.disposition})`)
      // The F records of the file, read with the record lengths.
      const sizes = { H: 21, L: 17, A: 11, F: 42, R: 15, P: 19, E: 11, V: 12, N: 13, S: 15, G: 34, Q: 7, W: 15, Z: 17, B: 24, D: 6, M: 10 }
      let fRecords = 0
      for (let o = 5; o + 5 <= file.bytes.length;) {
        const kind = String.fromCharCode(file.bytes[o])
        if (!sizes[kind] || o + sizes[kind] > file.bytes.length) break
        if (kind === 'F') fRecords++
        o += sizes[kind]
      }
      await page.click(`${row} button.show`)
      await page.waitForSelector('.prof-traces svg.trace-timeline')
      const marks = await page.$$eval('.prof-traces svg.trace-timeline rect.frag', (r) => r.length)
      check(fRecords > 0 && marks === fRecords, `the time line holds one mark per fragment record (${marks} of ${fRecords})`)
    }

    // The report: a zip holding report.txt.
    const report = await page.evaluate(async () => {
      const a = document.querySelector('a.send-report')
      const r = await fetch(a.getAttribute('href'))
      return { status: r.status, type: r.headers.get('content-type'), bytes: [...new Uint8Array(await r.arrayBuffer())] }
    })
    const zipPath = join(root, 'report.zip')
    writeFileSync(zipPath, Buffer.from(report.bytes))
    const listing = spawnSync('unzip', ['-Z1', zipPath], { encoding: 'utf8' }).stdout.split('\n')
    const text = spawnSync('unzip', ['-p', zipPath, 'report.txt'], { encoding: 'utf8' }).stdout
    check(report.status === 200 && report.type === 'application/zip' && listing.includes('report.txt') && text.startsWith('Brindel '),
      `"Send a report" downloads a zip holding report.txt (${listing.filter(Boolean).join(', ')})`)

    // The journal filtered to warnings finds a seeded word.
    const word = 'zebrafinch'
    await page.evaluate(async (name) => {
      for (let i = 0; i < 11; i++) await fetch('/api/auth/login', { method: 'POST', headers: { 'X-Brindel': '1', 'Content-Type': 'application/json' },
        body: JSON.stringify({ username: name, password: 'not this one' }) })
    }, word)
    await page.goto(`${base}/admin/journal`)
    await page.waitForSelector('.journal[data-ready]')
    await page.selectOption('select[name=level]', 'warn')
    await page.fill('input[name=q]', word)
    // The filtered page replaces the whole list once its answer is in.
    const found = await page.waitForFunction((w) => {
      const lines = [...document.querySelectorAll('.journal ol.lines li')]
      return lines.length > 0 && lines.every((e) => e.classList.contains('level-warn') || e.classList.contains('level-error')) &&
        lines.some((e) => e.querySelector('.msg')?.textContent.includes(w))
    }, word).then(() => true, () => false)
    check(found, 'the journal filtered to warnings finds the seeded word and shows nothing below a warning')

    // A viewer's suggestions as planned.
    const users = (await apiCall(page, 'GET', '/api/admin/profile/suggestions')).json?.profiles ?? []
    const tia = users.find((u) => u.name === viewer)
    await page.goto(`${base}/admin/profiling`)
    await page.click('button[data-view=suggestions]')
    await page.waitForSelector('.prof-suggestions[data-ready] select[name=suggest-user]')
    if (tia) await page.selectOption('select[name=suggest-user]', String(tia.id))
    const rows = await page.waitForSelector('.prof-suggestions .suggest-row[data-row=for_you] tr[data-title]').then(() => true, () => false)
    const chances = await page.$$eval('.prof-suggestions .hero-cands .chance .fill', (f) => f.length)
    check(!!tia && rows && chances > 0, `the suggestions view shows ${viewer}'s rows and the hero's candidates (${chances})`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(root, { recursive: true, force: true })
  }
}

// The usage reports' switch in Settings › General: off on a fresh server; turned on, the
// public status shows `usage` and the page posts its interface events to /api/usage once it is
// hidden (interface words only, six numbers an event); turned off, the status drops it.
async function usageSwitch(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-usage-'))
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, [])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const box = '#usage input[name=usage]'
  try {
    await page.goto(`${base}/admin/settings?tab=general#usage`)
    await page.waitForSelector(`${box}:not([disabled])`)
    check(!(await page.isChecked(box)), 'usage reports are off on a fresh server')
    check(!('usage' in (await apiCall(page, 'GET', '/api/status')).json), 'the status has no usage member while off')
    await page.click(box)
    const on = await until(async () => (await apiCall(page, 'GET', '/api/status')).json?.usage === true || null)
    check(!!on, 'switched on, the status shows usage')
    const asked = await apiCall(page, 'GET', '/api/admin/usage')
    check(JSON.stringify(asked.json) === '{"on":true}', `the switch answers on alone: ${JSON.stringify(asked.json)}`)
    // A page shown and a click on a tab, then the page is hidden: the events are posted.
    await page.goto(`${base}/admin/settings?tab=general#usage`)
    await page.waitForSelector(`${box}:checked`)
    await page.click('.settings nav.tabs a[data-tab=storage]')
    await page.waitForSelector('.settings[data-ready] nav.tabs a.on[data-tab=storage]')
    const posted = page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/usage',
      { timeout: WAIT })
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { value: true, configurable: true })
      Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true })
      document.dispatchEvent(new Event('visibilitychange'))
    })
    const req = await posted.catch(() => null)
    const body = req ? JSON.parse(req.postData() ?? '{}') : {}
    check(!!req && Array.isArray(body.e) && body.e.length > 0 && body.e.length % 6 === 0 && Array.isArray(body.s),
      `the page posts its events once hidden: ${req ? req.postData()?.slice(0, 200) : 'no post'}`)
    check(!(body.s ?? []).some((s) => s.includes(admin)), `no user name among the texts: ${JSON.stringify(body.s)}`)

    await page.goto(`${base}/admin/settings?tab=general#usage`)
    await page.waitForSelector(`${box}:checked:not([disabled])`)
    await page.click(box)
    const off = await until(async () => !('usage' in ((await apiCall(page, 'GET', '/api/status')).json ?? {})) || null)
    check(!!off, 'switched off, the status drops usage')
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// The acquisitions switch in Settings › General: turned on through the terms, the navigation
// gains the Acquisitions group; turned off, the group goes and the torrents' routes answer 404.
async function acquisitionsSwitch(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-acq-'))
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, [])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const group = () => page.$('nav [data-group="Acquisitions"]')
  try {
    await page.goto(`${base}/admin/settings?tab=general#acquisitions`)
    await page.waitForSelector('.settings[data-ready] #acquisitions input[name=acquisitions]')
    check(!(await group()), 'a fresh server shows no Acquisitions group')
    await page.click('#acquisitions input[name=acquisitions]')
    await page.waitForSelector('#acquisitions .terms button.accept-terms')
    check(!(await page.isChecked('#acquisitions input[name=acquisitions]')), 'the switch stays off while the terms are asked')
    await page.click('#acquisitions .terms button.accept-terms')
    const shown = await until(async () => (await group()) || null)
    check(!!shown, 'accepting the terms turns acquisitions on and shows the Acquisitions group')
    check(await page.isChecked('#acquisitions input[name=acquisitions]'), 'the switch shows on')
    const saved = await apiCall(page, 'PUT', '/api/admin/acquisitions', { on: true })
    check(saved.json?.terms === 1 && saved.json?.accepted_by === admin, `the terms are kept as accepted: ${JSON.stringify(saved.json)}`)

    await page.click('#acquisitions input[name=acquisitions]')
    const gone = await until(async () => ((await group()) ? null : true))
    check(!!gone, 'turned off, the Acquisitions group goes')
    const hidden = await apiCall(page, 'GET', '/api/admin/torrents')
    check(hidden.status === 404 && hidden.json?.error === 'The acquisitions are turned off in the settings.',
      `while off, the torrents' routes answer 404: ${hidden.status} ${JSON.stringify(hidden.json)}`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// A free TCP port of 127.0.0.1.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address()
      srv.close(() => resolve(port))
    })
  })
}

// The Torrents page against real peers on loopback: opentracker and an aria2c seeder of a file
// made here; the administrator sets a destination folder, uploads the .torrent, sees the
// download end "kept" with its file in the folder, and removes it (the file stays).
async function adminTorrents(browser) {
  for (const prog of ['aria2c', 'opentracker', 'transmission-create']) {
    if (spawnSync('which', [prog]).status !== 0) {
      check(false, `${prog} is installed for the Torrents page's scenario`)
      return
    }
  }
  const data = mkdtempSync(join(tmpdir(), 'brindel-torrents-'))
  const work = mkdtempSync(join(tmpdir(), 'brindel-swarm-'))
  chmodSync(work, 0o755) // opentracker reads its list as the user it becomes
  const dest = join(work, 'films')
  const seedDir = join(work, 'seed')
  mkdirSync(dest)
  mkdirSync(seedDir)
  // A subtitle file: kept as it is, and no video for the library to identify.
  const name = 'Seeded.Film.2020.en.srt'
  const lines = []
  for (let i = 1; i <= 4000; i++) lines.push(`${i}\n00:00:${String(i % 60).padStart(2, '0')},000 --> 00:00:${String(i % 60).padStart(2, '0')},500\nLine ${i} ${randomBytes(8).toString('hex')}\n`)
  writeFileSync(join(seedDir, name), lines.join('\n'))
  const trackerPort = await freePort()
  const seederPort = await freePort()
  const torrent = join(work, 'seeded.torrent')
  const made = spawnSync('transmission-create', ['-o', torrent, '-t', `http://127.0.0.1:${trackerPort}/announce`, '-s', '16', join(seedDir, name)])
  check(made.status === 0, `transmission-create makes the .torrent: ${made.stderr}`)
  const bytes = readFileSync(torrent)
  const at = bytes.indexOf('4:infod')
  const hash = createHash('sha1').update(bytes.subarray(at + 6, bytes.length - 1)).digest('hex')
  writeFileSync(join(work, 'whitelist'), hash + '\n')
  writeFileSync(join(work, 'opentracker.conf'), `listen.tcp_udp 127.0.0.1:${trackerPort}\naccess.whitelist ${join(work, 'whitelist')}\n`)
  const tracker = spawn('opentracker', ['-f', join(work, 'opentracker.conf')], { stdio: 'ignore' })
  // The tracker knows the torrent once it answers an announce of it (its list loads after its start).
  const escaped = hash.match(/../g).map((b) => '%' + b).join('')
  const known = await until(async () => {
    const r = await fetchRaw(trackerPort, `/announce?info_hash=${escaped}&peer_id=-E2E000-000000000000&port=1&uploaded=0&downloaded=0&left=1&compact=1`).catch(() => null)
    return r && r.status === 200 && !r.body.toString().includes('failure') ? true : null
  })
  check(!!known, 'opentracker knows the torrent')
  const seeder = spawn('aria2c', ['--dir=' + seedDir, '--seed-ratio=0.0', '--check-integrity=true', '--enable-dht=false',
    '--enable-dht6=false', '--bt-enable-lpd=false', '--enable-peer-exchange=false', '--disable-ipv6=true',
    `--listen-port=${seederPort}`, '--file-allocation=none', '--summary-interval=0', '--console-log-level=warn', torrent], { stdio: 'ignore' })
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, ['--acquisitions'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  try {
    await page.goto(`${base}/admin`)
    await page.click('nav [data-entry="/admin/downloads"]')
    await page.waitForSelector('.torrents[data-ready]')
    const heading = await page.$eval('.page-body h1', (h) => h.textContent).catch(() => '')
    check(heading === 'Torrents', `the Acquisitions group opens the Torrents page: "${heading}"`)
    await page.fill('.torrents textarea[name=folders]', dest)
    await page.click('.torrents button.save')
    const folder = await page.waitForSelector(`.torrents .folders li[data-path="${dest}"]`, { timeout: WAIT }).then(() => true, () => false)
    check(folder, 'the destination folder is saved and shown with its free room')
    await page.setInputFiles('.torrents input[name=file]', torrent)
    const row = await page.waitForSelector('.torrents tr[data-id]', { timeout: WAIT }).then(() => true, () => false)
    check(row, 'the uploaded .torrent is listed')
    const kept = await page.waitForSelector('.torrents tr[data-phase="kept"]', { timeout: 3 * WAIT }).then(() => true, () => false)
    const phase = await page.$eval('.torrents tr[data-id]', (r) => r.dataset.phase).catch(() => '')
    const seen = kept ? null : await apiCall(page, 'GET', '/api/admin/torrents')
    check(kept, `the download from aria2c ends kept (phase: ${phase}${seen ? ', ' + JSON.stringify(seen.json?.items?.[0]) : ''})`)
    let whole = ''
    try { whole = readFileSync(join(dest, name), 'utf8') } catch { /* checked below */ }
    check(whole === lines.join('\n'), 'its file is whole in the destination folder')
    await page.click('.torrents tr[data-id] input[type=checkbox]')
    await page.click('.torrents button.remove')
    const gone = await page.waitForSelector('.torrents .empty', { timeout: WAIT }).then(() => true, () => false)
    check(gone, 'removed, the download leaves the list')
    let still = false
    try { still = readFileSync(join(dest, name), 'utf8').length > 0 } catch { /* checked below */ }
    check(still, 'its whole file stays in the folder')

    // The VPN section: a bad file shows its error; a file whose server never answers waits;
    // disconnected, it is off.
    await page.selectOption('.vpn select[name=vpn-kind]', 'conf')
    await page.fill('.vpn textarea[name=vpn-conf]', 'x')
    await page.click('.vpn button[name=vpn-connect]')
    const bad = await page.waitForSelector('.vpn .vpn-error', { timeout: WAIT }).then((e) => e.textContent(), () => '')
    check(bad.toLowerCase().includes('not a wireguard file'), `a bad file shows its error: "${bad}"`)
    const key = () => Buffer.from(generateKeyPairSync('x25519').privateKey.export({ format: 'jwk' }).d, 'base64url').toString('base64')
    const pub = Buffer.from(generateKeyPairSync('x25519').publicKey.export({ format: 'jwk' }).x, 'base64url').toString('base64')
    const silent = await freePort()
    await page.fill('.vpn textarea[name=vpn-conf]',
      `[Interface]\nPrivateKey = ${key()}\nAddress = 10.66.0.2/32\n\n[Peer]\nPublicKey = ${pub}\nEndpoint = 127.0.0.1:${silent}\n`)
    await page.click('.vpn button[name=vpn-connect]')
    const waiting = await page.waitForSelector('.vpn .vpn-state[data-state="waiting"]', { timeout: 3 * WAIT }).then(() => true, () => false)
    const vpnSeen = waiting ? null : await apiCall(page, 'GET', '/api/admin/torrents')
    check(waiting, `a file whose server never answers is waiting${vpnSeen ? ': ' + JSON.stringify(vpnSeen.json?.vpn) : ''}`)
    await page.click('.vpn button[name=vpn-disconnect]')
    const off = await page.waitForSelector('.vpn .vpn-state[data-state="off"]', { timeout: WAIT }).then(() => true, () => false)
    check(off, 'disconnected, the VPN is off')
  } finally {
    await context.close()
    await stopServer(child)
    seeder.kill('SIGTERM')
    tracker.kill('SIGTERM')
    rmSync(data, { recursive: true, force: true })
    rmSync(work, { recursive: true, force: true })
  }
}

// The acquisitions' Activity page over 70 journal entries of every kind: 60 shown, "Show more"
// brings the other 10, the group "downloads" keeps only the grabs, their ends and the torrents,
// and a release name holding markup shows as written, never as markup.
async function acquisitionsActivity(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-acqlog-'))
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, ['--acquisitions'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const kinds = () => page.$$eval('.acq-activity .entries > li', (l) => l.map((e) => e.dataset.kind))
  try {
    await page.goto(`${base}/admin`)
    await page.click('nav [data-entry="/admin/acquisitions-activity"]')
    await page.waitForSelector('.acq-activity[data-ready]')
    const heading = await page.$eval('.page-body h1', (h) => h.textContent).catch(() => '')
    check(heading === 'Acquisitions activity', `the Acquisitions group opens the Activity page: "${heading}"`)
    const first = await until(async () => ((await kinds()).length > 0 ? await kinds() : null))
    check(first?.length === 60, `the page shows 60 entries: ${first?.length}`)
    const marked = await page.$eval('.acq-activity .entries > li:first-child .line', (e) => ({ text: e.textContent, tags: e.querySelectorAll('*').length }))
      .catch(() => null)
    check(!!marked && marked.text.includes('<b>Marked</b>.<script>x()</script>.1080p') && marked.tags === 0,
      `a release name with markup shows as text: ${JSON.stringify(marked)}`)
    const search = await page.$eval('.acq-activity li[data-kind=search] .errors', (e) => e.textContent).catch(() => '')
    check(search.includes('Slow: Get https://ix.test/') && !search.includes('S3CRET'), `a search's errors show without the key: ${search}`)
    await page.click('.acq-activity button.older')
    const all = await until(async () => ((await kinds()).length === 70 ? true : null))
    check(!!all && !(await page.$('.acq-activity button.older')), `"Show more" brings the other 10 entries and goes: ${(await kinds()).length}`)
    await page.selectOption('.acq-activity select[name=group]', 'downloads')
    const downloads = await until(async () => {
      const k = await kinds()
      return k.length === 16 ? k : null
    })
    check(!!downloads && downloads.every((k) => ['grab', 'grab_end', 'torrent'].includes(k)),
      `the group "downloads" keeps the grabs, their ends and the torrents: ${(await kinds()).join(', ')}`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// A title's releases from the fake indexer: the list with the best marked, a release's files,
// a download that appears among the torrents, and another release excluded ("Excluded by you").
async function acquisitionsReleases(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-releases-'))
  const { child, port, releasesTitle } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, ['--fake-indexer'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const row = (name) => `.releases tr:has(td.name:has-text("${name}"))`
  try {
    await page.goto(`${base}/admin/acquisitions?title=${releasesTitle}`)
    await page.waitForSelector('.releases[data-ready] tbody tr')
    const names = await page.$$eval('.releases tbody td.name', (l) => l.map((e) => e.textContent))
    check(names.length === 2, `the title's two releases are listed: ${JSON.stringify(names)}`)
    check(!!(await page.$(`${row('Reel.Film.2020.1080p.BluRay-ONE')}.best`)), 'the best release is marked')
    await page.click(`${row('Reel.Film.2020.1080p.BluRay-ONE')} button.files`)
    const file = await until(async () => (await page.$eval('.files-dialog ul', (e) => e.textContent).catch(() => '')) || null)
    check(!!file && file.includes('Reel.Film.2020.1080p.mkv'), `the release's files are shown: ${file}`)
    await page.click('.files-dialog button.close')

    await page.check(`${row('Reel.Film.2020.1080p.BluRay-ONE')} input[type=checkbox]`)
    await page.click('.releases button.download')
    const listed = await until(async () => {
      const t = await apiCall(page, 'GET', '/api/admin/torrents')
      return t.status === 200 && JSON.stringify(t.json).includes('Reel.Film') ? t.json : null
    })
    check(!!listed, 'the downloaded release appears among the torrents')

    await page.check(`${row('Reel.Film.2020.720p.WEB-TWO')} input[type=checkbox]`)
    await page.click('.releases button.exclude')
    const by = await until(async () => (await page.$eval(`${row('Reel.Film.2020.720p.WEB-TWO')} .by`, (e) => e.textContent).catch(() => '')) || null)
    check(by === 'Excluded by you', `the other release shows excluded by you: ${by}`)

    // The typed search: a text of one's own asked of the fake indexer, which knows nothing of it.
    await page.fill('.releases .typed-search textarea', '  Reel Film  ')
    await page.click('.releases .typed-search button.search')
    const said = await until(async () => (await page.$eval('.typed-search .searched', (e) => e.textContent).catch(() => '')) || null)
    check(!!said && said.includes('0 releases, 0 fitting'), `the typed search tells what it found: ${said}`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// The Indexers page: the administrator adds the fake's second, unlisted indexer with a key in its
// address, sees what it can be asked once checked, renames it without typing the key again (the
// masked address sent back as shown) and the check still passes; then the film's sheet looks
// for it now and finds the one release the new indexer has.
async function indexers(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-indexers-'))
  const { child, port, releasesTitle, unlistedIndexer } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, ['--fake-indexer'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const added = '.indexers tr:has(code:has-text("apikey=\u2022\u2022\u2022\u2022"))'
  try {
    await page.goto(`${base}/admin/indexers`)
    await page.waitForSelector('.indexers[data-ready] tr[data-indexer="Fake"]')
    await page.click('.indexers button.add')
    await page.fill('.indexer-form input[name=url]', `${unlistedIndexer}?apikey=k1`)
    await page.click('.indexer-form button.save')
    const caps = await until(async () => (await page.$eval(`${added} td.caps`, (e) => e.textContent.trim()).catch(() => '')) || null)
    check(!!caps, `the new indexer shows what it can be asked once checked: ${caps}`)
    check(!!(await page.$(`${added} td.checked .ok`)), 'its check passed')
    const listed = await apiCall(page, 'GET', '/api/admin/indexers')
    check(listed.status === 200 && !JSON.stringify(listed.json).includes('k1'), 'the indexers as sent hold no key')

    await page.click(`${added} button.edit`)
    await page.fill('.indexer-form input[name=name]', 'Second')
    await page.click('.indexer-form button.save')
    const renamed = await until(async () => (await page.$('.indexers tr[data-indexer="Second"] td.checked .ok')) || null)
    check(!!renamed, 'renamed without typing its key again, its check still passes')

    await page.goto(`${base}/admin/acquisitions?title=${releasesTitle}`)
    await page.waitForSelector('.tracked-sheet[data-ready] button.look-now')
    await page.click('.tracked-sheet button.look-now')
    const said = await until(async () => (await page.$eval('.tracked-sheet .looked', (e) => e.textContent).catch(() => '')) || null)
    check(!!said && said.startsWith('1 releases found'), `look for it now tells what it found: ${said}`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// The films worth upgrading on the Maintenance page: a film whose 720p copy is below its 4K
// profile is listed with what it lacks; "Search again" runs its "upsearch" job against the fake
// indexer, the better release found shows marked best, and "Download the best" takes it.
async function acquisitionsUpgrades(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-upgrades-'))
  const { child, port, upgradeTitle } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password },
    ['--fake-indexer', '--upgrades'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const film = `.upgrades tr[data-film="${upgradeTitle}"]`
  const listed = `.upgrades[data-ready] tr[data-film="${upgradeTitle}"]`
  const text = (sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')
  try {
    await page.goto(`${base}/admin/maintenance`)
    await page.waitForSelector(listed, { timeout: WAIT })
    check((await text(`${film} .what`)).startsWith('Better Film'), `the film is listed: ${await text(`${film} .what`)}`)
    check((await text(`${film} .lacks`)).includes('below 2160p'), `what it lacks is worded: ${await text(`${film} .lacks`)}`)
    check(!!(await page.$(`${film} .none`)), 'no better release is known before the search')

    await page.check(`${film} input[type=checkbox]`)
    await page.click('.upgrades button.search-again')
    let best = await until(async () => (await page.$(`${film} li.best`)) ? await text(`${film} li.best`) : null)
    if (!best) {
      await page.reload()
      best = await until(async () => (await page.$(`${film} li.best`)) ? await text(`${film} li.best`) : null)
    }
    check(!!best && best.includes('Better.Film.2021.2160p.BluRay.x265-UHD'), `the search found a better release marked best: ${best}`)

    if (!(await page.isChecked(`${film} input[type=checkbox]`))) await page.check(`${film} input[type=checkbox]`)
    await page.click('.upgrades button.download-best')
    const state = await until(async () => {
      const s = await text(`${film} .state`)
      if (s.includes('Downloading')) return s
      await page.reload()
      await page.waitForSelector(listed, { timeout: WAIT }).catch(() => {})
      return null
    })
    check(!!state, `the best release is downloading: ${state}`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// The Films and Series pages: the administrator finds "Glass Harbour" on the fake TMDB and
// wants it, its row and the navigation's count appear; the fixture series opens its episodes
// view, and its first season set aside leaves only the second one missing.
async function acquisitions(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-tracking-'))
  const { child, port, tmdbKey } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password },
    ['--fake-tmdb', '--acquisitions', '--tracking'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const text = (sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')
  try {
    const keyed = await apiCall(page, 'PUT', '/api/admin/meta', { tmdb_key: tmdbKey })
    check(keyed.status === 200, `the TMDB key is saved: ${keyed.status}`)
    await page.goto(`${base}/admin`)
    await page.click('nav [data-entry="/admin/acquisitions?part=films"]')
    await page.waitForSelector('.tracking-films[data-ready]')
    check(!!(await page.$('.tracking-films .empty')), 'no film is wanted at first')
    await page.fill('.tracking-films input[name=find]', 'Glass Harbour')
    await page.click('.tracking-films button.find-tmdb')
    await page.waitForSelector('.tracking-films .hits li[data-tmdb="1001"]', { timeout: WAIT })
    await page.click('.tracking-films .hits li[data-tmdb="1001"] button.want')
    const row = await until(async () => ((await text('.tracking-films tr[data-film] .what')).includes('Glass Harbour') ? true : null))
    check(!!row, `the wanted film is listed: ${await text('.tracking-films table')}`)
    const badge = await until(async () => ((await text('nav [data-badge="films:wanted"]')) === '1' ? true : null))
    check(!!badge, `the navigation counts the wanted film: "${await text('nav [data-badge="films:wanted"]')}"`)

    await page.click('nav [data-entry="/admin/acquisitions?part=series"]')
    await page.waitForSelector('.tracking-series[data-ready] tr[data-series]')
    check((await text('.tracking-series tr[data-series] td.missing')) === '5', `the series misses its five episodes: ${await text('.tracking-series tr[data-series] td.missing')}`)
    await page.click('.tracking-series tr[data-series] button.open')
    await page.waitForSelector('.tracking-series .episodes li[data-episode="1x1"]')
    const states = await page.$$eval('.tracking-series .episodes li', (l) => l.map((e) => e.dataset.state))
    check(states.length === 5 && states.every((s) => s === 'missing'), `the episodes view lists the five missing: ${states.join(', ')}`)
    await page.check('.tracking-series .season[data-season="1"] input.whole')
    await page.click('.tracking-series .episodes button.ignore')
    const aside = await until(async () => {
      const s = await page.$$eval('.tracking-series .episodes li', (l) => l.map((e) => e.dataset.state))
      return s.filter((x) => x === 'ignored').length === 3 ? s : null
    })
    check(!!aside, 'the season set aside shows its episodes set aside')
    await page.click('.tracking-series button.back')
    const missing = await until(async () => ((await text('.tracking-series tr[data-series] td.missing')) === '2' ? true : null))
    check(!!missing, `the series now misses two: ${await text('.tracking-series tr[data-series] td.missing')}`)
    const count = await text('.tracking-series .tabs [data-count="series:missing"]')
    check(count === '1', `the tab counts the series still missing episodes: "${count}"`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// Release watch: acquisitions on with the fake TMDB; the administrator makes a rule with a
// genre and a person chosen from the pickers, searches the past (TMDB's discovery of the fake),
// sees the proposals, ignores one and finds it under "ignored".
async function releaseWatch(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-watch-'))
  const { child, port, tmdbKey } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password },
    ['--fake-tmdb', '--acquisitions'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const text = (sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')
  try {
    const meta = await apiCall(page, 'PUT', '/api/admin/meta', { tmdb_key: tmdbKey, langs: ['en'] })
    check(meta.status === 200, `the TMDB key is set (${meta.status})`)
    await page.goto(`${base}/admin`)
    await page.click('nav [data-entry="/admin/acquisitions?part=watch"]')
    await page.waitForSelector('.release-watch[data-ready]')
    check((await text('.page-body h1')) === 'Release watch', `the navigation opens Release watch: "${await text('.page-body h1')}"`)

    await page.click('.release-watch button.new-rule')
    await page.fill('.editor input[name=name]', 'Harbour action')
    await page.waitForSelector('.editor .genres [data-genre="28"] input')
    await page.check('.editor .genres [data-genre="28"] input')
    await page.fill('.editor input[name=person]', 'Ada')
    await page.click('.editor .found [data-person="7001"] button')
    check((await text('.editor .person.chosen')).includes('Ada Reel'), 'the person chosen from the picker is on the rule')
    await page.click('.editor button.save')
    await page.waitForSelector('.release-watch .rules tr[data-rule]')
    const rules = await apiCall(page, 'GET', '/api/admin/watch')
    const rule = rules.json?.rules?.[0]
    check(rule?.name === 'Harbour action' && rule.genres.join() === '28' && rule.people[0]?.id === 7001,
      `the rule is saved with its genre and person: ${rules.text}`)

    await page.click(`.release-watch tr[data-rule="${rule?.id}"] button.past`)
    const found = await page.waitForSelector('.release-watch .notice').then((e) => e.textContent(), () => '')
    check(found.trim() === 'Titles found in the past: 3', `the past's search says what it found: "${found}"`)
    const proposed = await until(async () => {
      const n = (await page.$$('.release-watch .matches tr[data-match]')).length
      return n === 3 ? n : null
    })
    check(proposed === 3, `the three titles found are proposed (${proposed})`)
    check((await text('.release-watch .matches tr[data-match="movie-9001"] .origin')) === 'Found in the past',
      'a proposal says where it came from')
    const img = await page.getAttribute('.release-watch .matches tr[data-match="movie-9001"] .poster img', 'src').catch(() => '')
    check(img === '/api/admin/tmdb-img?path=%2Fharbour.jpg', `the poster comes through the TMDB picture route: ${img}`)

    await page.click('.release-watch .matches tr[data-match="movie-9002"] button.ignore')
    const left = await until(async () => {
      const n = (await page.$$('.release-watch .matches tr[data-match]')).length
      return n === 2 ? n : null
    })
    check(left === 2, `the ignored title leaves the proposals (${left})`)
    await page.click('.release-watch .states button.ignored')
    const ignored = await until(async () => {
      const rows = await page.$$eval('.release-watch .matches tr[data-match]', (els) => els.map((e) => e.getAttribute('data-match')))
      return rows.length === 1 ? rows : null
    })
    check(ignored?.[0] === 'movie-9002', `it is found under "ignored": ${ignored}`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// The "Quality profiles" page: acquisitions turned on, the administrator opens it from the
// navigation, makes a profile from the template, makes it the series' default (the count of
// titles below their profile shows), fails to delete it (the refusal shows), and turns on the
// replacement of upgraded copies (what it would free shows beside it).
async function qualityProfiles(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-quality-'))
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, [])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const text = (sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')
  try {
    await page.goto(`${base}/admin`)
    await page.waitForSelector('.status[data-ready]')
    const on = await apiCall(page, 'PUT', '/api/admin/acquisitions', { on: true, accept: true })
    check(on.status === 200, `acquisitions turned on: ${on.status} ${on.text}`)
    await page.goto(`${base}/admin`)
    await page.click('nav [data-entry="/admin/download-profiles"]')
    await page.waitForSelector('.quality[data-ready] [data-test=quality-settings]')
    check((await text('.page-body h1')) === 'Quality profiles', 'the page opens with its heading')
    check(/^0 copies, 0 B$/.test((await text('[data-test=quality-replaceable]')).trim()),
      `what replacing would free shows: "${await text('[data-test=quality-replaceable]')}"`)

    await page.click('[data-test=quality-new]')
    await page.waitForSelector('[data-test=quality-editor]')
    check((await page.inputValue('[data-test=quality-name]')) === '', 'the template comes without a name')
    await page.fill('[data-test=quality-name]', 'Kids')
    await page.click('[data-test=quality-save]')
    await page.waitForSelector('[data-test=quality-saved]')
    const listed = await apiCall(page, 'GET', '/api/admin/quality')
    const kids = listed.json?.profiles?.find((p) => p.name === 'Kids')
    check(!!kids && kids.order.length === 7, `the new profile is stored normalised: ${JSON.stringify(kids?.order)}`)

    await page.waitForSelector(`[data-test=quality-series-profile] option[value="${kids.id}"]`, { state: 'attached' })
    await page.selectOption('[data-test=quality-series-profile]', String(kids.id))
    await page.click('[data-test=quality-save-settings]')
    const below = await page.waitForSelector('[data-test=quality-below]').then((e) => e.textContent(), () => '')
    check(/^\s*0 titles have a main copy below their profile\s*$/.test(below), `the count below the profile shows: "${below}"`)

    await page.click(`[data-test=quality-delete-${kids.id}]`)
    const refused = await page.waitForSelector('[data-test=quality-error]').then((e) => e.textContent(), () => '')
    check(refused.includes('choose another default first'), `deleting a default profile is refused: "${refused}"`)
    check(!!(await page.$(`[data-test=quality-profile-${kids.id}]`)), 'the profile stays')

    await page.check('[data-test=quality-replace-upgraded]')
    await page.click('[data-test=quality-save-settings]')
    const stored = await until(async () => {
      const q = await apiCall(page, 'GET', '/api/admin/quality')
      return q.json?.settings?.replace_upgraded ? q.json.settings : null
    })
    check(!!stored && stored.series_profile === kids.id, `replace upgraded copies is stored on: ${JSON.stringify(stored)}`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// The Status page over an hour of status points: the processors chart holds one point per
// point of the history's answer, the range "14 d" draws the longer answer, the hour-of-day
// chart has 24 bars, the encoding page shows the built-in machine, and a viewer opening
// "/admin" is sent home. A screenshot of the page is kept beside the server program.
async function adminStatus(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-status-'))
  const viewer = 'val'
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--status-hour', '--jobs'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const drawn = () => page.$eval('.history .cpu svg', (svg) => {
    const line = svg.querySelector('[data-series] polyline')
    return { count: Number(svg.dataset.count), points: line ? line.getAttribute('points').trim().split(/\s+/).length : 0 }
  })
  try {
    await page.goto(`${base}/admin`)
    await page.waitForSelector('.status[data-ready] .history .cpu svg')
    const hour = (await apiCall(page, 'GET', '/api/admin/status/history?from=-3600')).json
    const first = await until(async () => {
      const d = await drawn()
      return d.points > 0 && d.points === d.count ? d : null
    })
    check(!!first && Math.abs(first.points - (hour?.t?.length ?? -1)) <= 2,
      `the processors chart holds one point per point of the hour's answer: ${first?.points} drawn, ${hour?.t?.length} answered`)
    const fortnight = (await apiCall(page, 'GET', '/api/admin/status/history?from=-1209600')).json
    await page.click('.history .ranges button[data-range="14 d"]')
    const redrawn = await until(async () => {
      const d = await drawn()
      return d.count === fortnight?.t?.length ? d : null
    })
    check(!!redrawn && redrawn.points === redrawn.count, `the range 14 d redraws: ${redrawn?.points} points for ${fortnight?.t?.length}`)
    const hours = await page.$$eval('.lifetime .hours rect.bar', (r) => r.length)
    check(hours === 24, `the hour-of-day chart has 24 bars: ${hours}`)
    const tiles = await page.$$eval('.machine .tile', (t) => t.map((x) => x.dataset.tile))
    check(tiles.includes('cpu') && tiles.includes('mem'), `the live tiles are shown: ${tiles.join(', ')}`)
    await page.screenshot({ path: join(dirname(serverBin), 'status-page.png'), fullPage: true })

    await page.goto(`${base}/admin/encoding`)
    const machine = await page.waitForSelector('.dashboard .worker[data-worker="built-in"]').then(() => true, () => false)
    check(machine, 'the encoding page shows the built-in machine')
    const found = await page.$eval('.dashboard [data-count=total] b', (b) => b.textContent.trim()).catch(() => '')
    check(found === '0', `the funnel counts the empty library: ${found}`)
    const badge = await page.$eval('nav [data-badge="jobs:failed"]', (b) => b.textContent.trim()).catch(() => '')
    check(badge === '1', `the navigation shows the failed job in red: ${badge}`)

    const other = await waitingContext(browser)
    try {
      const v = await other.newPage()
      await markOnboarded(v)
      await v.goto(`${base}/login`)
      await signIn(v, viewer, password)
      await v.waitForURL((u) => u.pathname !== '/login')
      await v.goto(`${base}/admin`)
      check(await arrived(v, '/'), 'a viewer opening /admin is sent home')
      const refused = await apiCall(v, 'GET', '/api/admin/status')
      check(refused.status === 403, `a viewer asking the status is refused: ${refused.status}`)
    } finally {
      await other.close()
    }
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

// The Maintenance page on a library whose film lost its source before any pass, 501 weak
// renditions and a store whose disk has 4 % free.
async function adminMaintenance(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-maintenance-'))
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, ['--maintenance'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  try {
    await page.goto(`${base}/admin/maintenance`)
    await page.waitForSelector('.maintenance[data-ready] .kind[data-kind="source_missing_blocking"]')
    const notes = await page.$$eval('.notes .note.warn', (n) => n.map((x) => x.textContent.trim()))
    const store = join(data, 'store')
    check(notes.includes(`The store ${store} is almost full`), `the note of the full store names its folder: ${notes.join(' | ')}`)
    const link = await page.$eval('.notes .note.warn a', (a) => a.getAttribute('href')).catch(() => '')
    check(link === '/admin/settings?tab=storage#stores', `the note links to the stores: ${link}`)

    await page.click('.kind[data-kind="source_missing_blocking"]')
    const stuck = await until(async () => {
      const d = await page.$eval('tr[data-kind="source_missing_blocking"] .detail', (x) => x.textContent.trim()).catch(() => '')
      return d || null
    })
    check(stuck === 'stuck at pass 0/2', `the file without its source is stuck at its first pass: ${stuck}`)
    const path = await page.$eval('tr[data-kind="source_missing_blocking"] .what', (x) => x.textContent.trim()).catch(() => '')
    check(path === 'Lost Film.mkv', `its row names the file: ${path}`)

    await page.click('.kind[data-kind="source_missing_blocking"]')
    await page.click('.kind[data-kind="qa"]')
    const rows = await until(async () => {
      const n = await page.$$eval('tr[data-kind="qa"]', (r) => r.length)
      return n > 0 ? n : null
    })
    check(rows === 500, `the page shows 500 of the weak files: ${rows}`)
    const count = await page.$eval('.kind[data-kind="qa"] .count', (x) => x.textContent.trim())
    check(count === '501', `the kind counts 501: ${count}`)
    await page.click('.rows button.select-all')
    const selected = await until(async () => page.$eval('.selected', (x) => Number(x.dataset.count)).catch(() => null))
    check(selected === 501, `"Select all" takes the 501 ids: ${selected}`)
    await page.screenshot({ path: join(dirname(serverBin), 'maintenance-page.png'), fullPage: true })

    // Two rows measured again: the repair counts them and its task is followed to its end.
    await page.click('.kind[data-kind="qa"]')
    await page.click('.kind[data-kind="qa"]')
    await page.waitForSelector('tr[data-kind="qa"] td.pick input')
    const boxes = await page.$$('tr[data-kind="qa"] td.pick input')
    await boxes[0].check()
    await boxes[1].check()
    const firstMedia = await page.$eval('tr[data-kind="qa"]', (r) => Number(r.dataset.media))
    await page.click('.repairs[data-kind="qa"] button[data-action="qa"]')
    const result = await until(async () => page.$eval('.result', (x) => x.textContent.trim()).catch(() => null))
    check(result === '2 done', `the repair counts the two files: ${result}`)
    const ended = await until(async () => {
      const r = await page.$eval('.ended', (x) => x.textContent.trim()).catch(() => '')
      return r && !(await page.$('.following')) ? r : null
    })
    check(ended === 'The task has ended.', `the task is followed until its last job ends: ${ended}`)

    // The media's detail shows its rendition with its store and score.
    await page.goto(`${base}/admin/media/${firstMedia}`)
    await page.waitForSelector('.media-detail[data-ready] .renditions')
    const stems = await page.$$eval('.renditions tr.stem', (r) => r.map((x) => [x.querySelector('.store').textContent.trim(), x.querySelector('.quality').textContent.trim()]))
    check(stems.length === 1 && stems[0][0] === store && stems[0][1] === 'VMAF 50.0', `the detail lists the rendition: ${JSON.stringify(stems)}`)

    // A file left on the disk is deleted; the one outside the source folders cannot be picked.
    const gone = join(data, 'library', 'Gone Film', 'Gone Film.mkv')
    await page.goto(`${base}/admin/maintenance`)
    await page.waitForSelector('.maintenance[data-ready] .kind[data-kind="left_on_disk"]')
    await page.click('.kind[data-kind="left_on_disk"]')
    await page.waitForSelector('tr[data-kind="left_on_disk"] td.pick input')
    const lefts = await page.$$eval('tr[data-kind="left_on_disk"]', (r) => r.map((x) => [x.querySelector('.what').textContent.trim(), x.querySelector('td.pick input').disabled]))
    check(JSON.stringify(lefts) === JSON.stringify([['/elsewhere/Far.mkv', true], [gone, false]]), `the locked row cannot be picked: ${JSON.stringify(lefts)}`)
    await page.check('tr[data-kind="left_on_disk"] td.pick input:not([disabled])')
    await page.click('.repairs[data-kind="left_on_disk"] button[data-action="delete_left"]')
    const deleted = await until(async () => page.$eval('.result', (x) => x.textContent.trim()).catch(() => null))
    check(deleted === '1 done', `the file is deleted: ${deleted}`)
    const after = await until(async () => {
      const n = await page.$$eval('tr[data-kind="left_on_disk"]', (r) => r.length)
      return n === 1 ? n : null
    })
    check(after === 1 && !existsSync(gone), `its row and its file are gone: ${after}, ${existsSync(gone)}`)
  } finally {
    await context.close()
    await stopServer(child)
    rmSync(data, { recursive: true, force: true })
  }
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})

// A context whose page signs with Chromium's virtual authenticator (resident keys, user
// verification), and the page.
async function withAuthenticator(browser) {
  const context = await waitingContext(browser)
  const page = await context.newPage()
  const cdp = await context.newCDPSession(page)
  await cdp.send('WebAuthn.enable')
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true, isUserVerified: true },
  })
  const credentials = async () => (await cdp.send('WebAuthn.getCredentials', { authenticatorId })).credentials
  return { context, page, credentials }
}

// Television pairing: a second browser context plays the television on "/login" (sign-in from
// another device shows a link and a code) while the viewer, signed in in the first, types the
// code on "/link", sees the device and confirms it; the television lands on its home signed
// in. The administrator then suspends the viewer's account on the Users page, and the
// television's next request is refused.
async function pairing(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-pairing-')))
  mkdirSync(join(root, 'films'))
  mkdirSync(join(root, 'store'))
  const viewer = 'tess'
  const env = { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password, BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }
  const { child, port } = await startServer(join(root, 'data'), env, [])
  const base = `http://127.0.0.1:${port}`
  const contexts = []
  const errors = []
  const open = async () => {
    const c = await waitingContext(browser)
    contexts.push(c)
    const p = await c.newPage()
    p.on('pageerror', (e) => errors.push(String(e)))
    return p
  }
  try {
    const adminTab = await open()
    await adminTab.goto(`${base}/login`)
    await setUp((m, p, b) => apiCall(adminTab, m, p, b), [['POST', '/api/auth/login', { username: admin, password }],
      ['POST', '/api/admin/sources', { path: join(root, 'films'), mode: 'watch' }], ['POST', '/api/admin/stores', { path: join(root, 'store') }],
      ['POST', '/api/onboarding/library'], ['POST', '/api/onboarding/complete']], 'pairing setup')

    // The viewer, signed in on a phone or a computer.
    const phone = await open()
    await phone.goto(`${base}/login`)
    await signIn(phone, viewer, password)
    check(await arrived(phone, '/'), 'the viewer signs in')

    // The television asks for a code on the sign-in page.
    const tv = await open()
    await tv.goto(`${base}/login`)
    await tv.click('button[name=other-device]')
    const code = await tv.waitForSelector('.pairing [data-code]').then((e) => e.textContent(), () => '')
    const link = await tv.waitForSelector('.pairing .link-address').then((e) => e.textContent(), () => '')
    check(/^[A-HJ-NP-Z2-9]{3}-[A-HJ-NP-Z2-9]{3}$/.test(code ?? ''), `the television shows a code: "${code}"`)
    check(link === `${base}/link`, `and the address to type it at: "${link}"`)

    // The viewer types it without its dash, in lower case, and sees which device asked.
    await phone.goto(link)
    await phone.fill('input[name=code]', code.replace('-', '').toLowerCase())
    await phone.click('button[name=check]')
    const device = await phone.waitForSelector('.asked .device').then((e) => e.textContent(), () => '')
    check(/ on Linux$|^Browser$/.test(device ?? ''), `the device that asked is shown: "${device}"`)
    const where = await phone.textContent('.asked .net')
    check(where === 'on your local network', `asked from the local network: "${where}"`)
    await phone.click('button[name=confirm]')
    const done = await phone.waitForSelector('.link .ok').then((e) => e.textContent(), () => '')
    check(done === `${device} is now connected to your account.`, `the viewer is told: "${done}"`)

    // The television's next question brings its sign-in: it lands on its home signed in.
    check(await arrived(tv, '/'), 'the television lands on its home')
    const tvMe = await apiCall(tv, 'GET', '/api/me')
    check(tvMe.status === 200 && tvMe.json?.username === viewer, `the television is signed in as the viewer: ${tvMe.status}`)
    await phone.goto(`${base}/me`)
    const listed = await phone.waitForSelector('.devices li.device .name').then((e) => e.textContent(), () => '')
    check(listed === device, `"/me" lists the paired device: "${listed}"`)

    // The administrator suspends the account on the Users page.
    await adminTab.goto(`${base}/admin/users`)
    await adminTab.check(`tr[data-user="${viewer}"] input[type=checkbox]`)
    await adminTab.click('button[name=batch-suspend]')
    const notice = await adminTab.waitForSelector('.users .ok').then((e) => e.textContent(), () => '')
    check(notice === 'Accounts changed: 1', `the batch reports its account: "${notice}"`)
    const mark = await adminTab.waitForSelector(`tr[data-user="${viewer}"].suspended`).then(() => true, () => false)
    check(mark, 'the account is shown suspended')
    const refused = await apiCall(tv, 'GET', '/api/me')
    check(refused.status === 401, `the television's next request is refused: ${refused.status}`)
    check(errors.length === 0, `no script error${errors.length ? ': ' + errors.join(' | ') : ''}`)
  } finally {
    for (const c of contexts) await c.close()
    await stopServer(child)
    rmSync(root, { recursive: true, force: true })
  }
}

// Passkeys on a server whose public address is "http://localhost:<port>": the viewer adds one
// on "/me", signs out and signs in with it without a username; an invitation is accepted with
// a passkey; a server reached by its IP address refuses passkeys.
async function passkeys(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-passkeys-')))
  mkdirSync(join(root, 'films'))
  mkdirSync(join(root, 'store'))
  const viewer = 'pia'
  const env = { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password, BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }
  const { child, port } = await startServer(join(root, 'data'), env, ['--localhost'])
  const base = `http://localhost:${port}`
  const contexts = []
  let other = null
  try {
    const { context, page, credentials } = await withAuthenticator(browser)
    contexts.push(context)
    await page.goto(`${base}/login`)
    const api = (m, p, b) => apiCall(page, m, p, b)
    await setUp(api, [['POST', '/api/auth/login', { username: admin, password }], ['POST', '/api/admin/sources', { path: join(root, 'films'), mode: 'watch' }],
      ['POST', '/api/admin/stores', { path: join(root, 'store') }], ['POST', '/api/onboarding/library'], ['POST', '/api/onboarding/complete']], 'passkeys setup')
    const invited = await api('POST', '/api/admin/invitations', { name: 'Quinn', days: 3 })
    check(invited.status === 200 && invited.json?.link === `${base}/invite/${invited.json.link.split('/').pop()}`, `an invitation link on the public address: ${invited.text}`)
    await api('POST', '/api/auth/logout')

    // The viewer registers a passkey on "/me".
    await page.goto(`${base}/login`)
    await signIn(page, viewer, password)
    check(await arrived(page, '/'), 'the viewer signs in with its password')
    await page.goto(`${base}/me`)
    await page.click('button[name=add-passkey]')
    const listed = await page.waitForSelector('.passkeys li.passkey .name').then((e) => e.textContent(), () => '')
    check(listed !== '', `the new passkey is listed on "/me": "${listed}"`)
    check((await credentials()).length === 1, 'the authenticator holds one resident credential')

    // Signed out, the viewer signs in with the passkey alone.
    await api('POST', '/api/auth/logout')
    await context.clearCookies()
    await page.goto(`${base}/login`)
    await page.click('button[name=passkey]')
    check(await arrived(page, '/'), 'the passkey button signs the viewer in')
    const me = await api('GET', '/api/me')
    check(me.json?.username === viewer, `signed in as the viewer by its passkey: ${me.text}`)

    // An invitation accepted with a passkey, registered at once.
    const fresh = await withAuthenticator(browser)
    contexts.push(fresh.context)
    await fresh.page.goto(invited.json.link)
    await fresh.page.fill('input[name=username]', 'quinn')
    await fresh.page.check('input[name=with-passkey]')
    await fresh.page.click('form button')
    check(await arrived(fresh.page, '/'), 'the invited person comes in with a passkey')
    const keys = await apiCall(fresh.page, 'GET', '/api/me/passkeys')
    check(keys.status === 200 && keys.json?.length === 1, `the new account has its passkey: ${keys.text}`)
    check((await apiCall(fresh.page, 'GET', '/api/me')).json?.username === 'quinn', 'the new account is signed in')

    // A server reached by an IP address: the page shows the refusal.
    other = await startServer(join(root, 'data-ip'), env, [])
    const ip = await withAuthenticator(browser)
    contexts.push(ip.context)
    mkdirSync(join(root, 'films-ip'))
    mkdirSync(join(root, 'store-ip'))
    await ip.page.goto(`http://127.0.0.1:${other.port}/login`)
    await setUp((m, p, b) => apiCall(ip.page, m, p, b), [['POST', '/api/auth/login', { username: admin, password }],
      ['POST', '/api/admin/sources', { path: join(root, 'films-ip'), mode: 'watch' }], ['POST', '/api/admin/stores', { path: join(root, 'store-ip') }],
      ['POST', '/api/onboarding/library'], ['POST', '/api/onboarding/complete'], ['POST', '/api/auth/logout']], 'the second server is set up')
    await ip.context.clearCookies()
    await ip.page.goto(`http://127.0.0.1:${other.port}/login`)
    await ip.page.click('button[name=passkey]')
    const refusal = await ip.page.waitForSelector('.login .error').then((e) => e.textContent(), () => '')
    check(refusal === 'Passkeys require a domain name (not an IP address)', `an IP address refuses passkeys: "${refusal}"`)
  } finally {
    for (const c of contexts) await c.close()
    if (other) await stopServer(other.child)
    await stopServer(child)
    rmSync(root, { recursive: true, force: true })
  }
}
