// @ts-check
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { serverBin, admin, password, WAIT, check, startServer, signIn, arrived, until, apiCall, waitingContext, stopServer, adminPage, markOnboarded, must } from '../kit.mjs'

/** @typedef {import('playwright-core').Browser} Browser */
/** @typedef {import('playwright-core').Page} Page */
/** @typedef {import('../kit.mjs').VueRoot} VueRoot */
/** @typedef {import('../kit.mjs').Api} Api */

// The import from Jellyfin against the fake media server in the server's process: the card
// connects and leads to the wizard, which previews the fixture's five users; Alice becomes an
// account, Kid a profile of it, Pic joins the administrator, the others are skipped; the run's
// steps give way to its report (1 account, 1 profile, 1 merged) and its backup.
/** @param {Browser} browser */
export async function adminImport(browser) {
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
    const refused = await page.waitForSelector('.jf-error', { timeout: WAIT }).then(async (e) => (await e.textContent()) ?? '', () => '')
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
    const row = (/** @type {string} */ id) => `.jf-users tr[data-user="${id}"]`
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
/** @param {Browser} browser */
export async function adminBootstrap(browser) {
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
    await must(await folders[1].$('input[type=checkbox]'), 'the second folder\'s box').uncheck()
    await must(await folders[0].$('input[name=jf_to]'), 'the first folder\'s target').fill(films)
    await must(await folders[2].$('input[name=jf_to]'), 'the third folder\'s target').fill(tv)
    await must(await folders[2].$('select[name=jf_mode]'), 'the third folder\'s mode').selectOption('inbox')
    const row = (/** @type {string} */ id) => `.jf-users tr[data-user="${id}"]`
    await page.selectOption(`${row('u-admin')} select[name=jf_action]`, 'new')
    await page.fill(`${row('u-admin')} input[name=jf_username]`, 'alice')
    for (const id of ['u-dis', 'u-kid', 'u-none', 'u-pic']) await page.selectOption(`${row(id)} select[name=jf_action]`, 'skip')
    await page.click('button.jf-start-from')
    await page.waitForSelector('.jf-booted', { timeout: WAIT })
    const booted = (await page.textContent('.jf-booted')) ?? ''
    check(booted.startsWith('2 folders added'), `the bootstrap says what it added: ${booted}`)
    await page.waitForSelector('.jf-pending[data-step=folders]', { timeout: WAIT })
    const sources = (await apiCall(page, 'GET', '/api/admin/sources')).json ?? []
    const modes = sources.map((/** @type {{ path: string, mode: string }} */ s) => `${s.path}:${s.mode}`).sort()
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

// The usage reports' switch in Settings › General: off on a fresh server; turned on, the
// public status shows `usage` and the page posts its interface events to /api/usage once it is
// hidden (interface words only, six numbers an event); turned off, the status drops it.
/** @param {Browser} browser */
export async function usageSwitch(browser) {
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
    check(!(body.s ?? []).some((/** @type {string} */ s) => s.includes(admin)), `no user name among the texts: ${JSON.stringify(body.s)}`)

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

// The Status page over an hour of status points: the processors chart holds one point per
// point of the history's answer, the range "14 d" draws the longer answer, the hour-of-day
// chart has 24 bars, the encoding page shows the built-in machine, and a viewer opening
// "/admin" is sent home. A screenshot of the page is kept beside the server program.
/** @param {Browser} browser */
export async function adminStatus(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-status-'))
  const viewer = 'val'
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, ['--status-hour', '--jobs'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const drawn = () => page.$eval('.history .cpu svg', (/** @type {SVGElement} */ svg) => {
    const line = svg.querySelector('[data-series] polyline')
    return { count: Number(svg.dataset.count), points: line ? (line.getAttribute('points') ?? '').trim().split(/\s+/).length : 0 }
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
/** @param {Browser} browser */
export async function adminMaintenance(browser) {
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
    const stems = await page.$$eval('.renditions tr.stem', (r) => r.map((x) => [x.querySelector('.store')?.textContent?.trim(), x.querySelector('.quality')?.textContent?.trim()]))
    check(stems.length === 1 && stems[0][0] === store && stems[0][1] === 'VMAF 50.0', `the detail lists the rendition: ${JSON.stringify(stems)}`)

    // A file left on the disk is deleted; the one outside the source folders cannot be picked.
    const gone = join(data, 'library', 'Gone Film', 'Gone Film.mkv')
    await page.goto(`${base}/admin/maintenance`)
    await page.waitForSelector('.maintenance[data-ready] .kind[data-kind="left_on_disk"]')
    await page.click('.kind[data-kind="left_on_disk"]')
    await page.waitForSelector('tr[data-kind="left_on_disk"] td.pick input')
    const lefts = await page.$$eval('tr[data-kind="left_on_disk"]', (r) => r.map((x) => [x.querySelector('.what')?.textContent?.trim(), /** @type {HTMLInputElement | null} */ (x.querySelector('td.pick input'))?.disabled]))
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
