import { createApp, defineComponent, h, nextTick, onMounted } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import App from '../src/App.vue'
import { state } from '../src/lib/state'

let mounts: Record<string, number> = {}
const counted = (name: string) =>
  defineComponent({
    setup() {
      onMounted(() => (mounts[name] = (mounts[name] ?? 0) + 1))
      return () => h('p', { class: 'page-' + name }, name)
    },
  })
const Broken = defineComponent({
  setup() {
    return () => {
      throw new Error('no rows in this answer')
    }
  },
})

async function mountApp(path: string) {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', component: counted('home') },
      { path: '/broken', component: Broken },
      { path: '/admin', component: counted('admin'), meta: { admin: true } },
    ],
  })
  await router.push(path)
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp(App).use(router)
  app.config.warnHandler = () => {}
  app.mount(el)
  await router.isReady()
  await nextTick()
  return { el, router }
}

beforeEach(() => {
  mounts = {}
  state.reachable = true
  state.user = { id: 1, username: 'ada', role: 'admin' }
})
afterEach(() => {
  document.body.innerHTML = ''
})

describe('application frame', () => {
  it('builds viewer pages anew when the world or the junior flag changes', async () => {
    await mountApp('/')
    expect(mounts.home).toBe(1)
    state.user = { ...state.user!, name: 'Ada' }
    await nextTick()
    expect(mounts.home).toBe(1)
    state.user = { ...state.user!, junior: true }
    await nextTick()
    expect(mounts.home).toBe(2)
    state.user = { ...state.user!, world: { id: 4, name: 'Space' } }
    await nextTick()
    expect(mounts.home).toBe(3)
  })

  it('keeps administration pages when the viewer world changes', async () => {
    await mountApp('/admin')
    state.user = { ...state.user!, junior: true, world: { id: 4, name: 'Space' } }
    await nextTick()
    expect(mounts.admin).toBe(1)
  })

  it('shows the unreachable notice, and a page that fails with its error', async () => {
    const { el, router } = await mountApp('/')
    state.reachable = false
    await nextTick()
    expect(el.textContent).toContain('Cannot reach the Brindel server. Check your connection, then try again.')
    expect(el.querySelector('button')!.textContent).toBe('Try again')
    state.reachable = true
    await router.push('/broken')
    await nextTick()
    await nextTick()
    expect(el.textContent).toContain('This page could not be displayed.')
    expect(el.querySelector('.why')!.textContent).toBe('no rows in this answer')
    ;(el.querySelector('button.quiet') as HTMLButtonElement).click()
    await new Promise((r) => setTimeout(r, 0))
    await nextTick()
    expect(router.currentRoute.value.path).toBe('/')
    expect(el.querySelector('.page-home')).not.toBeNull()
  })
})
