// @ts-check
import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdtempSync } from 'node:fs'
import { request } from 'node:http'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'

/** @typedef {import('playwright-core').Browser} Browser */
/** @typedef {import('playwright-core').BrowserContext} BrowserContext */
/** @typedef {import('playwright-core').Page} Page */
/** @typedef {import('playwright-core').Route} Route */
/** @typedef {import('node:child_process').ChildProcessByStdio<import('node:stream').Writable, import('node:stream').Readable, null>} ServerProcess */
/**
 * A server started by startServer: its process, its port, and what its fakes printed ('' or
 * 0 for the fakes it was not started with).
 * @typedef {{ child: ServerProcess, port: number, tmdbKey: string, kidsSession: string, aiURL: string, aiKey: string,
 *   osKey: string, releasesTitle: number, jfURL: string, jfKey: string, upgradeTitle: number, unlistedIndexer: string }} Server
 */
/**
 * An answer to a request made from the page: the JSON body is the server's (null when the body
 * is not JSON), read by each scenario as it knows it.
 * @typedef {{ status: number, json: any, text: string }} ApiAnswer
 */
/** @typedef {(method: string, path: string, body?: unknown) => Promise<ApiAnswer>} Api */
/** @typedef {[method: string, path: string, body?: unknown]} SetupStep */
/** @typedef {(browser: Browser) => Promise<void>} Scenario */
/** A row of /api/admin/jobs, in the fields the scenarios read. @typedef {{ id: number, kind: string, state: string, ref: number, arg: string, error?: string }} Job */
/**
 * A play answer, in the fields the scenarios give or read.
 * @typedef {{ token: string, master: string, media_id: number, title: string, duration: number, position: number,
 *   audio: { stem_id: number, lang: string, name: string, channels: number, codec: string, track: number, default?: boolean }[],
 *   subs: { stem_id: number, lang: string, kind?: string }[], chapters: unknown[], target: number, sounds: unknown[],
 *   rungs: { id: number, width: number, height: number, codec: string, dynamic: string, kbps: number }[],
 *   trick?: { url: string, meta?: { interval: number } } }} PlayAnswer
 */
/** The element the web client is mounted on, with its Vue app. @typedef {HTMLElement & { __vue_app__: import('vue').App }} VueRoot */

export const serverBin = process.argv[2]

export const dataDir = mkdtempSync(join(tmpdir(), 'brindel-e2e-'))

// This machine's encoders, detected by the first server of the run and taken as found by the
// others (BRINDEL_E2E_CAPS): a detection runs a dozen test encodes. Within the suite, the
// record the whole run shares (BRINDEL_TEST_CAPS, set by scripts/ctest.sh).
export const capsDir = mkdtempSync(join(tmpdir(), 'brindel-e2e-caps-'))

export const capsFile = process.env.BRINDEL_TEST_CAPS || join(capsDir, 'caps.json')

// The administrator the server starts with.
export const admin = 'ada'

export const password = randomBytes(12).toString('base64url')

// The bound of every wait for what the page shows. A check is decided by what the page
// reaches, never by how soon: the bound only ends a wait for something that is not coming,
// and is long enough for a loaded machine.
export const WAIT = 60000

/** @type {string[]} */
export const failures = []

