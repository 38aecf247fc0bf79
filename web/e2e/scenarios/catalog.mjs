// @ts-check
import { spawnSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs'
import { deflateSync } from 'node:zlib'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { admin, password, WAIT, check, startServer, signIn, arrived, until, apiCall, waitingContext, setUp, stopServer, adminPage } from '../kit.mjs'

/** @typedef {import('playwright-core').Browser} Browser */
/** @typedef {import('playwright-core').Page} Page */
/** @typedef {import('../kit.mjs').VueRoot} VueRoot */
/** @typedef {import('../kit.mjs').Api} Api */

// The viewer's pages on a small library the server starts with (--catalog): the home page's
// continue row, hero and world tile; a series' page, its second numbering and the favourite
// mark seen on "/favorites"; search as one types and a person's page; browsing the films past
// the first 120; a world narrowing the browsing; a Kids profile that sees no adults title and
// is told so on the page of one. No console error under the CSP on any of them.
/** @param {Browser} browser */
export async function viewerPages(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-pages-')))
  mkdirSync(join(root, 'films'))
  mkdirSync(join(root, 'store'))
  const viewer = 'val'
  const { child, port, kidsSession } = await startServer(join(root, 'data'), { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--catalog'])
  const base = `http://127.0.0.1:${port}`
  /** @type {import('playwright-core').BrowserContext[]} */
  const contexts = []
  /** @type {string[]} */
  const errors = []
  // The one failed answer a page is meant to get: the Kids profile's 403 for an adults film.
  /** @type {string | null} */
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
  const texts = (/** @type {Page} */ page, /** @type {string} */ sel) => page.$$eval(sel, (els) => els.map((e) => (e.textContent ?? '').trim()))
  try {
    // The setup through its routes.
    const setup = await open()
    await setup.goto(`${base}/login`)
    for (const [m, p, b] of /** @type {import('../kit.mjs').SetupStep[]} */ ([['POST', '/api/auth/login', { username: admin, password }], ['POST', '/api/admin/sources', { path: join(root, 'films'), mode: 'watch' }],
      ['POST', '/api/admin/stores', { path: join(root, 'store') }], ['POST', '/api/onboarding/library'], ['POST', '/api/onboarding/complete']])) {
      const r = await apiCall(setup, m, p, b)
      check(r.status === 200, `pages setup: ${m} ${p} → ${r.status}${r.status === 200 ? '' : ' ' + r.text}`)
    }

    const page = await open()
    await page.goto(`${base}/login`)
    await signIn(page, viewer, password)
    check(await arrived(page, '/'), 'the viewer lands on the home page')
    await page.waitForSelector('.home .row[data-row=continue] .tile')
    check(JSON.stringify(await texts(page, '.home .row[data-row=continue] .tile .name')) === '["Film 010"]', 'the continue row holds the film half watched')
    const hero = await page.waitForSelector('.home .hero h1').then(async (e) => (await e.textContent()) ?? '', () => '')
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
    const renumbered = await page.waitForFunction(() => /** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('.work .episodes .episode')).length === 6, null, { timeout: WAIT })
      .then(() => true, () => false)
    check(renumbered && JSON.stringify(await numbers()) === '[1,2,3,4,5,6]', `the other numbering shows the six episodes as one part: ${JSON.stringify(await numbers())}`)
    await page.click('.work button.favorite')
    await page.waitForSelector('.work button.favorite[aria-pressed=true]')
    await page.click('header.top >> text=My favorites')
    check(await arrived(page, '/favorites'), 'the top bar leads to the favourites')
    const favs = await page.waitForSelector('.favorites .tile .name').then(() => texts(page, '.favorites .tile .name'), () => [])
    check(favs.join() === 'Harbour Lights', `the favourite is listed: ${favs.join()}`)

    // Search as one types, then a person.
    /** @type {(string | null)[]} */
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
    const found = await page.waitForSelector('.search .results .tile .name').then(async (e) => (await e.textContent()) ?? '', () => '')
    check(answered && found === 'Harbour Lights' && asked.at(-1) === 'harbour' && asked.length < 7, `typing finds the series after the pause: "${found}", asked ${JSON.stringify(asked)}`)
    await page.fill('.search input.words', 'mara')
    const person = await page.waitForSelector('.search .people .person a').then(() => true, () => false)
    check(person, 'typing a name finds the person')
    if (person) await page.click('.search .people .person a')
    await page.waitForSelector('.person h1').catch(() => {})
    check((await page.textContent('.person h1')) === 'Mara Quill' && (await texts(page, '.person .tile .name')).sort().join() === 'Film 001,Harbour Lights',
      `the person's page lists their titles: ${(await texts(page, '.person .tile .name')).join()}`)
    const night = (await apiCall(page, 'GET', '/api/search?q=night%20shift')).json?.works?.[0]?.id
    const boat = (await apiCall(page, 'GET', '/api/search?q=little')).json?.works?.map((/** @type {{ title: string }} */ w) => w.title)
    check(!!night && JSON.stringify(boat) === '["Little Boat"]', `an adult finds the children's film by search: ${JSON.stringify(boat)}`)

    // Browsing the films: the first 120, then the next page once scrolled to.
    /** @type {number[]} */
    const pages = []
    page.on('request', (r) => {
      const u = new URL(r.url())
      if (u.pathname === '/api/browse/movie') pages.push(Number(u.searchParams.get('offset')))
    })
    await page.click('header.top >> text=Movies')
    await page.waitForSelector('.browse .tile')
    const total = await page.textContent('.browse .total')
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight))
    const last = await page.waitForSelector('.browse .tile[data-index="130"] .name').then(async (e) => (await e.textContent()) ?? '', () => '')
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
    const said = await kid.waitForSelector('.work .message p').then(async (e) => (await e.textContent()) ?? '', () => '')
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
/** @param {Browser} browser */
export async function suggestions(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-suggest-')))
  mkdirSync(join(root, 'films'))
  mkdirSync(join(root, 'store'))
  const viewer = 'sue'
  const { child, port } = await startServer(join(root, 'data'), { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--suggest'])
  const base = `http://127.0.0.1:${port}`
  // What the server stored, read beside it from its database.
  const sql = (/** @type {string} */ q) => spawnSync('sqlite3', [join(root, 'data', 'brindel.db'), q], { encoding: 'utf8' }).stdout.trim()
  const user = `(SELECT id FROM users WHERE username = '${viewer}')`
  const context = await waitingContext(browser)
  try {
    const setup = await context.newPage()
    await setup.goto(`${base}/login`)
    await setUp((m, p, b) => apiCall(setup, m, p, b), [['POST', '/api/auth/login', { username: admin, password }],
      ['POST', '/api/admin/sources', { path: join(root, 'films'), mode: 'watch' }], ['POST', '/api/admin/stores', { path: join(root, 'store') }],
      ['POST', '/api/onboarding/library'], ['POST', '/api/onboarding/complete'], ['POST', '/api/auth/logout']], 'suggestions setup')

    const page = setup
    /** @type {number[][]} */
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
/**
 * @param {number} w
 * @param {number} h
 */
export function pngPicture(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    return c >>> 0
  })
  const crc = (/** @type {Buffer} */ buf) => {
    let c = 0xffffffff
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
    return (c ^ 0xffffffff) >>> 0
  }
  const chunk = (/** @type {string} */ type, /** @type {Buffer} */ data) => {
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
/** @param {Browser} browser */
export async function adminCatalog(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-catalog-')))
  const viewer = 'val'
  const { child, port, kidsSession } = await startServer(join(root, 'data'), { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--catalog'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  /** @type {string[]} */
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
    for (const [m, p, b] of /** @type {import('../kit.mjs').SetupStep[]} */ ([['POST', '/api/admin/sources', { path: join(root, 'films'), mode: 'watch' }],
      ['POST', '/api/admin/stores', { path: join(root, 'store') }], ['POST', '/api/onboarding/library'], ['POST', '/api/onboarding/complete']])) {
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
        return r.ok ? (await r.json()).works.map((/** @type {{ title: string }} */ w) => w.title) : [`HTTP ${r.status}`]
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
      const r = [.../** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-test=catalog-list] tbody tr'))]
      return r.length === 1 && r[0].textContent.includes('Film 130') ? r[0].dataset.work : null
    }, null, { timeout: WAIT }).then((h) => h.jsonValue(), () => null)
    check(!!row, 'typing in the catalogue leaves the one film it names')
    await page.hover('[data-test=catalog-list] tbody tr td.name')
    const brief = await page.waitForSelector('[data-test=title-brief]').then(async (b) => (await b.textContent()) ?? '', () => '')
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
    check(false, `the catalogue scenario ends: ${/** @type {Error} */ (e).message.split('\n')[0]}${errors.length ? ' (' + errors.join(' | ') + ')' : ''}`)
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
/** @param {Browser} browser */
export async function adminCollections(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-collections-')))
  const shots = process.env.BRINDEL_E2E_SHOTS || join(tmpdir(), 'brindel-e2e-shots')
  mkdirSync(shots, { recursive: true })
  const viewer = 'val'
  const { child, port, kidsSession } = await startServer(join(root, 'data'), { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--collections'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  /** @type {string[]} */
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()))
  const others = []
  mkdirSync(join(root, 'films'))
  mkdirSync(join(root, 'store'))
  const countIs = (/** @type {number} */ n) => page.waitForFunction((want) => document.querySelector('.rules .count')?.textContent?.includes(`: ${want}`), n,
    { timeout: WAIT }).then(() => true, () => false)
  const countText = () => page.$eval('.rules .count', (e) => e.textContent.trim()).catch(() => '')
  try {
    for (const [m, p, b] of /** @type {import('../kit.mjs').SetupStep[]} */ ([['POST', '/api/admin/sources', { path: join(root, 'films'), mode: 'watch' }],
      ['POST', '/api/admin/stores', { path: join(root, 'store') }], ['POST', '/api/onboarding/library'], ['POST', '/api/onboarding/complete']])) {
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
    await page.waitForFunction(() => [.../** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('.picker .picked li'))].some((l) => l.textContent.includes('Reel 005')))
    await page.click('.group-editor .picker .picked li:has-text("Reel 005") button.add')
    check(await countIs(293), `a film added by hand counts (${await countText()})`)
    await page.fill('.group-editor .picker input[name=q]', 'Reel 050')
    await page.click('.group-editor .picker button.pick')
    await page.waitForFunction(() => [.../** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('.picker .picked li'))].some((l) => l.textContent.includes('Reel 050')))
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
    const fitted = await page.waitForSelector('.group-editor .board .fit-count').then(async (e) => (await e.textContent()) ?? '', () => '')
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
    const similar = held?.rules?.all?.find((/** @type {{ field: string }} */ c) => c.field === 'similar')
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
    /** @type {(string | null)[]} */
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
    check(viewerAll.json?.total === total && viewerAll.json.items.some((/** @type {{ title: string }} */ c) => c.title === 'Night Shift'), `the adult viewer sees ${total} titles, the adults-only film among them`)

    // The Kids profile.
    const kc = await waitingContext(browser)
    others.push(kc)
    await kc.addCookies([{ name: 'brindel_session', value: kidsSession, url: base }])
    const kid = await kc.newPage()
    await kid.goto(`${base}/collection/${group}`)
    await kid.waitForSelector('.collection .grid .tile')
    const kidAll = await apiCall(kid, 'GET', `/api/groups/${group}`)
    check(kidAll.json?.total === total - 1 && !kidAll.json.items.some((/** @type {{ title: string }} */ c) => c.title === 'Night Shift'), `the Kids profile never sees the adults-only film (${kidAll.json?.total})`)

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
    check(false, `the collections scenario ends: ${/** @type {Error} */ (e).message.split('\n')[0]}${errors.length ? ' (' + errors.join(' | ') + ')' : ''}`)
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
/** @param {Browser} browser */
export async function adminImages(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-images-')))
  const viewer = 'val'
  const { child, port, tmdbKey } = await startServer(join(root, 'data'), { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--catalog', '--fake-tmdb'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  /** @type {string[]} */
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
      const r = [.../** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-test=catalog-list] tbody tr'))]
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
    const choose = async (/** @type {string} */ path) => {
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
      const rows = (r.json?.stored ?? []).filter((/** @type {{ id: number, kind: string, state: string, pin_lang: string | null }} */ s) => s.kind === 'backdrop' && s.pin_lang !== null)
      /** @type {{ id: number, state: string, pin_lang: string | null }[]} */
      const pinned = rows
      const every = pinned.find((s) => s.pin_lang === ''), fr = pinned.find((s) => s.pin_lang === 'fr')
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
      const src = await vp.waitForSelector('.hero .backdrop img.real').then(async (e) => (await e.getAttribute('src')) ?? '', () => '')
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
    check(false, `the pictures scenario ends: ${/** @type {Error} */ (e).message.split('\n')[0]}`)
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
/** @param {Browser} browser */
export async function adminCuts(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-cuts-')))
  const viewer = 'val'
  const { child, port } = await startServer(join(root, 'data'), { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--catalog'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const viewerContext = await waitingContext(browser)
  /** @type {string[]} */
  const errors = []
  for (const p of [page]) {
    p.on('pageerror', (e) => errors.push(String(e)))
    p.on('console', (m) => m.type() === 'error' && errors.push(m.text()))
  }
  mkdirSync(join(root, 'films'))
  mkdirSync(join(root, 'store'))
  const answered = (/** @type {Page} */ p, /** @type {string} */ method, /** @type {string} */ part) => p.waitForResponse((r) => r.request().method() === method && r.url().includes(part), { timeout: WAIT })
  try {
    await setUp((m, p, b) => apiCall(page, m, p, b), [['POST', '/api/admin/sources', { path: join(root, 'films'), mode: 'watch' }],
      ['POST', '/api/admin/stores', { path: join(root, 'store') }], ['POST', '/api/onboarding/library'], ['POST', '/api/onboarding/complete']],
    'cuts setup')

    // The series' sheet, its tab of cuts: a new own cut.
    await page.goto(`${base}/admin/catalog`)
    await page.waitForSelector('[data-test=catalog-list] tr[data-work]')
    await page.fill('[data-test=catalog-search]', 'Harbour')
    const series = await page.waitForFunction(() => {
      const r = [.../** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-test=catalog-list] tbody tr'))]
      return r.length === 1 && r[0].textContent.includes('Harbour Lights') ? Number(r[0].dataset.work) : null
    }, null, { timeout: WAIT }).then((h) => h.jsonValue(), () => 0)
    check(Number(series) > 0, 'the catalogue finds the series')
    await page.click('[data-test=catalog-list] tbody tr td:nth-child(2)')
    await page.click('[data-test=sheet-tabs] [data-tab=cuts]')
    await page.fill('[data-test=new-cut-name]', 'Night Tides')
    const [made] = await Promise.all([answered(page, 'POST', `/api/admin/works/${series}/cuts`), page.click('[data-test=new-cut]')])
    check(made.status() === 200, `the sheet makes an own cut (${made.status()})`)
    const sheet = (await apiCall(page, 'GET', `/api/admin/works/${series}`)).json
    const own = sheet.cuts.find((/** @type {{ origin: string }} */ c) => c.origin === 'own')
    check(!!own && own.seasons.length === 1 && own.seasons[0].episodes.length === 0, 'the new cut has an empty season 1')
    const files = sheet.cuts[0].seasons[0].episodes.slice(0, 2).map((/** @type {{ files: { id: number }[] }} */ e) => e.files[0].id)
    const placed = await apiCall(page, 'POST', `/api/admin/works/${series}/files/batch`, { is: 'cut', cut: own.id, ids: files })
    check(placed.status === 200, `two files go into the own cut (${placed.status}${placed.status === 200 ? '' : ' ' + placed.text})`)

    // Its seasons tab (read again when shown): the second episode dragged onto the first.
    await page.click('[data-test=sheet-tabs] [data-tab=seasons]')
    const episodes = await page.waitForFunction((cut) => {
      const li = [.../** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll(`[data-test=sheet-seasons] [data-cut="${cut}"] li[data-episode]`))]
      return li.length === 2 ? li.map((e) => Number(e.dataset.episode)) : null
    }, own.id, { timeout: WAIT }).then(async (h) => (await h.jsonValue()) ?? [], () => [])
    check(episodes.length === 2, 'the own cut shows its two episodes')
    if (episodes.length === 2) {
      const [dragged] = await Promise.all([answered(page, 'PUT', `/api/admin/cuts/${own.id}/episodes/order`),
        page.dragAndDrop(`li[data-episode="${episodes[1]}"]`, `li[data-episode="${episodes[0]}"]`)])
      check(dragged.status() === 200, `dragging an episode puts the cut's episodes in order (${dragged.status()})`)
      // The list as it is once it shows the dragged episode first (or as it stays).
      const order = (/** @type {number} */ cut) => [.../** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll(`[data-test=sheet-seasons] [data-cut="${cut}"] li[data-episode]`))]
        .map((e) => Number(e.dataset.episode))
      const now = await page.waitForFunction(([cut, first]) => {
        const li = [.../** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll(`[data-test=sheet-seasons] [data-cut="${cut}"] li[data-episode]`))]
        return li.length && Number(li[0].dataset.episode) === first ? li.map((e) => Number(e.dataset.episode)) : null
      }, [own.id, episodes[1]], { timeout: WAIT }).then(async (h) => (await h.jsonValue()) ?? [], () => page.evaluate(order, own.id))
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
    const second = await vpage.$eval('select[name=layout]', (/** @type {HTMLSelectElement} */ s) => [...s.options].map((o) => o.value)[1])
    const [numbered] = await Promise.all([answered(vpage, 'PUT', `/api/works/${series}/layout`), vpage.selectOption('select[name=layout]', second)])
    check(numbered.status() === 200, `the viewer picks the second numbering (${numbered.status()})`)
    await vpage.reload()
    await vpage.waitForSelector('select[name=layout]')
    check((await vpage.$eval('select[name=layout]', (/** @type {HTMLSelectElement} */ s) => s.value)) === second, 'a reload keeps the numbering')
    await vpage.waitForSelector('select[name=cut]')
    const [chosen] = await Promise.all([answered(vpage, 'PUT', `/api/works/${series}/cut`), vpage.selectOption('select[name=cut]', String(own.id))])
    check(chosen.status() === 200, `the viewer picks the own cut (${chosen.status()})`)
    await vpage.reload()
    await vpage.waitForSelector('select[name=cut]')
    check((await vpage.$eval('select[name=cut]', (/** @type {HTMLSelectElement} */ s) => s.value)) === String(own.id), 'a reload keeps the cut')

    // The administrator renames the cut; the viewer's picker shows the new name.
    await page.click('[data-test=sheet-tabs] [data-tab=cuts]')
    const nameBox = `[data-test=sheet-cuts] li[data-cut="${own.id}"] [data-test=cut-name]`
    await page.fill(nameBox, 'Harbour at Night')
    const [renamed] = await Promise.all([answered(page, 'PATCH', `/api/admin/cuts/${own.id}`),
      page.click(`[data-test=sheet-cuts] li[data-cut="${own.id}"] [data-test=cut-rename]`)])
    check(renamed.status() === 200, `the sheet renames the cut (${renamed.status()})`)
    await vpage.reload()
    await vpage.waitForSelector('select[name=cut]')
    const label = await vpage.$eval('select[name=cut]', (/** @type {HTMLSelectElement} */ s) => s.options[s.selectedIndex]?.textContent?.trim())
    check(label === 'Harbour at Night', `the viewer's picker shows the new name (${label})`)

    // A film's file and its chapters: the names a model gave, with the first chapter's
    // picture; forgetting the names brings back the file's own titles.
    await page.goto(`${base}/admin/catalog`)
    await page.fill('[data-test=catalog-search]', 'Film 001')
    const film = await page.waitForFunction(() => {
      const r = [.../** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-test=catalog-list] tbody tr'))]
      return r.length === 1 && r[0].textContent.includes('Film 001') ? Number(r[0].dataset.work) : null
    }, null, { timeout: WAIT }).then((h) => h.jsonValue(), () => 0)
    check(Number(film) > 0, 'the catalogue finds Film 001')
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
      const rows = [.../** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-test=sheet-chapters] tr[data-chapter]'))]
      return rows.length === 2 ? rows.map((r) => [...r.querySelectorAll('td.title, td[data-lang]')].map((td) => td.textContent.trim())) : null
    }, null, { timeout: WAIT }).then((h) => h.jsonValue(), () => [])
    check(JSON.stringify(named) === JSON.stringify([['Chapter 1', 'Dawn', 'Aube'], ['Chapter 2', 'Dusk', 'Crépuscule']]),
      `the file shows its chapters with the names in both languages (${JSON.stringify(named)})`)
    const shown = await page.waitForFunction(() => {
      const img = /** @type {HTMLImageElement} */ (document.querySelector('[data-test=sheet-chapters] tr[data-chapter="0"] td.pic img'))
      return img && img.complete && img.naturalWidth > 0 ? img.naturalWidth : null
    }, null, { timeout: WAIT }).then((h) => h.jsonValue(), () => 0)
    check(Number(shown) > 0, `the first chapter shows its picture (${shown})`)
    const [forgot] = await Promise.all([answered(page, 'DELETE', `/api/admin/media/${media}/chapter-names`),
      page.click('[data-test=sheet-chapters] [data-act=forget-chapters]')])
    check(forgot.status() === 200, `the names are forgotten (${forgot.status()})`)
    const generic = await page.waitForFunction(() => {
      const rows = [.../** @type {NodeListOf<HTMLElement>} */ (document.querySelectorAll('[data-test=sheet-chapters] tr[data-chapter]'))]
      return rows.length && !document.querySelector('[data-test=sheet-chapters] td[data-lang]') ? rows.map((r) => r.querySelector('td.title')?.textContent?.trim()) : null
    }, null, { timeout: WAIT }).then((h) => h.jsonValue(), () => titles())
    check(JSON.stringify(generic) === JSON.stringify(['Chapter 1', 'Chapter 2']), `only the generic titles are left (${JSON.stringify(generic)})`)
    check(errors.length === 0, `the cuts run without page errors${errors.length ? ': ' + errors.join(' | ') : ''}`)
  } catch (e) {
    check(false, `the cuts scenario ends: ${/** @type {Error} */ (e).message.split('\n')[0]}${errors.length ? ' (' + errors.join(' | ') + ')' : ''}`)
  } finally {
    await viewerContext.close()
    await context.close()
    child.stdin.end()
    await new Promise((r) => child.on('exit', r))
    rmSync(root, { recursive: true, force: true })
  }
}
