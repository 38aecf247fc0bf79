import { type App, createApp, h } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { answer, settle } from './kit'
import JellyfinSection from '../src/pages/settings/JellyfinSection.vue'

// The Jellyfin card against a stubbed server: what it sends and what it shows.
let stored: { url: string; has_key: boolean; server?: string; version?: string; offer_hidden?: boolean }
let sent: { method: string; path: string; body?: any }[]
let refuse = ''


const apps: App[] = []
async function mount() {
  const el = document.createElement('div')
  document.body.appendChild(el)
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { render: () => null } }] })
  const app = createApp({ render: () => h(JellyfinSection) })
  app.use(router)
  app.mount(el)
  apps.push(app)
  await settle()
  return el
}

function input(el: HTMLElement, name: string, value: string) {
  const i = el.querySelector<HTMLInputElement>(`input[name=${name}]`)!
  i.value = value
  i.dispatchEvent(new Event('input'))
}

describe('the Jellyfin card', () => {
  beforeEach(() => {
    stored = { url: '', has_key: false }
    sent = []
    refuse = ''
    vi.stubGlobal('fetch', async (path: string, init?: RequestInit) => {
      const method = init?.method ?? 'GET'
      const body = init?.body ? JSON.parse(String(init.body)) : undefined
      sent.push({ method, path, body })
      if (path === '/api/admin/jellyfin' && method === 'GET') return answer(stored)
      if (path === '/api/admin/jellyfin' && method === 'PUT') {
        if (refuse) return answer({ error: refuse }, 400)
        stored = { url: body.url, has_key: stored.has_key || !!body.key, server: 'Home', version: '10.9.11' }
        return answer(stored)
      }
      if (path === '/api/admin/jellyfin' && method === 'DELETE') {
        stored = { url: '', has_key: false }
        return answer({ ok: true })
      }
      if (path === '/api/admin/jellyfin/offer') return answer({ ok: true })
      return answer(null)
    })
  })
  afterEach(() => {
    for (const a of apps.splice(0)) a.unmount()
    document.body.innerHTML = ''
    vi.unstubAllGlobals()
  })

  it('sends the key only when one is typed, never shows it back, and forgets', async () => {
    const el = await mount()
    expect(el.querySelector('.jf-forget')).toBeNull()
    input(el, 'jf_url', ' http://jf.test:8096 ')
    input(el, 'jf_key', 'secret-key')
    el.querySelector<HTMLFormElement>('form.jf-form')!.dispatchEvent(new Event('submit'))
    await settle()
    const first = sent.find((s) => s.method === 'PUT')!
    expect(first.body).toEqual({ url: 'http://jf.test:8096', key: 'secret-key' })
    expect(el.querySelector('.jf-connected')?.textContent).toContain('Connected to Home (10.9.11).')
    expect(el.querySelector<HTMLInputElement>('input[name=jf_key]')!.value).toBe('')
    expect(el.querySelector('.jf-has-key')).not.toBeNull()

    // Connecting again with the field left empty keeps the saved key: no key member is sent.
    el.querySelector<HTMLFormElement>('form.jf-form')!.dispatchEvent(new Event('submit'))
    await settle()
    expect(sent.filter((s) => s.method === 'PUT').at(-1)!.body).toEqual({ url: 'http://jf.test:8096' })

    el.querySelector<HTMLButtonElement>('button.jf-forget')!.click()
    await settle()
    expect(sent.some((s) => s.method === 'DELETE' && s.path === '/api/admin/jellyfin')).toBe(true)
    expect(el.querySelector('.jf-connected')).toBeNull()
    expect(el.querySelector('.jf-has-key')).toBeNull()
    expect(el.querySelector<HTMLInputElement>('input[name=jf_url]')!.value).toBe('')
  })

  it('shows a refusal in words and keeps what was typed', async () => {
    refuse = 'jellyfin: the server refused the key'
    const el = await mount()
    input(el, 'jf_url', 'http://jf.test:8096')
    input(el, 'jf_key', 'wrong')
    el.querySelector<HTMLFormElement>('form.jf-form')!.dispatchEvent(new Event('submit'))
    await settle()
    expect(el.querySelector('.jf-error')?.textContent).toBeTruthy()
    expect(el.querySelector('.jf-connected')).toBeNull()
    expect(el.querySelector<HTMLInputElement>('input[name=jf_url]')!.value).toBe('http://jf.test:8096')
    expect(el.querySelector<HTMLInputElement>('input[name=jf_key]')!.value).toBe('wrong')
  })

  it('hides the import offer through its switch', async () => {
    const el = await mount()
    const box = el.querySelector<HTMLInputElement>('input[name=jf_offer_hidden]')!
    box.checked = true
    box.dispatchEvent(new Event('change'))
    await settle()
    expect(sent.find((s) => s.path === '/api/admin/jellyfin/offer')?.body).toEqual({ hidden: true })
  })
})
