import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import launchScript from '../public/launch.js?raw'
import { clearCaches, get } from '../src/lib/api'
import { chooseLanguage, lang, setLanguage } from '../src/lib/i18n'
import { state } from '../src/lib/state'
import {
  aheadPages,
  applyStatus,
  onSwitchedOn,
  page,
  readStatus,
  recheckOnShow,
  resetStart,
  retryEvery,
  retryNow,
  start,
  visibilityChanged,
} from '../src/lib/start'

const runLaunch = () => new Function(launchScript)()

function answer(body: unknown, status = 200) {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
}

const user = (id: number, more: Record<string, unknown> = {}) => ({ id, username: 'u' + id, role: 'user', ...more })

let clock = 1_000_000
let reloads = 0
let fetched: string[] = []
beforeEach(() => {
  resetStart()
  clearCaches()
  sessionStorage.clear()
  localStorage.clear()
  window.brindelEarly = undefined
  clock = 1_000_000
  reloads = 0
  fetched = []
  page.now = () => clock
  page.reload = () => {
    reloads++
  }
  page.entry = () => 'index-AAAAAAAA.js'
  state.status = null
  state.user = null
  state.reachable = true
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  setLanguage('en')
})

describe('status answers', () => {
  it('reloads on a new entry script at most once in 10 s', () => {
    const cases: [string, string, number, boolean][] = [
      // own entry, server's entry, seconds since the last automatic reload (-1: none), reloads
      ['index-AAAAAAAA.js', 'index-AAAAAAAA.js', -1, false],
      ['index-AAAAAAAA.js', 'index-BBBBBBBB.js', -1, true],
      ['index-AAAAAAAA.js', 'index-BBBBBBBB.js', 3, false],
      ['index-AAAAAAAA.js', 'index-BBBBBBBB.js', 11, true],
      ['index-AAAAAAAA.js', '', -1, false], // a server without a built client
      ['', 'index-BBBBBBBB.js', -1, false], // the development server has no built entry
    ]
    for (const [own, web, since, want] of cases) {
      sessionStorage.clear()
      if (since >= 0) sessionStorage.setItem('brindel-reloaded', String(clock - since * 1000))
      reloads = 0
      page.entry = () => own
      const applied = applyStatus({ web, user: null })
      expect(reloads, `${own} → ${web} after ${since}s`).toBe(want ? 1 : 0)
      expect(applied).toBe(!want)
    }
  })

  it('does not reload twice for a status read twice within 10 s', () => {
    page.entry = () => 'index-AAAAAAAA.js'
    expect(applyStatus({ web: 'index-BBBBBBBB.js' })).toBe(false)
    clock += 4000
    // The reload did not happen (an old build cached somewhere): the page goes on.
    expect(applyStatus({ web: 'index-BBBBBBBB.js', version: '2' })).toBe(true)
    expect(reloads).toBe(1)
    expect(state.status?.version).toBe('2')
    clock += 7000
    applyStatus({ web: 'index-BBBBBBBB.js' })
    expect(reloads).toBe(2)
  })

  it('switches to the user language and empties the caches when the user changes', async () => {
    vi.stubGlobal('fetch', vi.fn(async (url: string) => {
      fetched.push(url)
      return answer({ n: fetched.length })
    }))
    applyStatus({ user: user(1, { ui_lang: 'de' }) })
    expect(lang.value).toBe('de')
    await get('/api/home')
    applyStatus({ user: user(1, { ui_lang: 'de' }) })
    await get('/api/home')
    expect(fetched).toEqual(['/api/home'])
    applyStatus({ user: null })
    await get('/api/home')
    expect(fetched).toEqual(['/api/home', '/api/home'])
    expect(state.user).toBeNull()
    applyStatus({ user: user(2) })
    await get('/api/home')
    expect(fetched).toHaveLength(3)
    expect(state.user?.id).toBe(2)
  })

  it('starts profiling and usage reports once per page', () => {
    const profiling = vi.fn()
    const usage = vi.fn()
    onSwitchedOn('profiling', profiling)
    applyStatus({ profiling: false, usage: true })
    onSwitchedOn('usage', usage) // registered after the switch was seen: starts at once
    applyStatus({ profiling: true, usage: true })
    applyStatus({ profiling: true, usage: true })
    expect(profiling).toHaveBeenCalledTimes(1)
    expect(usage).toHaveBeenCalledTimes(1)
  })
})

