import { createApp } from 'vue'
import App from './App.vue'
import { page as pageModule, router } from './router'
import { onApiError } from './lib/api'
import { state } from './lib/state'
import { afterApiError, reloadOnce } from './lib/access'
import { inApp, nativePlayer, onTV } from './lib/native'
import { aheadPages, onSwitchedOn, start, startLanguage, visibilityChanged } from './lib/start'
import { startConnectionWatch } from './lib/watch'

startLanguage()

onApiError((status, message, path) => {
  const to = afterApiError(status, message, path, router.currentRoute.value.fullPath)
  if (to) router.push(to)
})

// A host app reports playback through this function; the player listens for these.
declare global {
  interface Window {
    __brindelNative?: (event: string, state: unknown) => void
  }
}
window.__brindelNative = (event: string, st: unknown) => {
  window.dispatchEvent(new CustomEvent('brindel:native', { detail: { event, state: st } }))
}

// After idle, the code of the pages the user is likely to open next.
function fetchAhead() {
  const names = aheadPages({
    onboarded: !!state.status?.onboarded,
    admin: state.user?.role === 'admin',
    inApp: inApp(),
    onTV: onTV(),
  })
  names.reduce((p, n) => p.then(() => pageModule(n)().catch(() => {})), Promise.resolve() as Promise<unknown>)
}
window.addEventListener('load', () => setTimeout(fetchAhead, 2500))

// A build replaced under a running page: the modules it preloads are gone.
window.addEventListener('vite:preloadError', () => reloadOnce())

document.addEventListener('visibilitychange', () => void visibilityChanged(document.hidden, location.pathname))

// The code of the page asked for loads while the status is read, instead of after it.
for (const r of router.resolve(location.pathname + location.search).matched) {
  const c = r.components?.default
  if (typeof c === 'function') (c as () => Promise<unknown>)().catch(() => {})
}

let mounted = false
function mountOnce() {
  if (mounted) return
  mounted = true
  createApp(App).use(router).mount('#root')
}

if (nativePlayer()) startConnectionWatch()

// The reports the server switches on; their code loads only then.
onSwitchedOn('profiling', () => void import('./player/reports').then((m) => m.startProfiling(router)))
onSwitchedOn('usage', () => void import('./player/reports').then((m) => m.startUsage(router)))

start(mountOnce, () => window.dispatchEvent(new Event('brindel:ready')))
