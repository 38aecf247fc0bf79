// @ts-check
import { spawnSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { admin, password, WAIT, check, startServer, signIn, arrived, until, apiCall, waitingContext, setUp, setUpDirect, stopServer, adminPage, routed, fakePlayAnswer, browseTo, freePort } from '../kit.mjs'

/** @typedef {import('playwright-core').Browser} Browser */
/** @typedef {import('playwright-core').Page} Page */
/** @typedef {import('../kit.mjs').VueRoot} VueRoot */
/** @typedef {import('../kit.mjs').Api} Api */

// 20 short films arriving in a folder played as it is while the administrator's home page is
// open: every one appears on it without a reload, asked for with one request per burst of
// catalog events rather than one per film.
/** @param {Browser} browser */
export async function filling(browser) {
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
      `over ${(((times.at(-1) ?? 0) - times[0]) / 1000).toFixed(1)} s)`)
    check(Number(all) >= 20 && loads === 1, `the 20 films appear on the open home page without a reload (${all} titles, ${loads} load)`)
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

// A new administrator's road through the administration pages: the setup without a TMDB key,
// the Status page naming the missing key, the key entered on Services and shown masked, the
// waiting film identified and on the home page; a second source through the folder browser,
// a store refused and one retired; a profile value refused beside its field, the unsaved-
// changes question, a worker's token shown once; the journal followed live; and every entry
// of the navigation opening a page with its heading in French.
/** @param {Browser} browser */
export async function administration(browser) {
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
    /** @type {string[]} */
    const errors = []
    /** @type {string[]} */
    const logged = []
    page.on('console', (m) => {
      logged.push(m.text())
      // The refusals this road asks for on purpose are logged by the browser as failed loads.
      if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) errors.push(m.text())
    })
    page.on('pageerror', (e) => errors.push(String(e)))
    /** @type {Api} */
    const api = (method, path, body) => apiCall(page, method, path, body)
    const go = (/** @type {string} */ path) => page.evaluate((p) => /** @type {VueRoot} */ (document.querySelector('#root')).__vue_app__.config.globalProperties.$router.push(p), path)
    const text = (/** @type {string} */ sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')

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
    await page.waitForFunction(() => /** @type {HTMLInputElement} */ (document.querySelector('input[name=store]'))?.value)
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
    const refusal = await page.waitForSelector('.metadata label .field-error').then(async (e) => (await e.textContent()) ?? '', () => '')
    check(refusal === 'TMDB rejected the key.', `a rejected key is said beside its field: "${refusal}"`)
    check((await page.inputValue('input[name=tmdb_key]')) === 'not-the-key', 'the refused key stays as typed')
    await page.fill('input[name=tmdb_key]', tmdbKey)
    await page.click('button.save-meta')
    const outcome = await page.waitForSelector('.metadata .outcome').then(async (e) => (await e.textContent()) ?? '', () => '')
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
    const storeRefusal = await page.waitForSelector('.add-store-form .field-error').then(async (e) => (await e.textContent()) ?? '', () => '')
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
    const second = (await api('GET', '/api/admin/sources')).json?.find((/** @type {{ path: string }} */ x) => x.path === more)
    check(second?.mode === 'inbox', `the second source has the chosen mode: ${JSON.stringify(second)}`)

    const spare = join(root, 'spare')
    await page.fill('input[name=store]', spare)
    await page.click('button.add-store')
    await page.waitForFunction((want) => [...document.querySelectorAll('#stores .store .path')].some((e) => e.textContent === want), spare)
    const spareId = (await api('GET', '/api/admin/stores')).json?.find((/** @type {{ path: string, id: number }} */ x) => x.path === spare)?.id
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
    const loud = await page.waitForSelector('label:has(input[name=loudness]) .field-error').then(async (e) => (await e.textContent()) ?? '', () => '')
    check(loud === 'The loudness lies between −70 and −5 LUFS.', `a refused loudness is said beside its field: "${loud}"`)
    check((await page.inputValue('input[name=loudness]')) === '-90', 'the refused value stays as typed')
    /** @type {string[]} */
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
    const saved = await page.waitForSelector('.profile-form .ok').then(async (e) => (await e.textContent()) ?? '', () => '')
    check(/^Saved as version \d+\.$/.test(saved), `the corrected profile is saved as a new version: "${saved}"`)

    await page.fill('input[name=worker]', 'attic')
    await page.click('button.add-worker-button')
    const command = await page.waitForSelector('.new-worker .command').then(async (e) => (await e.textContent()) ?? '', () => '')
    const token = command.match(/-token (\S+)/)?.[1] ?? ''
    check(token.length > 20, `the new worker's command carries its token: "${command}"`)
    const listed = await api('GET', '/api/admin/workers')
    check(listed.json?.workers?.some((/** @type {{ name: string }} */ w) => w.name === 'attic') && !listed.text.includes(token), 'the worker is listed without its token')
    await page.click('nav [data-entry="/admin/settings?tab=storage"]')
    await page.click('nav [data-entry="/admin/settings?tab=encoding"]')
    await page.waitForSelector('tr.worker')
    check(!(await page.$('.new-worker')), 'the token is shown only once')

    // The journal follows a new line live.
    await page.click('nav [data-entry="/admin/journal"]')
    await page.waitForSelector('.journal ol.lines li')
    await page.check('input[name=follow]')
    const workerId = listed.json.workers.find((/** @type {{ name: string, id: number }} */ w) => w.name === 'attic').id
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
/** @param {Browser} browser */
export async function adminFigures(browser) {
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
    /** @type {[string, number, number][]} */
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
      const at = Number(painted)
      const answered = await page.evaluate(([m, p]) => Math.max(m, .../** @type {PerformanceResourceTiming[]} */ (performance.getEntriesByType('resource'))
        .filter((e) => e.name.includes('/api/') && e.responseEnd <= p).map((e) => e.responseEnd)), [mark, at])
      figures.push(/** @type {[string, number, number]} */ ([entry, Math.round(at - answered), Math.round(at - mark)]))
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
/** @param {Browser} browser */
export async function languageModels(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-models-'))
  const { child, port, aiURL, aiKey } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, ['--fake-ai'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  /** @type {string[]} */
  const logged = []
  page.on('console', (m) => logged.push(m.text()))
  const text = (/** @type {string} */ sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')
  try {
    await page.goto(`${base}/admin/settings?tab=services#models`)
    await page.waitForSelector('.settings[data-ready] #models input[name=url]')
    await page.fill('#models input[name=url]', aiURL)
    await page.fill('#models input[name=key]', aiKey)
    await page.click('#models button.list-models')
    const listed = await page.waitForFunction(() => document.querySelectorAll('select[name=model-subtitles] option').length > 1,
      null, { timeout: WAIT }).then(() => true, () => false)
    const offered = await page.$$eval('select[name=model-subtitles] option', (/** @type {HTMLOptionElement[]} */ os) => os.map((o) => o.value).filter(Boolean))
    check(listed && offered.join(',') === 'chat-small', `"List models" offers the chat model alone: ${offered.join(', ')}`)
    await page.selectOption('select[name=model-subtitles]', 'chat-small')
    await page.click('#models button.save-models')
    const saved = await page.waitForSelector('#models .outcome').then(async (e) => (await e.textContent()) ?? '', () => '')
    check(saved === 'Saved.', `the language models are saved: "${saved}"`)
    check((await page.inputValue('#models input[name=key]')) === aiKey.slice(0, 6) + '…', 'the key is shown masked after saving')
    const stored = await apiCall(page, 'GET', '/api/admin/ai')
    check(stored.json?.models?.subtitles === 'chat-small' && stored.json?.url === aiURL, 'the server holds the address and the model')

    // A key the provider refuses: said in words, the settings as they were.
    await page.fill('#models input[name=key]', 'sk-refused-by-the-fake')
    await page.click('#models button.save-models')
    const refused = await page.waitForSelector('#models .models-error').then(async (e) => (await e.textContent()) ?? '', () => '')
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
        /** @param {ConstructorParameters<typeof EventSource>} args */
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
/** @param {Browser} browser */
export async function openSubtitles(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-os-'))
  const { child, port, osKey } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, ['--fake-opensubtitles'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const text = (/** @type {string} */ sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')
  try {
    await page.goto(`${base}/admin/settings?tab=services#opensubtitles`)
    await page.waitForSelector('.settings[data-ready] #opensubtitles input[name=os_api_key]')
    await page.fill('#opensubtitles input[name=os_api_key]', osKey)
    await page.fill('#opensubtitles input[name=os_username]', 'ann')
    await page.fill('#opensubtitles input[name=os_password]', 'pw-of-ann')
    await page.click('#opensubtitles button.save-os')
    const saved = await page.waitForSelector('#opensubtitles .outcome').then(async (e) => (await e.textContent()) ?? '', () => '')
    check(saved === 'OpenSubtitles accepted the key.', `the key is saved after its check: "${saved}"`)
    check((await page.inputValue('#opensubtitles input[name=os_api_key]')) === osKey.slice(0, 4) + '…', 'the key is shown masked')
    check((await text('#opensubtitles .os-quota')).startsWith('Downloads left today: 18 of 20'), `the quota is shown: "${await text('#opensubtitles .os-quota')}"`)
    check((await text('#opensubtitles .os-password')) === 'A password is saved.', 'the password shows only as saved')
    check((await page.inputValue('#opensubtitles input[name=os_password]')) === '', 'the password never comes back')

    // A key the fake refuses: the check's sentence, the saved view as it was.
    await page.fill('#opensubtitles input[name=os_api_key]', 'refused-by-the-fake')
    await page.click('#opensubtitles button.save-os')
    const refused = await page.waitForSelector('#opensubtitles .os-error').then(async (e) => (await e.textContent()) ?? '', () => '')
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
/** @param {Browser} browser */
export async function adminBackups(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-backups-'))
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, [])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const listed = () => page.$$eval('#backups tr.copy', (rows) => rows.map((r) => r.dataset.name ?? ''))
  try {
    await page.goto(`${base}/admin/settings?tab=storage#backups`)
    await page.waitForSelector('.settings[data-ready] #backups input[name=keep]')
    await page.fill('#backups input[name=keep]', '3')
    await page.click('#backups button.save-backups')
    const kept = await until(async () => (await apiCall(page, 'GET', '/api/admin/backups')).json?.settings?.keep === 3 || null)
    check(!!kept, 'the copies kept are saved as 3')

    /** @type {string[]} */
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
      const r = await fetch(h ?? '')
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

// The Network tab: "behind a proxy" with the network 10.0.0.0/8 among the trusted proxies is
// saved and read back after a reload; an invalid public address and built-in HTTPS without the
// terms are refused with their words, and nothing of them is saved.
/** @param {Browser} browser */
export async function adminNetwork(browser) {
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
/** @param {Browser} browser */
export async function adminConnect(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-connect-'))
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, ['--fake-connect'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const text = async (/** @type {string} */ sel) => (await page.textContent(sel))?.trim()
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
/** @param {Browser} browser */
export async function adminProfiling(browser) {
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
      n: Number(r.querySelector('[data-col=n]')?.textContent),
      p50: parseFloat(/** @type {HTMLElement} */ (r.querySelector('.bar.p50')).style.width),
      p95: parseFloat(/** @type {HTMLElement} */ (r.querySelector('.bar.p95')).style.width),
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
/** @param {Browser} browser */
export async function adminTraces(browser) {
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
    const hls = (/** @type {string} */ out, /** @type {string} */ input, /** @type {string[]} */ codec) => spawnSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', input, ...codec, '-f', 'hls', '-hls_time', '2',
      '-hls_playlist_type', 'vod', '-hls_segment_type', 'fmp4', '-hls_fmp4_init_filename', 'init.mp4', '-hls_segment_filename',
      join(dir, out, 's%d.m4s'), join(dir, out, 'index.m3u8')])
    const made = [hls('v', 'testsrc2=size=640x360:rate=25:duration=40', ['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '50']),
      hls('a0', 'sine=frequency=440:duration=40', ['-c:a', 'aac', '-ac', '2'])]
    check(made.every((m) => m.status === 0), 'ffmpeg made the traced film')
    const master = ['#EXTM3U', '#EXT-X-VERSION:7', '#EXT-X-INDEPENDENT-SEGMENTS',
      '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aac",LANGUAGE="en",NAME="English",DEFAULT=YES,AUTOSELECT=YES,CHANNELS="2",URI="/hls/tok/v/11.m3u8"',
      '#EXT-X-STREAM-INF:BANDWIDTH=1200000,AVERAGE-BANDWIDTH=900000,CODECS="avc1.64001e,mp4a.40.2",RESOLUTION=640x360,FRAME-RATE=25.000,AUDIO="aac"',
      '/hls/tok/v/21.m3u8', ''].join('\n')
    const playlist = (/** @type {string} */ d) => readFileSync(join(dir, d, 'index.m3u8'), 'utf8').replace(/^(?!#)(\S+)$/gm, `/fx/${d}/$1`)
      .replace(/URI="([^"]+)"/, `URI="/fx/${d}/$1"`)
    const m3u8 = 'application/vnd.apple.mpegurl'
    await context.route('**/api/play/file/9?*', (route) => route.fulfill({ json: { ...fakePlayAnswer(9), duration: 40, profiling: true } }))
    await context.route('**/hls/tok/master.m3u8', (route) => route.fulfill({ body: master, contentType: m3u8 }))
    for (const [id, d] of /** @type {[number, string][]} */ ([[21, 'v'], [11, 'a0']])) await context.route(`**/hls/tok/v/${id}.m3u8`, (route) => route.fulfill({ body: playlist(d), contentType: m3u8 }))
    await context.route('**/fx/**', (route) => route.fulfill({ body: readFileSync(join(dir, new URL(route.request().url()).pathname.slice(4))),
      contentType: 'video/mp4' }))
    await page.goto(`${base}/watch/9?preview=1`)
    const played = await page.waitForFunction(() => /** @type {HTMLVideoElement} */ (document.querySelector('.watch video'))?.currentTime >= 10, null, { timeout: WAIT * 2 })
      .then(() => true, () => false)
    check(played, 'the traced film plays for 10 s')
    // Leaving the player sends what is left of the trace.
    await page.goto(`${base}/admin/profiling`)
    const listed = await until(async () => {
      const r = await apiCall(page, 'GET', '/api/admin/profile/traces')
      return r.json?.find?.((/** @type {{ id: number, frags: number }} */ t) => t.frags > 0) ?? null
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
      check(Buffer.from(file.bytes.slice(0, 5)).equals(Buffer.from('BRTR\x01', 'latin1')) && /attachment; filename=".*\.brtr"/.test(file.disposition ?? ''),
        `the trace downloads as a .brtr file beginning "BRTR\\x01" (${file.disposition})`)
      // The F records of the file, read with the record lengths.
      /** @type {Record<string, number>} */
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
      const r = await fetch(a?.getAttribute('href') ?? '')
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
    const tia = users.find((/** @type {{ id: number, name: string }} */ u) => u.name === viewer)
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