describe('start', () => {
  it('takes the early status request once, then asks the network', async () => {
    const viaFetch = vi.fn(async (url: string) => {
      fetched.push(url)
      return answer({ version: String(fetched.length), onboarded: true, user: { id: 1, username: 'ada', role: 'user' } })
    })
    vi.stubGlobal('fetch', viaFetch)
    history.replaceState(null, '', '/')
    runLaunch()
    // The home page's requests wait for the status to say who is signed in.
    expect(fetched).toEqual(['/api/status'])
    expect(await readStatus()).toBe(true)
    expect(state.status?.version).toBe('1')
    // The early home answer serves the first GET of /api/home, then the cache does.
    await get('/api/home')
    await get('/api/home')
    await get('/api/worlds')
    expect(fetched).toEqual(['/api/status', '/api/home', '/api/worlds'])
    await readStatus()
    expect(fetched).toEqual(['/api/status', '/api/home', '/api/worlds', '/api/status'])
    expect(state.status?.version).toBe('4')
  })

  it('starts only the status request away from the root', () => {
    vi.stubGlobal('fetch', vi.fn(async (url: string) => {
      fetched.push(url)
      return answer({})
    }))
    history.replaceState(null, '', '/work/5')
    runLaunch()
    expect(fetched).toEqual(['/api/status'])
    expect(Object.keys(window.brindelEarly!)).toEqual(['/api/status'])
    history.replaceState(null, '', '/')
  })

  it('retries the status every 3 s while the server cannot be reached', async () => {
    vi.useFakeTimers()
    let up = false
    vi.stubGlobal('fetch', vi.fn(async (url: string) => {
      fetched.push(url)
      if (!up) throw new TypeError('Failed to fetch')
      return answer({ version: '1', user: null })
    }))
    const mount = vi.fn()
    const ready = vi.fn()
    const done = start(mount, ready)
    await vi.advanceTimersByTimeAsync(0)
    expect(fetched).toHaveLength(1)
    expect(state.reachable).toBe(false)
    expect(mount).toHaveBeenCalled() // the notice is shown by the mounted application
    await vi.advanceTimersByTimeAsync(retryEvery - 10)
    expect(fetched).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(10)
    expect(fetched).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(retryEvery)
    expect(fetched).toHaveLength(3)
    // "Try again" does not wait for the timer.
    retryNow()
    await vi.advanceTimersByTimeAsync(0)
    expect(fetched).toHaveLength(4)
    up = true
    await vi.advanceTimersByTimeAsync(retryEvery)
    await done
    expect(fetched).toHaveLength(5)
    expect(state.reachable).toBe(true)
    expect(ready).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(retryEvery * 3)
    expect(fetched).toHaveLength(5)
  })

  it('chooses the stored language, then the host one, then the browser one, then English', () => {
    const cases: [string | null, string | undefined, string, string][] = [
      ['it', 'de', 'fr-FR', 'it'],
      ['xx', 'de', 'fr-FR', 'de'], // an unknown stored code is passed over
      [null, 'de', 'fr-FR', 'de'],
      [null, undefined, 'fr-FR', 'fr'],
      [null, 'klingon', 'pt-BR', 'pt'],
      [null, undefined, 'sv-SE', 'en'],
      [null, undefined, '', 'en'],
    ]
    const nav = vi.spyOn(navigator, 'language', 'get')
    for (const [stored, host, browser, want] of cases) {
      localStorage.clear()
      if (stored) localStorage.setItem('brindel.lang', stored)
      if (host) document.documentElement.dataset.lang = host
      else delete document.documentElement.dataset.lang
      nav.mockReturnValue(browser)
      expect(chooseLanguage(), `${stored} ${host} ${browser}`).toBe(want)
    }
    delete document.documentElement.dataset.lang
  })

  it('lets the user language override the chosen one', () => {
    localStorage.setItem('brindel.lang', 'fr')
    setLanguage(chooseLanguage())
    expect(lang.value).toBe('fr')
    applyStatus({ user: user(3, { ui_lang: 'ja' }) })
    expect(lang.value).toBe('ja')
    applyStatus({ user: user(3, { ui_lang: 'tlh' }) }) // unknown: kept as it was
    expect(lang.value).toBe('ja')
  })

  it('fetches ahead the viewer pages, then setup and administration where they apply', () => {
    const base = { onboarded: true, admin: false, inApp: false, onTV: false }
    expect(aheadPages(base)).toEqual(['Home', 'Me', 'Profiles'])
    expect(aheadPages({ ...base, onboarded: false })).toEqual(['Home', 'Me', 'Profiles', 'Onboarding'])
    expect(aheadPages({ ...base, admin: true })).toContain('AdminLayout')
    expect(aheadPages({ ...base, admin: true, inApp: true })).not.toContain('AdminLayout')
    expect(aheadPages({ ...base, admin: true, onTV: true })).not.toContain('AdminLayout')
  })
})

describe('back on screen', () => {
  it('reads the status again by time away and path', () => {
    const cases: [number, boolean, number, boolean][] = [
      // away ms, on the root path, ms since the last check, reads again
      [61_000, false, 0, true],
      [61_000, true, 0, true],
      [30_000, false, 3_600_000, false],
      [30_000, true, 3_600_000, true],
      [30_000, true, 59_000, false],
      [60_000, true, 60_000, true],
    ]
    for (const [away, root, since, want] of cases) expect(recheckOnShow(away, root, since), `${away} ${root} ${since}`).toBe(want)
  })

  it('reloads on the root path when the server version changed', async () => {
    let version = '1'
    vi.stubGlobal('fetch', vi.fn(async (url: string) => {
      fetched.push(url)
      return answer({ version, user: null })
    }))
    await readStatus()
    await visibilityChanged(true, '/')
    clock += 120_000
    version = '2'
    await visibilityChanged(false, '/work/3')
    expect(fetched).toHaveLength(2)
    expect(reloads).toBe(0) // not on the root path
    await visibilityChanged(true, '/')
    clock += 120_000
    version = '3'
    await visibilityChanged(false, '/')
    expect(fetched).toHaveLength(3)
    expect(reloads).toBe(1)
  })
})
