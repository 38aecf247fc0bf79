// @ts-check
import { spawnSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, realpathSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { admin, password, WAIT, check, startServer, fetchRaw, signIn, arrived, until, apiCall, waitingContext, setUp, stopServer, status, pending, routed, playAddress, browseTo } from '../kit.mjs'

/** @typedef {import('playwright-core').Browser} Browser */
/** @typedef {import('playwright-core').Page} Page */
/** @typedef {import('../kit.mjs').VueRoot} VueRoot */
/** @typedef {import('../kit.mjs').Api} Api */

// The Identification page against the fake TMDB: a film whose name TMDB does not know fails
// identification and is listed first; the administrator finds the title on TMDB, attaches the
// file to it, and the page runs under the CSP without console errors.
/** @param {Browser} browser */
export async function identification(browser) {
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
    /** @type {string[]} */
    const errors = []
    page.on('console', (m) => {
      const where = m.location()?.url || ''
      if (m.type() === 'error' && !pending.some((p) => where.endsWith(p))) errors.push(`${m.text()} (${where})`)
    })
    page.on('pageerror', (e) => errors.push(String(e)))
    await page.goto(`${base}/login`)
    /** @type {Api} */
    const api = (method, path, body) => apiCall(page, method, path, body)
    /** @type {import('../kit.mjs').SetupStep[]} */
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
    const posterLoaded = await page.waitForFunction(() => /** @type {HTMLImageElement} */ (document.querySelector('.hit[data-tmdb="1001"] img'))?.complete &&
      /** @type {HTMLImageElement} */ (document.querySelector('.hit[data-tmdb="1001"] img')).naturalWidth === 1, null, { timeout: WAIT }).then(() => true, () => false)
    check(posterLoaded, 'the hit shows its poster through the image proxy')
    await page.click('.hit[data-tmdb="1001"] button.as-title')
    const outcome = await page.waitForSelector('.outcome').then(async (e) => (await e.textContent()) ?? '', () => '')
    check(outcome === 'Files attached: 1', `attaching the file reports it: "${outcome}"`)
    const manual = await api('GET', '/api/admin/matching?state=manual')
    const item = manual.json?.items?.find((/** @type {{ id: number }} */ x) => x.id === failed.id)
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

// A household's road by clicks only, from the first address on: the setup (a series in a
// folder, the store proposed), the TMDB key from the Status page's next steps, the home that
// fills by itself and gains its Series link, the series' first episode played to its end and
// the second starting by itself, the series page and the home telling where the viewer is,
// the first profile (a Kids one) made from the user menu, the Kids session left and signed
// out, German with its decimal comma, and every administration page of the navigation opened
// with no console error and no input without a label.
/** @param {Browser} browser */
export async function household(browser) {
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
    /** @type {string[]} */
    const errors = []
    page.on('console', (m) => {
      // The sign-in asked for on purpose after signing out is logged as a failed load.
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text())
    })
    page.on('pageerror', (e) => errors.push(String(e)))
    const text = (/** @type {string} */ sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')
    const menu = async (/** @type {string} */ entry) => {
      await page.click('header .who')
      await page.click(`[role=menu] >> text="${entry}"`)
    }
    /** @type {(fn: () => unknown, arg?: null, limit?: number) => Promise<boolean>} */
    const wait = (fn, arg, limit = WAIT) => page.waitForFunction(fn, arg, { timeout: limit }).then(() => true, () => false)
    // The API requests under way (the event stream aside): a page has drawn its data once none is.
    /** @type {Set<import('playwright-core').Request>} */
    const busy = new Set()
    // (and the shown cards' reports, sent as keep-alive requests whose end is never seen)
    const api = (/** @type {import('playwright-core').Request} */ r) => new URL(r.url()).pathname.startsWith('/api/') && !/\/api\/(admin\/events|impressions)/.test(r.url())
    page.on('request', (r) => api(r) && busy.add(r))
    page.on('requestfinished', (r) => busy.delete(r))
    page.on('requestfailed', (r) => busy.delete(r))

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
    const outcome = await page.waitForSelector('.metadata .outcome').then(async (e) => (await e.textContent()) ?? '', () => '')
    check(outcome.startsWith('TMDB accepted the key.'), `the key is accepted: "${outcome}"`)

    // The home fills by itself, and the top bar gains Series with the first playable series.
    await page.click('header nav a[href="/"]')
    const shown = await wait(() => [...document.querySelectorAll('.home .hero h1, .home .row .tile .name')].some((e) => e.textContent.includes('Northern Yards')),
      null, 8 * WAIT)
    check(shown, `the series appears on the home page without a reload${shown ? '' : ': the server has ' + (await apiCall(page, 'GET', '/api/home')).text}`)
    check(await wait(() => !!document.querySelector('header nav a[href="/browse/series"]')), 'the top bar gains its Series link')

    // The first episode to its end; the second starts by itself after the countdown (once both
    // are playable: the page shows the series with its first playable episode).
    const ready = await until(async () => (await apiCall(page, 'GET', '/api/admin/sources')).json?.some((/** @type {{ ready: number }} */ x) => x.ready >= 2), 8 * WAIT)
    check(!!ready, 'both episodes are prepared')
    const hero = await page.$('.home .hero[data-id] h1')
    await page.click(hero && ((await hero.textContent()) ?? '').includes('Northern Yards') ? '.home .hero a.more' : '.home .row .tile:has-text("Northern Yards") a.cover')
    await page.waitForSelector('.work .hero button.play')
    check((await text('.work .hero button.play .which')) === 'S1 E1', `the series page offers episode 1: "${await text('.work .hero button.play .which')}"`)
    await page.click('.work .hero button.play')
    const first = await playAddress(page)
    const countdown = await page.waitForSelector('.watch .next .countdown', { timeout: 2 * WAIT }).then(async (e) => (await e.textContent()) ?? '', () => '')
    check(/^Starts in \d s$/.test(countdown), `the end of episode 1 counts down to the next: "${countdown}"`)
    const second = await page.waitForURL((u) => u.pathname.startsWith('/watch/') && u.pathname !== first, { timeout: WAIT })
      .then(() => new URL(page.url()).pathname, () => '')
    check(!!second, `the next episode starts by itself (${first} → ${second || page.url()})`)
    const playing = await wait(() => {
      const v = /** @type {HTMLVideoElement} */ (document.querySelector('.watch video'))
      return v && v.currentTime > 1 && !v.paused
    })
    check(playing, 'and plays')
    await page.mouse.move(200, 200)
    await page.click('.watch .top button.back')
    const which = await page.waitForSelector('.work .hero button.play .which').then(async (e) => (await e.textContent()) ?? '', () => '')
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
    const hint = await page.waitForSelector('.home .empty .kids-hint').then(async (e) => (await e.textContent()) ?? '', () => '')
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
    const numbers = await page.$$eval('.page-body', (els) => els.map((e) => /** @type {HTMLElement} */ (e).innerText).join(' ').match(/\d+[.,]\d+ ?(?:[KMGT]B|Mb\/s|Stunden)/g) ?? [])
    check(numbers.length > 0 && numbers.every((n) => n.includes(',')), `the Status page writes its numbers with a decimal comma: ${numbers.join(' | ')}`)
    const english = await page.$$eval('.next-steps .step', (els) => els.map((e) => e.textContent.trim()).filter((s) => /^(Give|Bring|Add|Invite|Some)\b/.test(s)))
    check(english.length === 0, `the next steps are in German: ${english.join(' | ')}`)

    // Every page of the navigation: no console error, every field labelled.
    const before = errors.length
    const entries = await page.$$eval('nav [data-entry]', (els) => els.map((e) => e.getAttribute('data-entry')))
    for (const entry of entries) {
      await page.click(`nav [data-entry="${entry}"]`)
      await arrived(page, entry ?? '')
      await page.waitForSelector('.page-body h1')
      await until(async () => busy.size === 0)
      const bare = await page.$$eval('.page-body input, .page-body select, .page-body textarea', (/** @type {(HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement)[]} */ els) => els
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
/** @param {Browser} browser */
export async function firstRun(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-setup-')))
  const data = join(root, 'data')
  const films = join(root, 'films')
  mkdirSync(films)
  const made = spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=2', '-f', 'lavfi',
    '-i', 'sine=frequency=440:duration=2', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', '-shortest', join(films, 'Film (2020).mkv')])
  check(made.status === 0, `ffmpeg made the film${made.status === 0 ? '' : ': ' + made.stderr}`)
  const { child, port } = await startServer(data, { BRINDEL_STABLE_SECONDS: '0' }, [])
  const base = `http://127.0.0.1:${port}`
  /** @type {import('playwright-core').BrowserContext[]} */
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
    /** @type {string[]} */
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
    await page.waitForFunction((want) => /** @type {HTMLInputElement} */ (document.querySelector('input[name=store]'))?.value === want, proposed)
    check(/free of/.test((await page.textContent('.space')) ?? ''), 'the proposed store shows its free space')
    await page.click('button.add-store')
    await page.waitForSelector('.stores .store')
    check(((await page.textContent('.stores .store')) ?? '').startsWith(proposed), 'the proposed store is added')
    check(!!(await page.textContent('.encoder')), 'the library step says which encoding it found')

    await page.click('section.library button.next')
    // The library step ends when the encoders' detection has: over a minute on a loaded machine.
    await page.waitForSelector('section.network', { timeout: 5 * WAIT })
    await page.click('section.network button.next')
    await page.waitForSelector('section.summary .mode')
    check(((await page.textContent('section.summary .mode')) ?? '').length > 0, 'the summary shows the chosen encoding mode')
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
