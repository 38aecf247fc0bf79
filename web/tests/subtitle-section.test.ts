import { type App, createApp, h } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { answer, settle } from './kit'
import SubtitleSection from '../src/components/SubtitleSection.vue'

// The event stream: the test sends it messages.
class FakeSource {
  static open: FakeSource[] = []
  onmessage: ((m: { data: string }) => void) | null = null
  constructor(readonly url: string) {
    FakeSource.open.push(this)
  }
  close() {}
  send(type: string, data: unknown) {
    this.onmessage?.({ data: JSON.stringify({ type, data }) })
  }
}

const hostile = '<img src=x onerror="window.hacked=1">'
let detail: any
let sent: { method: string; path: string; body?: any }[]


const apps: App[] = []
async function mount() {
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp({ render: () => h(SubtitleSection, { media: 7 }) })
  app.mount(el)
  apps.push(app)
  await settle()
  return el
}

describe('the subtitle section of a media', () => {
  beforeEach(() => {
    FakeSource.open = []
    vi.stubGlobal('EventSource', FakeSource)
    vi.stubGlobal('confirm', () => true)
    sent = []
    detail = {
      subtitles: [
        { key: 't2', lang_key: 's2', pass: 1, lang: '', origin: 'source', size: 2048, text: 11 },
        { key: 't4', lang_key: 's4', pass: 1, lang: 'en', origin: 'source', image: true, forced: true, size: 4096,
          reading: 'running', progress: 0.42 },
        { key: 'x9', pass: 0, lang: 'de', origin: 'opensubtitles', title: hostile, matched: 'hash', size: 100, text: 12 },
        { key: 'x10', lang_key: 'x10', pass: 0, lang: 'it', origin: 'file', title: 'film.it.srt', size: 0, pending: true },
      ],
      translating: [{ lang: 'es', progress: 0.25, running: true }],
      trans_langs: ['fr'],
      trans_source: 11,
      stt: [{ stream: 1, lang: 'en', main: true }],
      commentary: { s2: true },
    }
    vi.stubGlobal('fetch', async (path: string, init?: RequestInit) => {
      const method = init?.method ?? 'GET'
      sent.push({ method, path, body: init?.body ? JSON.parse(String(init.body)) : undefined })
      if (method === 'GET' && path === '/api/admin/media/7') return answer(detail)
      if (path.startsWith('/api/admin/media/7/trackpreview')) return answer([{ at: 1, text: hostile }, { at: 3, text: 'Bonjour' }])
      if (method === 'GET' && path === '/api/admin/media/7/subtitles')
        return answer({ results: [
          { file_id: 5, file_name: 'a.srt', language: 'fr', release: 'Film.FR', hash_match: true, trusted: true },
          { file_id: 6, file_name: 'b.srt', language: 'fr', release: 'Film.FR.2', hash_match: false, translated: true, taken: true },
          { file_id: 8, file_name: 'c.srt', language: 'pt-BR', release: 'Film.BR', hash_match: false },
        ], quota: { allowed: 20, remaining: 3 } })
      if (method === 'POST' && path === '/api/admin/media/7/subtitles')
        return answer({ taken: 0, quota: { allowed: 20, remaining: 0 }, quota_reached: true })
      return answer(null)
    })
  })
  afterEach(() => {
    for (const a of apps.splice(0)) a.unmount()
    document.body.innerHTML = ''
    vi.unstubAllGlobals()
  })

  it('lists every track with its origin, flags, model, title and state, server texts as text', async () => {
    const el = await mount()
    const rows = [...el.querySelectorAll('.tracks > li')]
    expect(rows.map((r) => r.getAttribute('data-key'))).toEqual(['t2', 't4', 'x9', 'x10'])
    expect(rows[1].querySelector('[data-test=reading]')!.textContent).toContain('42')
    expect(rows[1].textContent).toContain('forced')
    expect(rows[3].classList.contains('pending')).toBe(true)
    expect(rows[2].querySelector('.title')!.textContent).toBe(hostile)
    expect(el.querySelector('img')).toBeNull()
    expect(el.querySelector('[data-test=translating]')!.textContent).toContain('es: 25%')
    // Only tracks named by a key get the corrections; only those with a text a preview.
    expect(rows[2].querySelector('[data-act=lang]')).toBeNull()
    expect(rows[3].querySelector('[data-act=preview]')).toBeNull()
    expect((rows[0].querySelector('[data-act=commentary]') as HTMLInputElement).checked).toBe(true)

    ;(rows[0].querySelector('[data-act=preview]') as HTMLButtonElement).click()
    await settle()
    expect(sent.at(-1)!.path).toBe('/api/admin/media/7/trackpreview?key=s2')
    const preview = [...el.querySelectorAll('[data-test=preview] li')].map((l) => l.textContent)
    expect(preview).toEqual([hostile, 'Bonjour'])
    expect(el.querySelector('img')).toBeNull()
  })

  it('sends each correction, removal, translation and transcription to its route, and reads again on the events', async () => {
    const el = await mount()
    const row = el.querySelector('[data-key=t2]')!
    const input = row.querySelector('.lang-input') as HTMLInputElement
    input.value = 'fr'
    input.dispatchEvent(new Event('input'))
    ;(row.querySelector('[data-act=lang]') as HTMLButtonElement).click()
    await settle()
    expect(sent.find((s) => s.method === 'PUT')).toEqual({ method: 'PUT', path: '/api/admin/media/7/tracklang', body: { key: 's2', lang: 'fr' } })
    const forced = row.querySelector('[data-act=forced]') as HTMLInputElement
    forced.checked = true
    forced.dispatchEvent(new Event('change'))
    await settle()
    expect(sent.filter((s) => s.method === 'PUT').at(-1)).toEqual({ method: 'PUT', path: '/api/admin/media/7/trackforced', body: { key: 's2', forced: true } })
    ;(el.querySelector('[data-key=x9] [data-act=drop]') as HTMLButtonElement).click()
    await settle()
    expect(sent.some((s) => s.method === 'DELETE' && s.path === '/api/admin/media/7/subtitle-tracks/x9')).toBe(true)
    ;(el.querySelector('[data-act=translate]') as HTMLButtonElement).click()
    await settle()
    expect(sent.find((s) => s.path.endsWith('/translate'))!.body).toEqual({ langs: ['fr'], source: 11 })
    ;(el.querySelector('[data-act=transcribe]') as HTMLButtonElement).click()
    await settle()
    expect(sent.find((s) => s.path.endsWith('/transcribe'))!.body).toEqual({ stream: 1 })

    // The event of this media reads the detail again; another media's does not.
    detail = { ...detail, subtitles: [{ ...detail.subtitles[0], lang: 'fr' }] }
    const reads = () => sent.filter((s) => s.method === 'GET' && s.path === '/api/admin/media/7').length
    const before = reads()
    FakeSource.open[0].send('media', { id: 8, state: 'langs' })
    await settle()
    expect(reads()).toBe(before)
    FakeSource.open[0].send('media', { id: 7, state: 'langs' })
    await settle()
    expect(reads()).toBe(before + 1)
    expect(el.querySelector('[data-key=t2] [data-test=lang]')!.textContent).toBe('fr')
  })

  it('finds subtitles by language with their marks, and stops downloading at the quota', async () => {
    const el = await mount()
    ;(el.querySelector('[data-act=find]') as HTMLButtonElement).click()
    await settle()
    const groups = [...el.querySelectorAll('.lang-group h4')].map((h) => h.textContent)
    expect(groups).toEqual(['fr', 'pt-BR'])
    const five = el.querySelector('[data-file="5"]')!
    expect(five.textContent).toContain('matches this file')
    expect(five.textContent).toContain('trusted')
    expect(el.querySelector('[data-file="6"]')!.textContent).toContain('machine translated')
    expect(el.querySelector('[data-file="6"] [data-act=take]')).toBeNull()
    expect(el.querySelector('.quota')!.textContent).toContain('3')
    ;(five.querySelector('[data-act=take]') as HTMLButtonElement).click()
    await settle()
    expect(sent.find((s) => s.method === 'POST' && s.path === '/api/admin/media/7/subtitles')!.body.files[0].file_id).toBe(5)
    expect(el.querySelector('[data-test=quota-reached]')).not.toBeNull()
    expect((el.querySelector('[data-file="8"] [data-act=take]') as HTMLButtonElement).disabled).toBe(true)
  })
})
