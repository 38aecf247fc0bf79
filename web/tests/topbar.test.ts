import { createApp, h, nextTick } from 'vue'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import TopBar from '../src/pages/TopBar.vue'
import { clearCaches } from '../src/lib/api'
import { state, type User } from '../src/lib/state'

const Blank = { render: () => h('div') }

async function mountBar(path = '/') {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', component: Blank },
      { path: '/login', component: Blank },
      { path: '/me', component: Blank },
      { path: '/admin', component: Blank, meta: { admin: true } },
      { path: '/:rest(.*)*', component: Blank },
    ],
  })
  await router.push(path)
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp({ render: () => [h(TopBar), h(RouterView)] })
  app.use(router).mount(el)
  await router.isReady()
  return { el, router, unmount: () => app.unmount() }
}

async function openMenu(el: HTMLElement) {
  ;(el.querySelector('button.who') as HTMLButtonElement).click()
  await nextTick()
}
const entries = (el: HTMLElement) => [...el.querySelectorAll('[role=menu] > *')].map((e) => e.textContent!.trim())
const navLinks = (el: HTMLElement) => [...el.querySelectorAll('nav a')].map((e) => e.textContent!.trim())

const admin: User = { id: 1, username: 'ada', name: 'Ada', role: 'admin', account: 1 }
const viewer: User = { id: 2, username: 'bob', name: '', role: 'user', account: 2 }
const profile: User = { id: 3, username: 'kid', name: 'Kid', role: 'user', account: 2, profile: true }

beforeEach(() => {
  localStorage.clear()
  clearCaches()
  state.adminView = true
  window.BrindelNative = undefined
})
afterEach(() => {
  document.body.innerHTML = ''
  window.BrindelNative = undefined
  vi.unstubAllGlobals()
})

describe('user menu', () => {
  it('offers the entries that fit the user and the host', async () => {
    const cases: [string, User, Record<string, unknown> | undefined, boolean, string[]][] = [
      ['administrator in a browser', admin, undefined, true,
        ['Switch profile', 'My profile', 'Connect a device', 'Admin view', 'Administration', 'Sign out']],
      ['administrator with the view off', admin, undefined, false, ['Switch profile', 'My profile', 'Connect a device', 'Admin view', 'Sign out']],
      ['administrator in the television app', admin, { load() {} }, true, ['Switch profile', 'My profile', 'Connect a device', 'Sign out']],
      ['administrator in the desktop window', admin, { choose() {} }, true,
        ['Switch profile', 'My profile', 'Connect a device', 'Admin view', 'Administration', 'Change server', 'Sign out']],
      ['viewer', viewer, undefined, true, ['Switch profile', 'My profile', 'Connect a device', 'Sign out']],
      // a profile (a Kids one too) can always leave it and sign the device out
      ['profile', profile, undefined, true, ['Switch profile', 'My profile', 'Sign out']],
      ['profile in an app that can choose', profile, { load() {}, choose() {} }, true, ['Switch profile', 'My profile', 'Change server', 'Sign out']],
    ]
    for (const [name, user, native, view, want] of cases) {
      state.user = user
      state.adminView = view
      window.BrindelNative = native as any
      const { el, unmount } = await mountBar()
      expect(el.querySelector('button.who')!.textContent!.trim(), name).toBe(user.name || user.username)
      expect(el.querySelector('[role=menu]'), name).toBeNull()
      await openMenu(el)
      expect(entries(el), name).toEqual(want)
      unmount()
      document.body.innerHTML = ''
    }
  })

  it('stores the administration view switch and leaves the administration when it goes off', async () => {
    state.user = admin
    const { el, router } = await mountBar('/admin')
    await openMenu(el)
    const sw = () => el.querySelector('[role=menuitemcheckbox]') as HTMLButtonElement
    expect(sw().getAttribute('aria-checked')).toBe('true')
    sw().click()
    await nextTick()
    await new Promise((r) => setTimeout(r, 0))
    expect(localStorage.getItem('brindel.admin-view')).toBe('0')
    expect(router.currentRoute.value.path).toBe('/')
    await openMenu(el) // leaving the page closed it
    expect(sw().getAttribute('aria-checked')).toBe('false')
    expect(entries(el)).not.toContain('Administration')
    sw().click()
    await nextTick()
    expect(localStorage.getItem('brindel.admin-view')).toBeNull()
    expect(entries(el)).toContain('Administration')
  })

  it('hands "Change server" to the host', async () => {
    state.user = viewer
    const choose = vi.fn()
    window.BrindelNative = { choose }
    const { el } = await mountBar()
    await openMenu(el)
    ;([...el.querySelectorAll('[role=menu] > button')].find((b) => b.textContent!.includes('Change server')) as HTMLButtonElement).click()
    expect(choose).toHaveBeenCalledTimes(1)
    await nextTick()
    expect(el.querySelector('[role=menu]')).toBeNull()
  })

  it('signs out, reads the status again and goes to the sign-in page', async () => {
    state.user = viewer
    const calls: { url: string; method: string; brindel?: string }[] = []
    vi.stubGlobal('fetch', vi.fn(async (url: string, init: RequestInit = {}) => {
      calls.push({ url, method: init.method ?? 'GET', brindel: (init.headers as Record<string, string>)?.['X-Brindel'] })
      return new Response(JSON.stringify(url === '/api/status' ? { user: null, onboarded: true } : {}), { status: 200 })
    }))
    const { el, router } = await mountBar('/me')
    await openMenu(el)
    ;([...el.querySelectorAll('[role=menu] > button')].find((b) => b.textContent!.includes('Sign out')) as HTMLButtonElement).click()
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/login'))
    expect(calls.map((c) => `${c.method} ${c.url}`)).toEqual(['POST /api/auth/logout', 'GET /api/status'])
    expect(calls[0].brindel).toBe('1')
    expect(state.user).toBeNull()
    expect(el.querySelector('button.who')).toBeNull()
  })

  it('closes on Escape, on a click elsewhere and on navigation', async () => {
    state.user = viewer
    const { el, router } = await mountBar()
    await openMenu(el)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await nextTick()
    expect(el.querySelector('[role=menu]')).toBeNull()
    await openMenu(el)
    document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }))
    await nextTick()
    expect(el.querySelector('[role=menu]')).toBeNull()
    await openMenu(el)
    await router.push('/me')
    await nextTick()
    expect(el.querySelector('[role=menu]')).toBeNull()
  })

  it('leaves out the sections the user has nothing in', async () => {
    state.user = { ...viewer, menu: { movies: true, series: false, collections: false, favorites: true } }
    const { el } = await mountBar()
    expect(navLinks(el)).toEqual(['Home', 'Movies', 'My favorites', 'Search'])
    state.user = { ...viewer }
    await nextTick()
    expect(navLinks(el)).toEqual(['Home', 'Movies', 'Series', 'My favorites', 'Search'])
  })
})
