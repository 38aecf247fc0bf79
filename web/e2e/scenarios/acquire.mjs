// @ts-check
import { spawn, spawnSync } from 'node:child_process'
import { createHash, generateKeyPairSync, randomBytes } from 'node:crypto'
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { admin, password, WAIT, check, startServer, fetchRaw, until, apiCall, stopServer, adminPage, freePort } from '../kit.mjs'

/** @typedef {import('playwright-core').Browser} Browser */
/** @typedef {import('playwright-core').Page} Page */
/** @typedef {import('../kit.mjs').VueRoot} VueRoot */
/** @typedef {import('../kit.mjs').Api} Api */

// The acquisitions switch in Settings › General: turned on through the terms, the navigation
// gains the Acquisitions group; turned off, the group goes and the torrents' routes answer 404.
/** @param {Browser} browser */
export async function acquisitionsSwitch(browser) {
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

// The Torrents page against real peers on loopback: opentracker and an aria2c seeder of a file
// made here; the administrator sets a destination folder, uploads the .torrent, sees the
// download end "kept" with its file in the folder, and removes it (the file stays).
/** @param {Browser} browser */
export async function adminTorrents(browser) {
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
  const escaped = (hash.match(/../g) ?? []).map((b) => '%' + b).join('')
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
    const bad = await page.waitForSelector('.vpn .vpn-error', { timeout: WAIT }).then(async (e) => (await e.textContent()) ?? '', () => '')
    check(bad.toLowerCase().includes('not a wireguard file'), `a bad file shows its error: "${bad}"`)
    const key = () => Buffer.from(String(generateKeyPairSync('x25519').privateKey.export({ format: 'jwk' }).d), 'base64url').toString('base64')
    const pub = Buffer.from(String(generateKeyPairSync('x25519').publicKey.export({ format: 'jwk' }).x), 'base64url').toString('base64')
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
/** @param {Browser} browser */
export async function acquisitionsActivity(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-acqlog-'))
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, ['--acquisitions'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const kinds = () => page.$$eval('.acq-activity .entries > li', (l) => l.map((e) => /** @type {HTMLElement} */ (e).dataset.kind ?? ''))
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
/** @param {Browser} browser */
export async function acquisitionsReleases(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-releases-'))
  const { child, port, releasesTitle } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, ['--fake-indexer'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const row = (/** @type {string} */ name) => `.releases tr:has(td.name:has-text("${name}"))`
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
/** @param {Browser} browser */
export async function indexers(browser) {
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
/** @param {Browser} browser */
export async function acquisitionsUpgrades(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-upgrades-'))
  const { child, port, upgradeTitle } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password },
    ['--fake-indexer', '--upgrades'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const film = `.upgrades tr[data-film="${upgradeTitle}"]`
  const listed = `.upgrades[data-ready] tr[data-film="${upgradeTitle}"]`
  const text = (/** @type {string} */ sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')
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
/** @param {Browser} browser */
export async function acquisitions(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-tracking-'))
  const { child, port, tmdbKey } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password },
    ['--fake-tmdb', '--acquisitions', '--tracking'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const text = (/** @type {string} */ sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')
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
/** @param {Browser} browser */
export async function releaseWatch(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-watch-'))
  const { child, port, tmdbKey } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password },
    ['--fake-tmdb', '--acquisitions'])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const text = (/** @type {string} */ sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')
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
    const found = await page.waitForSelector('.release-watch .notice').then(async (e) => (await e.textContent()) ?? '', () => '')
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
/** @param {Browser} browser */
export async function qualityProfiles(browser) {
  const data = mkdtempSync(join(tmpdir(), 'brindel-quality-'))
  const { child, port } = await startServer(data, { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password }, [])
  const base = `http://127.0.0.1:${port}`
  const { context, page } = await adminPage(browser, base)
  const text = (/** @type {string} */ sel) => page.textContent(sel).then((t) => (t ?? '').trim(), () => '')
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
    const kids = listed.json?.profiles?.find((/** @type {{ id: number, name: string }} */ p) => p.name === 'Kids')
    check(!!kids && kids.order.length === 7, `the new profile is stored normalised: ${JSON.stringify(kids?.order)}`)

    await page.waitForSelector(`[data-test=quality-series-profile] option[value="${kids.id}"]`, { state: 'attached' })
    await page.selectOption('[data-test=quality-series-profile]', String(kids.id))
    await page.click('[data-test=quality-save-settings]')
    const below = await page.waitForSelector('[data-test=quality-below]').then(async (e) => (await e.textContent()) ?? '', () => '')
    check(/^\s*0 titles have a main copy below their profile\s*$/.test(below), `the count below the profile shows: "${below}"`)

    await page.click(`[data-test=quality-delete-${kids.id}]`)
    const refused = await page.waitForSelector('[data-test=quality-error]').then(async (e) => (await e.textContent()) ?? '', () => '')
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
