// @ts-check
import { mkdirSync, mkdtempSync, realpathSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { admin, password, check, startServer, signIn, arrived, apiCall, waitingContext, setUp, stopServer } from '../kit.mjs'

/** @typedef {import('playwright-core').Browser} Browser */
/** @typedef {import('playwright-core').Page} Page */
/** @typedef {import('../kit.mjs').VueRoot} VueRoot */
/** @typedef {import('../kit.mjs').Api} Api */

// Profiles of an account: an account with two profiles signs in and is sent to "Who is
// watching?", opens the coded profile with its code on the pad, uploads a photo that the page
// crops and scales in Chromium (the server keeps a 512 × 512 JPEG), and a Kids profile finds
// management closed until the account's code is typed.
/** @param {Browser} browser */
export async function profiles(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-profiles-')))
  mkdirSync(join(root, 'films'))
  mkdirSync(join(root, 'store'))
  const viewer = 'vic'
  const { child, port } = await startServer(join(root, 'data'), { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password,
    BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }, [])
  const base = `http://127.0.0.1:${port}`
  /** @type {import('playwright-core').BrowserContext[]} */
  /** @type {import('playwright-core').BrowserContext[]} */
  const contexts = []
  /** @type {string[]} */
  /** @type {string[]} */
  const errors = []
  const open = async () => {
    const c = await waitingContext(browser)
    contexts.push(c)
    const p = await c.newPage()
    // The refusals the scenario asks for on purpose answer 403.
    p.on('pageerror', (e) => errors.push(String(e)))
    return p
  }
  const api = (/** @type {Page} */ page) => /** @type {Api} */ ((m, p, b) => apiCall(page, m, p, b))
  const tap = async (/** @type {Page} */ page, /** @type {string} */ code) => {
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
    const wrong = await page.waitForSelector('.pad .error').then(async (e) => (await e.textContent()) ?? '', () => '')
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
      const g = /** @type {CanvasRenderingContext2D} */ (c.getContext('2d'))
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
    const entry = state.json?.profiles?.find((/** @type {{ id: number }} */ p) => p.id === teen)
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
    const refused = await child.waitForSelector('.pad .error').then(async (e) => (await e.textContent()) ?? '', () => '')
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

// A context whose page signs with Chromium's virtual authenticator (resident keys, user
// verification), and the page.
/** @param {Browser} browser */
export async function withAuthenticator(browser) {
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
/** @param {Browser} browser */
export async function pairing(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-pairing-')))
  mkdirSync(join(root, 'films'))
  mkdirSync(join(root, 'store'))
  const viewer = 'tess'
  const env = { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password, BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }
  const { child, port } = await startServer(join(root, 'data'), env, [])
  const base = `http://127.0.0.1:${port}`
  /** @type {import('playwright-core').BrowserContext[]} */
  /** @type {import('playwright-core').BrowserContext[]} */
  const contexts = []
  /** @type {string[]} */
  /** @type {string[]} */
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
    const code = await tv.waitForSelector('.pairing [data-code]').then(async (e) => (await e.textContent()) ?? '', () => '')
    const link = await tv.waitForSelector('.pairing .link-address').then(async (e) => (await e.textContent()) ?? '', () => '')
    check(/^[A-HJ-NP-Z2-9]{3}-[A-HJ-NP-Z2-9]{3}$/.test(code ?? ''), `the television shows a code: "${code}"`)
    check(link === `${base}/link`, `and the address to type it at: "${link}"`)

    // The viewer types it without its dash, in lower case, and sees which device asked.
    await phone.goto(link ?? '')
    await phone.fill('input[name=code]', (code ?? '').replace('-', '').toLowerCase())
    await phone.click('button[name=check]')
    const device = await phone.waitForSelector('.asked .device').then(async (e) => (await e.textContent()) ?? '', () => '')
    check(/ on Linux$|^Browser$/.test(device ?? ''), `the device that asked is shown: "${device}"`)
    const where = await phone.textContent('.asked .net')
    check(where === 'on your local network', `asked from the local network: "${where}"`)
    await phone.click('button[name=confirm]')
    const done = await phone.waitForSelector('.link .ok').then(async (e) => (await e.textContent()) ?? '', () => '')
    check(done === `${device} is now connected to your account.`, `the viewer is told: "${done}"`)

    // The television's next question brings its sign-in: it lands on its home signed in.
    check(await arrived(tv, '/'), 'the television lands on its home')
    const tvMe = await apiCall(tv, 'GET', '/api/me')
    check(tvMe.status === 200 && tvMe.json?.username === viewer, `the television is signed in as the viewer: ${tvMe.status}`)
    await phone.goto(`${base}/me`)
    const listed = await phone.waitForSelector('.devices li.device .name').then(async (e) => (await e.textContent()) ?? '', () => '')
    check(listed === device, `"/me" lists the paired device: "${listed}"`)

    // The administrator suspends the account on the Users page.
    await adminTab.goto(`${base}/admin/users`)
    await adminTab.check(`tr[data-user="${viewer}"] input[type=checkbox]`)
    await adminTab.click('button[name=batch-suspend]')
    const notice = await adminTab.waitForSelector('.users .ok').then(async (e) => (await e.textContent()) ?? '', () => '')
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
/** @param {Browser} browser */
export async function passkeys(browser) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), 'brindel-passkeys-')))
  mkdirSync(join(root, 'films'))
  mkdirSync(join(root, 'store'))
  const viewer = 'pia'
  const env = { BRINDEL_E2E_ADMIN: admin, BRINDEL_E2E_PASSWORD: password, BRINDEL_E2E_VIEWER: viewer, BRINDEL_E2E_VIEWER_PASSWORD: password }
  const { child, port } = await startServer(join(root, 'data'), env, ['--localhost'])
  const base = `http://localhost:${port}`
  /** @type {import('playwright-core').BrowserContext[]} */
  const contexts = []
  let other = null
  try {
    const { context, page, credentials } = await withAuthenticator(browser)
    contexts.push(context)
    await page.goto(`${base}/login`)
    /** @type {Api} */
    /** @type {Api} */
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
    const listed = await page.waitForSelector('.passkeys li.passkey .name').then(async (e) => (await e.textContent()) ?? '', () => '')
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
    const refusal = await ip.page.waitForSelector('.login .error').then(async (e) => (await e.textContent()) ?? '', () => '')
    check(refusal === 'Passkeys require a domain name (not an IP address)', `an IP address refuses passkeys: "${refusal}"`)
  } finally {
    for (const c of contexts) await c.close()
    if (other) await stopServer(other.child)
    await stopServer(child)
    rmSync(root, { recursive: true, force: true })
  }
}
