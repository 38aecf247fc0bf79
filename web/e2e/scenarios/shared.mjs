// @ts-check
import { rmSync } from 'node:fs'
import { dataDir, capsDir, admin, password, WAIT, failures, check, startServer, fetchRaw, signIn, arrived, waitingContext, stopServer, status, pending, launch, routed } from '../kit.mjs'
import { playerFailures, playFixture } from './playback.mjs'

/** @typedef {import('playwright-core').Browser} Browser */
/** @typedef {import('playwright-core').Page} Page */
/** @typedef {import('../kit.mjs').VueRoot} VueRoot */
/** @typedef {import('../kit.mjs').Api} Api */

// The checks on the first server: the page's caching and compression, signing in and out,
// the viewer cache, the Jobs page, the user menu, the player's failures and the fixture
// played. `more` runs on the same browser before the server stops (the whole run's other
// scenarios).
/** @param {import('../kit.mjs').Scenario} more */
export async function firstServer(more) {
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
    // without an entry script the requests below ask for the page
    const script = entry ?? '/'
    const asset = await fetchRaw(port, script, { 'Accept-Encoding': 'gzip, br' })
    check(asset.headers['content-encoding'] === 'br', 'an asset is served from its Brotli sibling')
    check(asset.headers['cache-control'] === 'public, max-age=31536000, immutable', 'assets are immutable for a year')
    const plain = await fetchRaw(port, script)
    const gz = await fetchRaw(port, script, { 'Accept-Encoding': 'gzip' })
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
    /** @type {string[]} */
    /** @type {string[]} */
    const errors = []
    page.on('console', (m) => {
      if (m.type() !== 'error') return
      const where = m.location()?.url || ''
      if (pending.some((p) => where.endsWith(p))) return
      errors.push(m.text())
    })
    /** @type {string[]} */
    /** @type {string[]} */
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
      () => /** @type {HTMLInputElement} */ (document.querySelector('form input[autocomplete=username]')) && performance.now(),
      null,
      { polling: 'raf', timeout: WAIT },
    )
    const inPage = await rendered.jsonValue()
    const paint = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? 0)
    console.log(`first render of /login: ${Math.round(Number(inPage))} ms in the page (first paint ${Math.round(paint)} ms), ${Date.now() - t0} ms seen by the test`)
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
    /** @type {unknown} */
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
    const go = (/** @type {string} */ path) => page.evaluate((p) => /** @type {VueRoot} */ (document.querySelector('#root')).__vue_app__.config.globalProperties.$router.push(p), path)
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
    const jobState = (/** @type {number} */ id) => page.evaluate(async (j) => {
      const r = await fetch('/api/admin/jobs?state=all', { headers: { 'X-Brindel': '1' } })
      return (await r.json()).items.find((/** @type {{ id: number, state: string }} */ x) => x.id === j)?.state
    }, id)
    const rowGone = (/** @type {number} */ id) => page.waitForFunction((j) => !document.querySelector(`tr[data-job="${j}"]`), id, { timeout: WAIT })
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
    await more(browser)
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
