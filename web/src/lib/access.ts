// The router's access rules, as a pure function of where the user goes and what the page knows.
export interface AccessFacts {
  inApp: boolean
  onboarded: boolean
  hasUsers: boolean
  signedIn: boolean
  chooseProfile: boolean
  adminView: boolean
}

export interface Target {
  path: string
  fullPath: string
  isPublic: boolean
  isAdmin: boolean
}

// Where to go instead, "not-set-up" for the app's notice, or null to let the page open.
export function access(to: Target, f: AccessFacts): string | null {
  if (f.inApp && !f.onboarded) return 'not-set-up'
  if (!f.onboarded && f.hasUsers && !f.signedIn && to.path !== '/login') return '/login?next=%2Fonboarding'
  if (!f.onboarded && to.path !== '/onboarding' && to.path !== '/login') return '/onboarding'
  if (!to.isPublic && !f.signedIn) return '/login?next=' + encodeURIComponent(to.fullPath)
  if (!to.isPublic && f.chooseProfile && !to.path.startsWith('/profiles'))
    return '/profiles?next=' + encodeURIComponent(to.fullPath)
  if (to.isAdmin && !f.adminView) return '/'
  return null
}

// Where an API failure sends the user: a 401 to the sign-in page, "choose a profile" to the
// profile chooser, except on the sign-in and profile routes themselves.
export function afterApiError(status: number, message: string, apiPath: string, pagePath: string): string | null {
  if (status === 401 && !apiPath.startsWith('/api/auth') && !pagePath.startsWith('/login'))
    return '/login?next=' + encodeURIComponent(pagePath)
  if (status === 409 && message === 'choose a profile' && !apiPath.startsWith('/api/profiles') && !pagePath.startsWith('/profiles'))
    return '/profiles?next=' + encodeURIComponent(pagePath)
  return null
}

// Reloads at most once in 10 s (a new build, a module that failed to load).
export function reloadOnce(now = Date.now(), reload: () => void = () => location.reload()): boolean {
  let last = 0
  try {
    last = Number(sessionStorage.getItem('brindel-reloaded') || '0')
  } catch {}
  if (now - last < 10000) return false
  try {
    sessionStorage.setItem('brindel-reloaded', String(now))
  } catch {}
  reload()
  return true
}

// The name of the page's own entry script, to compare with the server's `web`.
export function ownEntry(): string {
  const s = document.querySelector('script[type=module][src*="/assets/index-"]') as HTMLScriptElement | null
  if (!s) return ''
  const src = s.getAttribute('src') || ''
  return src.slice(src.lastIndexOf('/') + 1)
}

// The page to go to after signing in: a path of this site only ("//host" and "/\host"
// would leave it), else the home page.
export function safeNext(next: unknown): string {
  if (typeof next !== 'string' || !next.startsWith('/') || next.startsWith('//') || next.startsWith('/\\')) return '/'
  return next
}
