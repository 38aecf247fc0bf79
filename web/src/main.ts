import { createApp } from 'vue'
import App from './App.vue'
import { router } from './router'
import { get, clearCaches, onApiError } from './lib/api'
import { chooseLanguage, setLanguage } from './lib/i18n'
import { state, type Status } from './lib/state'
import { afterApiError, ownEntry, reloadOnce } from './lib/access'
import { inApp, onTV } from './lib/native'

setLanguage(chooseLanguage())

let lastUser: number | null | undefined
function apply(st: Status) {
  if (st.web && ownEntry() && st.web !== ownEntry()) {
    if (reloadOnce()) return
  }
  if (st.user?.ui_lang) setLanguage(st.user.ui_lang)
  const id = st.user ? st.user.id : null
  if (lastUser !== undefined && id !== lastUser) clearCaches()
  lastUser = id
  state.status = st
  state.user = st.user ?? null
}

export async function readStatus(): Promise<boolean> {
  try {
    apply(await get<Status>('/api/status'))
    state.reachable = true
    return true
  } catch {
    state.reachable = false
    return false
  }
}

onApiError((status, message, path) => {
  const to = afterApiError(status, message, path, router.currentRoute.value.fullPath)
  if (to) router.push(to)
})

async function start() {
  while (!(await readStatus())) {
    mountOnce()
    await new Promise((r) => setTimeout(r, 3000))
  }
  mountOnce()
  window.dispatchEvent(new Event('brindel:ready'))
}

// After idle: fetch ahead the code of the main viewer pages, then the setup's while the
// server is not set up, then the administration's for an administrator (not in the apps
// and not on televisions).
function fetchAhead() {
  const st = state.status
  const later: (() => Promise<unknown>)[] = [
    () => import('./pages/Home.vue'),
    () => import('./pages/Me.vue'),
    () => import('./pages/Profiles.vue'),
  ]
  if (st && !st.onboarded) later.push(() => import('./pages/Onboarding.vue'))
  if (state.user?.role === 'admin' && !inApp() && !onTV()) {
    later.push(() => import('./pages/AdminLayout.vue'), () => import('./pages/AdminStatus.vue'))
  }
  later.reduce((p, f) => p.then(() => f().catch(() => {})), Promise.resolve() as Promise<unknown>)
}
window.addEventListener('load', () => setTimeout(fetchAhead, 2500))

// A host app reports playback through this function; the player listens for these.
declare global {
  interface Window {
    __brindelNative?: (event: string, state: unknown) => void
  }
}
window.__brindelNative = (event: string, st: unknown) => {
  window.dispatchEvent(new CustomEvent('brindel:native', { detail: { event, state: st } }))
}

let mounted = false
function mountOnce() {
  if (mounted) return
  mounted = true
  createApp(App).use(router).mount('#root')
}

// Back on screen: read the status again (and reload on a new server version at the root).
let hiddenAt = 0
let lastCheck = 0
document.addEventListener('visibilitychange', async () => {
  if (document.hidden) {
    hiddenAt = Date.now()
    return
  }
  const away = Date.now() - hiddenAt
  const onRoot = location.pathname === '/'
  if (away <= 60000 && (!onRoot || Date.now() - lastCheck < 60000)) return
  lastCheck = Date.now()
  const before = state.status?.version
  await readStatus()
  if (onRoot && before && state.status?.version && before !== state.status.version) reloadOnce()
})

start()
