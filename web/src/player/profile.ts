// Client profiling, while the server's profiling is on: after each load a "load" profile
// (time to first byte, DOM ready, first and largest contentful paint, protocol, screen, and
// per kind of resource the count, kB and end, with the API calls' timings), after each
// navigation a "nav" profile, and during playback a "play" profile every 20 s (sent by the
// player). The requests survive the page; a failed one is dropped.
import { report } from './post'
import { pageTraces } from './trace'

export function sendProfile(body: Record<string, unknown>) {
  void report('/api/profile/client', body, true)
}

type Kind = 'css' | 'js' | 'img' | 'api' | 'other'
export function resourceKind(name: string, initiator: string): Kind {
  let path = name
  try {
    path = new URL(name, location.origin).pathname
  } catch {}
  if (path.startsWith('/api/')) return 'api'
  if (/\.css$/.test(path) || initiator === 'css') return 'css'
  if (/\.m?js$/.test(path) || initiator === 'script') return 'js'
  if (/\.(png|jpe?g|webp|avif|gif|svg)$/.test(path) || initiator === 'img') return 'img'
  return 'other'
}

const round = (n: number) => Math.round(n)

function resources(since = 0) {
  const kinds: Record<string, { count: number; kb: number; end: number }> = {}
  const api: { path: string; start: number; ms: number; ttfb: number }[] = []
  for (const r of performance.getEntriesByType('resource') as PerformanceResourceTiming[]) {
    if (r.startTime < since) continue
    const k = resourceKind(r.name, r.initiatorType)
    const e = (kinds[k] ??= { count: 0, kb: 0, end: 0 })
    e.count++
    e.kb += (r.transferSize || r.encodedBodySize || 0) / 1000
    e.end = Math.max(e.end, round(r.responseEnd))
    if (k === 'api') {
      api.push({ path: new URL(r.name, location.origin).pathname, start: round(r.startTime), ms: round(r.duration), ttfb: round(r.responseStart - r.startTime) })
    }
  }
  for (const e of Object.values(kinds)) e.kb = Math.round(e.kb * 10) / 10
  return { kinds, api }
}

let lcp = 0

// `onNav` calls back after every navigation with the path and the time it took to show.
export function startClientProfiling(onNav: (f: (path: string, ms: number) => void) => void) {
  pageTraces().resendStored()
  try {
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) lcp = Math.max(lcp, e.startTime)
    }).observe({ type: 'largest-contentful-paint', buffered: true })
  } catch {}
  const load = () => {
    const nav = performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming | undefined
    const fcp = performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? 0
    sendProfile({
      kind: 'load',
      path: location.pathname,
      ttfb: round(nav ? nav.responseStart : 0),
      dom: round(nav ? nav.domContentLoadedEventEnd : 0),
      fcp: round(fcp),
      lcp: round(lcp),
      proto: nav?.nextHopProtocol ?? '',
      screen: `${screen.width}x${screen.height}@${devicePixelRatio}`,
      ...resources(),
    })
  }
  // The load profile waits for the page to settle (its first API answers and pictures).
  if (document.readyState === 'complete') setTimeout(load, 3000)
  else window.addEventListener('load', () => setTimeout(load, 3000), { once: true })
  onNav((path, ms) => {
    const begun = performance.now() - ms
    setTimeout(() => sendProfile({ kind: 'nav', path, ms: round(ms), ...resources(begun) }), 3000)
  })
}
