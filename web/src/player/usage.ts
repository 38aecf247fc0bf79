// Usage events, while the server's usage reports are on: pages shown, clicks, field changes,
// notes, dialogs, the page hidden and shown, gathered into batches of interned texts and six
// numbers per event, sent to POST /api/usage at 300 events, every 5 minutes and when the page
// is hidden or goes away. One batch is in flight at a time; a failed batch is dropped.
import { report } from './post'

export const enum Kind {
  Page = 1,
  Click = 2,
  Change = 3,
  Hidden = 4,
  Visible = 5,
  Note = 6,
  Dialog = 7,
  Other = 8,
}

export const batchEvents = 300
export const batchEvery = 5 * 60 * 1000
export const keepAliveMax = 60000
export const maxGap = 864000 // tenths of a second

// The page of a path: segments holding a digit become ":" unless they are one optional digit
// followed by letters ("4k", "hd"); "?tab=" and the tab when it is 1 to 20 lower-case letters
// or hyphens.
export function pageName(path: string, search = ''): string {
  const name = path
    .split('/')
    .map((s) => (/\d/.test(s) && !/^\d?[A-Za-z]+$/.test(s) ? ':' : s))
    .join('/')
  const tab = new URLSearchParams(search).get('tab')
  return tab && /^[a-z-]{1,20}$/.test(tab) ? `${name}?tab=${tab}` : name
}

export interface Batch {
  t: number
  a: number
  d: number
  p: number
  l: string
  s: string[]
  e: number[]
}

export interface UsageOptions {
  now?: () => number
  send?: (body: string, keepalive: boolean) => Promise<unknown>
  device: number // 1 computer, 2 phone, 3 tablet, 4 television
  host: number // 1 browser, 2 native app, 3 webOS app
  lang: () => string
}

export const sendUsage = async (body: string, keepalive: boolean) => {
  const res = await report('/api/usage', body, keepalive)
  if (!res?.ok) throw new Error(String(res?.status ?? 0))
}

export class UsageRecorder {
  readonly tag = (Math.random() * 0x100000000) >>> 0
  private texts: string[] = []
  private index = new Map<string, number>()
  private events: number[] = []
  private first = 0
  private last = 0
  private inFlight = false
  private now: () => number
  private send: (body: string, keepalive: boolean) => Promise<unknown>

  constructor(private opts: UsageOptions) {
    this.now = opts.now ?? (() => Date.now())
    this.send = opts.send ?? sendUsage
  }

  get count(): number {
    return this.events.length / 6
  }

  private intern(s: string | undefined): number {
    if (!s) return 0
    let i = this.index.get(s)
    if (i === undefined) {
      this.texts.push(s)
      i = this.texts.length
      this.index.set(s, i)
    }
    return i
  }

  record(kind: Kind, page: string, label?: string, section?: string, value = 0) {
    const now = this.now()
    if (this.count === 0) {
      this.first = now
      this.last = now
    }
    const gap = Math.min(maxGap, Math.max(0, Math.round((now - this.last) / 100)))
    this.last = now
    this.events.push(gap, kind, this.intern(page), this.intern(label), this.intern(section), value)
    if (this.count >= batchEvents) this.flush(false)
  }

  // A text as an event's value (the chosen option of a field).
  value(s: string): number {
    return this.intern(s)
  }

  // Called every so often: sends when the oldest event waits for 5 minutes.
  tick() {
    if (this.count && this.now() - this.first >= batchEvery) this.flush(false)
  }

  batch(): Batch {
    return { t: this.tag, a: this.now() - this.first, d: this.opts.device, p: this.opts.host, l: this.opts.lang(), s: this.texts, e: this.events }
  }

  // Sends what is gathered unless a batch is in flight (then it waits for the next turn);
  // `keepalive` when the page may be going away, `leaving` when it is (sent whatever is in
  // flight: there is no later turn).
  flush(keepalive: boolean, leaving = false) {
    if (!this.count || (this.inFlight && !leaving)) return
    const body = JSON.stringify(this.batch())
    this.texts = []
    this.index = new Map()
    this.events = []
    this.inFlight = true
    this.send(body, keepalive && body.length < keepAliveMax)
      .catch(() => {})
      .finally(() => {
        this.inFlight = false
        if (this.count >= batchEvents) this.flush(false)
      })
  }
}

// What a clicked element is called: its aria label, the first line of its text or its title,
// as the English key of that text; else its first class or its tag.
export function elementLabel(el: Element, english: (shown: string) => string): string {
  const aria = el.getAttribute('aria-label')
  const text = (el as HTMLElement).innerText ?? el.textContent ?? ''
  const line = text.split('\n').map((s) => s.trim()).find((s) => s) ?? ''
  const title = el.getAttribute('title')
  const shown = aria || line || title
  if (shown) return english(shown.trim())
  return el.classList[0] || el.tagName.toLowerCase()
}

// The heading of the dialog or section holding an element.
export function sectionOf(el: Element, english: (shown: string) => string): string {
  const box = el.closest('dialog, [role=dialog], section')
  const h = box?.querySelector('h1, h2, h3, h4, legend, [role=heading]')
  const text = h?.textContent?.trim()
  return text ? english(text) : ''
}

const clickable = 'button, a, [role=tab], [role=menuitem], [role=menuitemradio], [role=menuitemcheckbox], option, [role=option], [role=switch], summary'

export interface PageWatch {
  path: () => string // the current path and query
  onRoute: (f: () => void) => void
  english: (shown: string) => string
}

// Records the page's usage until the page goes away.
export function watchUsage(rec: UsageRecorder, w: PageWatch) {
  const page = () => {
    const u = new URL(w.path(), location.origin)
    return pageName(u.pathname, u.search)
  }
  rec.record(Kind.Page, page())
  w.onRoute(() => rec.record(Kind.Page, page()))
  document.addEventListener(
    'click',
    (e) => {
      const el = (e.target as Element | null)?.closest?.(clickable)
      if (el) rec.record(Kind.Click, page(), elementLabel(el, w.english), sectionOf(el, w.english))
    },
    true,
  )
  document.addEventListener(
    'change',
    (e) => {
      const el = e.target as HTMLInputElement | HTMLSelectElement | null
      if (!el || !('value' in el)) return
      let chosen = ''
      if (el instanceof HTMLSelectElement) chosen = w.english(el.selectedOptions[0]?.text?.trim() ?? '')
      else if (el.type === 'checkbox' || el.type === 'radio') chosen = el.checked ? 'on' : 'off'
      const label = el.getAttribute('aria-label') || el.getAttribute('name') || el.closest('label')?.textContent?.trim() || ''
      rec.record(Kind.Change, page(), label ? w.english(label) : el.tagName.toLowerCase(), sectionOf(el, w.english), chosen ? rec.value(chosen) : 0)
    },
    true,
  )
  window.addEventListener('brindel:note', (e) => rec.record(Kind.Note, page(), w.english(String((e as CustomEvent).detail ?? ''))))
  window.addEventListener('brindel:dialog', (e) => rec.record(Kind.Dialog, page(), w.english(String((e as CustomEvent).detail ?? ''))))
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
      rec.record(Kind.Hidden, page())
      rec.flush(true)
    } else {
      rec.record(Kind.Visible, page())
    }
  })
  window.addEventListener('pagehide', () => rec.flush(true, true))
  setInterval(() => rec.tick(), 10000)
}
