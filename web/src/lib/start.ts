// The start of the page: the language, the status read (again every 3 s while the server
// cannot be reached), what a status answer changes, and the checks when the page comes
// back on screen. main.ts wires these to the application; tests drive them directly.
import { clearCaches, get } from './api'
import { chooseLanguage, setLanguage } from './i18n'
import { state, type Status } from './state'
import { ownEntry, reloadOnce } from './access'

// What the start does to the page itself, replaceable in tests.
export const page = {
  reload: () => location.reload(),
  entry: ownEntry,
  now: () => Date.now(),
}

export const retryEvery = 3000

export function startLanguage() {
  setLanguage(chooseLanguage())
}

// Reports the status switches on (client profiling, usage events), started once per page.
// The player's report code registers its starters here.
type Switch = 'profiling' | 'usage'
const starters: Record<Switch, (() => void)[]> = { profiling: [], usage: [] }
const started = new Set<Switch>()
export function onSwitchedOn(name: Switch, start: () => void) {
  starters[name].push(start)
  if (started.has(name)) start()
}

let lastUser: number | null | undefined

// Applies a status answer. False when the page is reloading for a newer build.
export function applyStatus(st: Status): boolean {
  const own = page.entry()
  if (st.web && own && st.web !== own) {
    if (reloadOnce(page.now(), page.reload)) return false
  }
  if (st.user?.ui_lang) setLanguage(st.user.ui_lang)
  const id = st.user ? st.user.id : null
  if (lastUser !== undefined && id !== lastUser) clearCaches()
  lastUser = id
  state.status = st
  state.user = st.user ?? null
  for (const name of ['profiling', 'usage'] as const) {
    if (st[name] === true && !started.has(name)) {
      started.add(name)
      for (const s of starters[name]) s()
    }
  }
  return true
}

export async function readStatus(): Promise<boolean> {
  try {
    const st = await get<Status>('/api/status')
    state.reachable = true
    applyStatus(st)
    return true
  } catch {
    state.reachable = false
    return false
  }
}

// Wakes the wait between two tries of an unreachable server ("Try again").
let wake: (() => void) | null = null
export function retryNow() {
  wake?.()
}

// Reads the status until it answers, mounting the application at the first answer or the
// first failure (which shows the unreachable notice); `ready` once the status is known.
export async function start(mount: () => void, ready: () => void) {
  while (!(await readStatus())) {
    mount()
    await new Promise<void>((resolve) => {
      const timer = setTimeout(resolve, retryEvery)
      wake = () => {
        clearTimeout(timer)
        resolve()
      }
    })
    wake = null
  }
  mount()
  ready()
}

// Back on screen after `away` ms hidden: read the status again after more than a minute
// away at once; after a shorter absence only on the root path and at most once a minute.
export function recheckOnShow(away: number, onRoot: boolean, sinceLastCheck: number): boolean {
  if (away > 60000) return true
  return onRoot && sinceLastCheck >= 60000
}

let hiddenAt = 0
let lastCheck = -Infinity
export async function visibilityChanged(hidden: boolean, path: string) {
  const now = page.now()
  if (hidden) {
    hiddenAt = now
    return
  }
  const onRoot = path === '/'
  if (!recheckOnShow(now - hiddenAt, onRoot, now - lastCheck)) return
  lastCheck = now
  const before = state.status?.version
  await readStatus()
  const after = state.status?.version
  if (onRoot && before && after && before !== after) reloadOnce(page.now(), page.reload)
}

// The code fetched ahead after idle: the main viewer pages, then the setup while the
// server is not set up, then the administration for an administrator (not in the apps
// and not on televisions).
export function aheadPages(f: { onboarded: boolean; admin: boolean; inApp: boolean; onTV: boolean }): string[] {
  const pages = ['Home', 'Me', 'Profiles']
  if (!f.onboarded) pages.push('Onboarding')
  if (f.admin && !f.inApp && !f.onTV) pages.push('AdminLayout', 'AdminStatus')
  return pages
}

// For tests: forget what this page has seen.
export function resetStart() {
  lastUser = undefined
  started.clear()
  starters.profiling = []
  starters.usage = []
  hiddenAt = 0
  lastCheck = -Infinity
}
