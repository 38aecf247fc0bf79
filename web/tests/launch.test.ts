import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import launchScript from '../public/launch.js?raw'
import { inDesktop, inWebOS, onTV } from '../src/lib/native'

// launch.js runs before the application: it lays the page out for televisions and webOS.

const tvUA = 'Mozilla/5.0 (Linux; Android 12; BRAVIA 4K) AppleWebKit/537.36 Chrome/118.0 Safari/537.36 BrindelTV/1.4'
const webOSUA = 'Mozilla/5.0 (Web0S; Linux/SmartTV) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/94.0 Safari/537.36 WebAppManager'
const desktopUA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36'

function launch(opts: { ua: string; width?: number; url?: string; session?: Record<string, string> }) {
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(opts.ua)
  const happy = (window as any).happyDOM
  happy.setViewport({ width: opts.width ?? 1024, height: 720 })
  history.replaceState(null, '', opts.url ?? '/')
  for (const [k, v] of Object.entries(opts.session ?? {})) sessionStorage.setItem(k, v)
  new Function(launchScript)()
}
const viewport = () => document.querySelector('meta[name=viewport]')!.getAttribute('content')
const doc = document.documentElement

beforeEach(() => {
  vi.stubGlobal('fetch', vi.fn(async () => new Response('{}')))
  sessionStorage.clear()
  doc.className = ''
  doc.style.removeProperty('--zoom')
  document.head.innerHTML = '<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">'
})
afterEach(() => {
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
  history.replaceState(null, '', '/')
})

describe('television and webOS layouts', () => {
  it('lays the page out by host', () => {
    const cases: [string, Parameters<typeof launch>[0], string[], string, string][] = [
      // name, launch, classes, viewport, --zoom
      ['browser', { ua: desktopUA, width: 1920 }, [], 'width=device-width, initial-scale=1, viewport-fit=cover', ''],
      ['television app', { ua: tvUA, width: 1920 }, ['tv'], 'width=1280, user-scalable=no', ''],
      ['browser with the television flag', { ua: desktopUA, session: { 'brindel-tv': '1' } }, ['tv'], 'width=1280, user-scalable=no', ''],
      ['webOS wider than 1280', { ua: webOSUA, width: 1920 }, ['zoomed'], 'width=1280, user-scalable=no', '1.5'],
      ['webOS at 1280', { ua: webOSUA, width: 1280 }, [], 'width=device-width, initial-scale=1, viewport-fit=cover', ''],
      ['webOS spelled webOS', { ua: 'Mozilla/5.0 (webOS/3.0; U)', width: 3840 }, ['zoomed'], 'width=1280, user-scalable=no', '3'],
    ]
    for (const [name, opts, classes, vp, zoom] of cases) {
      sessionStorage.clear()
      doc.className = ''
      doc.style.removeProperty('--zoom')
      document.head.innerHTML = '<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">'
      launch(opts)
      expect([...doc.classList], name).toEqual(classes)
      expect(viewport(), name).toBe(vp)
      expect(doc.style.getPropertyValue('--zoom'), name).toBe(zoom)
      vi.restoreAllMocks()
    }
  })

  it('marks the webOS app and removes its query, keeping the rest', () => {
    history.pushState(null, '', '/a')
    launch({ ua: webOSUA, width: 1280, url: '/work/5?app=webos&tab=cast#x' })
    expect(location.pathname + location.search + location.hash).toBe('/work/5?tab=cast#x')
    expect(sessionStorage.getItem('brindel.webos')).toBe(String(history.length))
    expect(inWebOS()).toBe(true)
    expect(inDesktop()).toBe(false)
  })

  it('marks the desktop window and the television flag for the rest of the session', () => {
    launch({ ua: desktopUA, url: '/?app=desktop' })
    expect(location.search).toBe('?app=desktop')
    expect(inDesktop()).toBe(true)
    expect(inWebOS()).toBe(false)
    history.replaceState(null, '', '/')
    expect(inDesktop()).toBe(true) // kept in the session after the query is gone
    expect(onTV()).toBe(false)
    sessionStorage.setItem('brindel-tv', '1')
    expect(onTV()).toBe(true)
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(tvUA)
    sessionStorage.clear()
    expect(onTV()).toBe(true)
  })
})

describe('early requests', () => {
  it('asks for the home page only once the status names someone who may see it', async () => {
    const cases: [string, unknown, number, string[]][] = [
      // name, status answer, its HTTP status, the paths asked
      ['signed in', { onboarded: true, user: { id: 1 } }, 200, ['/api/status', '/api/home', '/api/worlds']],
      ['nobody signed in', { onboarded: true, user: null }, 200, ['/api/status']],
      ['a profile to choose first', { onboarded: true, user: { id: 1 }, choose_profile: true }, 200, ['/api/status']],
      ['a server not set up', { onboarded: false }, 200, ['/api/status']],
      ['a status that fails', { error: 'no' }, 500, ['/api/status']],
    ]
    for (const [name, status, code, paths] of cases) {
      const asked: string[] = []
      vi.stubGlobal('fetch', vi.fn(async (p: string) => {
        asked.push(p)
        return new Response(JSON.stringify(p === '/api/status' ? status : {}), { status: p === '/api/status' ? code : 200 })
      }))
      launch({ ua: desktopUA, url: '/' })
      const early = (window as any).brindelEarly
      const home = await early['/api/home']
      await early['/api/worlds']
      expect(asked, name).toEqual(paths)
      expect(home === null, name).toBe(paths.length === 1)
    }
  })

  it('asks only for the status away from the home page', async () => {
    const asked: string[] = []
    vi.stubGlobal('fetch', vi.fn(async (p: string) => (asked.push(p), new Response('{"user":{"id":1}}'))))
    launch({ ua: desktopUA, url: '/work/5' })
    await (window as any).brindelEarly['/api/status']
    expect(asked).toEqual(['/api/status'])
    expect((window as any).brindelEarly['/api/home']).toBeUndefined()
  })
})
