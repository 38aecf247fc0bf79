// @ts-check
// The picture component in Chromium: a poster of the image cache on the home page. Its
// blurred placeholder shows while the picture is on its way (the picture's answer is held
// until the placeholder has been seen), the answer is AVIF or WebP by Chromium's own Accept
// header, and a later visit takes the picture from the browser's cache, as its address
// carries the picture's version.
//
// The server runs with --films --posters: every film it places gets a poster that the images
// job makes into its sizes.

// The card of the first title whose poster has its sizes (a hash entry with its version).
/**
 * @param {{ rows?: { items?: { poster?: number, hashes?: Record<string, string> }[] }[] } | null} home the home page's answer
 * @returns {{ poster: number, entry: string } | null}
 */
function posterCard(home) {
  for (const row of home?.rows ?? [])
    for (const c of row.items ?? []) {
      const entry = c.poster ? c.hashes?.[String(c.poster)] : undefined
      if (c.poster && entry?.includes('~')) return { poster: c.poster, entry }
    }
  return null
}

/**
 * @param {{ browser: import('playwright-core').Browser, base: string, signIn: (page: import('playwright-core').Page) => Promise<unknown>,
 *   api: typeof import('../kit.mjs').apiCall, check: typeof import('../kit.mjs').check, until: typeof import('../kit.mjs').until,
 *   WAIT: number }} on the server, its kit and a sign-in
 */
export async function posterPictures({ browser, base, signIn, api, check, until, WAIT }) {
  const context = await browser.newContext()
  context.setDefaultTimeout(WAIT)
  context.setDefaultNavigationTimeout(WAIT)
  try {
    const page = await context.newPage()
    /** @type {string[]} */
    const errors = []
    page.on('pageerror', (e) => errors.push(String(e)))
    await page.goto(`${base}/login`)
    await signIn(page)
    let home = null
    const card = await until(async () => posterCard((home = (await api(page, 'GET', '/api/home')).json)), 4 * WAIT)
    check(!!card, `the home page lists a title whose poster has its sizes${card ? '' : ': ' + JSON.stringify(home)}`)
    if (!card) return
    const version = card.entry.slice(card.entry.lastIndexOf('~') + 1)
    const ours = (/** @type {string} */ url) => new URL(url).pathname.startsWith(`/api/img/${card.poster}/`)

    // The first visit: the picture's answer waits until the placeholder has been seen.
    /** @type {(value?: unknown) => void} */
    let release = () => {}
    const held = new Promise((r) => (release = r))
    await page.route((url) => ours(url.href), async (route) => {
      await held
      await route.continue()
    })
    const answered = page.waitForResponse((r) => ours(r.url())).catch(() => null)
    await page.goto(`${base}/`)
    const placeholder = await page.waitForSelector(`.picture:not(.loaded) img.placeholder`).then(
      (e) => e.getAttribute('src'), () => '')
    check(!!placeholder && placeholder.startsWith('data:image/'), `the placeholder shows before the picture: ${String(placeholder).slice(0, 30)}`)
    release()
    const res = await answered
    check(!!res, 'the picture is asked once its placeholder shows')
    if (!res) return
    const asked = new URL(res.url())
    const type = res.headers()['content-type']
    check(['image/avif', 'image/webp'].includes(type), `Chromium's own Accept gets AVIF or WebP: ${type}`)
    check(asked.searchParams.get('v') === version && !!asked.searchParams.get('k'),
      `the picture is asked with the image key and its version: ${asked.search}`)
    check(res.headers()['cache-control'] === 'private, max-age=31536000, immutable' && res.headers().vary === 'Accept',
      `a versioned picture is kept by the browser: ${res.headers()['cache-control']}; Vary ${res.headers().vary}`)
    const shown = await page.waitForFunction((id) => {
      const img = /** @type {HTMLImageElement | null} */ (/** @type {HTMLImageElement} */ (document.querySelector(`.picture.loaded img.real[src^="/api/img/${id}/"]`)))
      return !!img && img.complete && img.naturalWidth > 0 && !img.parentElement?.querySelector('img.placeholder')
    }, card.poster).then(() => true, () => false)
    check(shown, 'the picture fades in over its placeholder, which then goes')
    await page.close()

    // Later visits, without interception (which keeps the browser from its cache): the first
    // fetches the picture, the next takes it from the cache without asking the server.
    const again = await context.newPage()
    const cdp = await context.newCDPSession(again)
    await cdp.send('Network.enable')
    /** @type {Map<string, string>} */
    const urls = new Map()
    /** @type {Set<string>} */
    const cached = new Set()
    cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url))
    cdp.on('Network.requestServedFromCache', (e) => cached.add(e.requestId))
    cdp.on('Network.responseReceived', (e) => {
      if (e.response.fromDiskCache) cached.add(e.requestId)
    })
    const visit = async () => {
      urls.clear()
      cached.clear()
      await again.goto(`${base}/`)
      await again.waitForSelector(`.picture.loaded img.real[src^="/api/img/${card.poster}/"]`)
      const mine = [...urls].filter(([, u]) => ours(u))
      return { asked: mine.length, fromCache: mine.filter(([id]) => cached.has(id)).length }
    }
    await visit()
    const second = await visit()
    check(second.asked >= 1 && second.fromCache === second.asked, `a second visit takes the picture from the browser cache: ${JSON.stringify(second)}`)
    check(errors.length === 0, `no script error on the home page with pictures${errors.length ? ': ' + errors.join(' | ') : ''}`)
  } finally {
    await context.close()
  }
}