/** @type {(ok: unknown, what: string) => void} */
export const check = (ok, what) => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`)
  if (!ok) failures.push(what)
}

// The server on a data folder; by default with the administrator above and the fake TMDB.
/**
 * @param {string} [dir]
 * @param {Record<string, string>} [env]
 * @param {string[]} [args]
 * @returns {Promise<Server>}
 */
export function startServer(dir = dataDir, env = { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, args = ['--fake-tmdb', '--jobs']) {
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

// A GET of the server from outside a browser: the status, the headers and the body.
/**
 * @param {number} port
 * @param {string} path
 * @param {import('node:http').OutgoingHttpHeaders} [headers]
 * @returns {Promise<{ status: number | undefined, headers: import('node:http').IncomingHttpHeaders, body: Buffer }>}
 */
export function fetchRaw(port, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path, headers }, (res) => {
      /** @type {Buffer[]} */
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }))
    })
    req.on('error', reject)
    req.end()
  })
}

/**
 * @param {Page} page
 * @param {string} username
 * @param {string} pass
 */
export async function signIn(page, username, pass) {
  await page.waitForSelector('form input[autocomplete=username]')
  await page.fill('form input[autocomplete=username]', username)
  await page.fill('form input[type=password]', pass)
  await page.click('form button')
}

// True once the page is at the address, false when it does not get there in time.
// `where` is the path and query the page must reach, with its query decoded (the router
// writes "next=/onboarding" for "next=%2Fonboarding").
/**
 * @param {string} where
 * @returns {(url: URL) => boolean}
 */
export function at(where) {
  return (url) => url.pathname + decodeURIComponent(url.search) === where
}

/**
 * @param {Page} page
 * @param {string} where
 * @returns {Promise<boolean>}
 */
export function arrived(page, where) {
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
/**
 * @template T
 * @param {() => T | Promise<T>} probe
 * @param {number} [limit]
 * @returns {Promise<T | null>}
 */
export async function until(probe, limit = WAIT) {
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
/**
 * @param {Page} page
 * @param {string} method
 * @param {string} path
 * @param {unknown} [body]
 * @returns {Promise<ApiAnswer>}
 */
export function apiCall(page, method, path, body) {
  return page.evaluate(async ([m, p, b]) => {
    const r = await fetch(p, { method: m, headers: { 'X-Brindel': '1', 'Content-Type': 'application/json' },
      body: b === undefined ? undefined : JSON.stringify(b) })
    const text = await r.text()
    let json = null
    try {
      json = JSON.parse(text)
    } catch {}
    return { status: r.status, json, text }
  }, /** @type {[string, string, unknown]} */ ([method, path, body]))
}

// A browser context whose waits and navigations are bounded by WAIT.
/**
 * @param {Browser} browser
 * @returns {Promise<BrowserContext>}
 */
export async function waitingContext(browser) {
  const context = await browser.newContext()
  context.setDefaultTimeout(WAIT)
  context.setDefaultNavigationTimeout(WAIT)
  return context
}

// Runs the setup requests in order, each checked for a 200 answer.
/**
 * @param {Api} api
 * @param {SetupStep[]} steps
 * @param {string} what
 */
export async function setUp(api, steps, what) {
  for (const [m, p, b] of steps) {
    const r = await api(m, p, b)
    check(r.status === 200, `${what}: ${m} ${p} → ${r.status}${r.status === 200 ? '' : ' ' + r.text}`)
  }
}

// Signs the administrator in and sets the server up with one source folder whose files are
// played as they are.
/**
 * @param {Api} api
 * @param {string} films
 * @param {string} store
 * @param {string} what
 */
export function setUpDirect(api, films, store, what) {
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
/**
 * @param {Api} api
 * @param {string[]} kinds
 * @returns {Promise<{ media: number, failed?: undefined } | { failed: Job, media?: undefined } | null>}
 */
export function jobsDone(api, kinds) {
  return until(async () => {
    const items = (await api('GET', '/api/admin/jobs?state=all')).json?.items ?? []
    /** @type {Job[]} */
    const jobs = items
    const failed = jobs.find((j) => ['probe', ...kinds].includes(j.kind) && j.state === 'failed')
    if (failed) return { failed }
    const done = kinds.map((k) => jobs.find((j) => j.kind === k && j.state === 'done'))
    return done.every(Boolean) && done[0] ? { media: done[0].ref } : null
  }, 8 * WAIT)
}

// Ends a server started by startServer and waits for it to exit.
/** @param {ServerProcess} child */
export async function stopServer(child) {
  child.stdin.end()
  await new Promise((r) => child.on('exit', r))
}

// The page's /api/status answer.
/**
 * @param {Page} page
 * @returns {Promise<any>}
 */
export function status(page) {
  return page.evaluate(async () => (await fetch('/api/status', { headers: { 'X-Brindel': '1' } })).json())
}

// API routes the first pages ask for whose subsystems are not part of this build yet.
/** @type {string[]} */
export const pending = []

export function launch() {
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

// A signed-in administrator's page on a server marked as set up.
/**
 * @param {Browser} browser
 * @param {string} base
 * @returns {Promise<{ context: BrowserContext, page: Page }>}
 */
export async function adminPage(browser, base) {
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
/**
 * @param {(route: Route) => Promise<unknown>} handler
 * @returns {(route: Route) => Promise<void>}
 */
export function routed(handler) {
  return async (route) => {
    try {
      await handler(route)
    } catch (e) {
      if (!/disposed|has been closed/.test(String(/** @type {Error} */ (e)?.message))) throw e
    }
  }
}

// The page's status says the server is set up.
/** @param {Page} page */
export function markOnboarded(page) {
  return page.route('**/api/status', routed(async (route) => {
    const res = await route.fetch()
    const body = await res.json()
    body.onboarded = true
    await route.fulfill({ status: res.status(), json: body })
  }))
}

// A play answer for a media the server does not have, used where the server has none to give.
/**
 * @param {number} media
 * @returns {PlayAnswer}
 */
export function fakePlayAnswer(media) {
  return {
    token: 'tok', master: '/hls/tok/master.m3u8', media_id: media, title: 'A film', duration: 120, position: 0,
    audio: [{ stem_id: 11, lang: 'en', name: 'English', channels: 2, codec: 'mp4a.40.2', track: 0, default: true }],
    subs: [], chapters: [], target: -23, sounds: [],
    rungs: [{ id: 21, width: 640, height: 360, codec: 'H.264', dynamic: 'sdr', kbps: 900 }],
  }
}

// Makes the page's browser one without media-source playback nor HLS of its own.
/** @param {Page} page */
export function withoutPlayback(page) {
  return page.addInitScript(() => {
    // the page's window, whose MediaSource is a property of its own
    const w = /** @type {Partial<Window & typeof globalThis>} */ (window)
    delete w.MediaSource
    delete w.ManagedMediaSource
    delete w.WebKitMediaSource
    const canPlay = HTMLMediaElement.prototype.canPlayType
    /** @this {HTMLMediaElement} @param {string} type */
    HTMLMediaElement.prototype.canPlayType = function (type) {
      return /mpegurl/i.test(type) ? '' : canPlay.call(this, type)
    }
  })
}

// The address the player of the page is at, or one that no page reaches.
/**
 * @param {Page} page
 * @returns {Promise<string>}
 */
export function playAddress(page) {
  return page.waitForURL(/\/watch\/\d+$/, { timeout: WAIT }).then(() => new URL(page.url()).pathname, () => '/watch/none')
}

// Walks the folder browser shown on the page up to the root, then down to `dir`.
/**
 * @param {Page} page
 * @param {string} dir
 */
export async function browseTo(page, dir) {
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

// `v`, which the step needs: an error naming `what` when it is missing.
/**
 * @template T
 * @param {T | null | undefined} v
 * @param {string} what
 * @returns {T}
 */
export function must(v, what) {
  if (v === null || v === undefined) throw new Error(`${what} is missing`)
  return v
}

// A free TCP port of 127.0.0.1.
/** @returns {Promise<number>} */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer()
    srv.on('error', reject)
    srv.listen(0, '127.0.0.1', () => {
      const { port } = /** @type {import('node:net').AddressInfo} */ (srv.address())
      srv.close(() => resolve(port))
    })
  })
}
