// What the administration pages decide beyond showing answers: the next steps and where
// each leads, which field a refusal of the server belongs to and in which words, and the
// drafts of forms that must not be lost by leaving a page or by a failed save.
import { onMounted, onUnmounted } from 'vue'
import { onBeforeRouteLeave, onBeforeRouteUpdate } from 'vue-router'
import { ApiError } from './api'
import { t } from './i18n'

// ---- Next steps ----------------------------------------------------------------------------

export interface NextStep {
  id: string
  text: string
  link?: string
  // steps the server lists may be dismissed, except "identify"; steps the page derives from
  // the settings go away once they are done
  dismissable: boolean
}

// The words and the page of each step, by id. A step of a page not built has no link.
const stepTable: Record<string, { text: () => string; link?: string }> = {
  tmdb: { text: () => t('Add a TMDB key so that your files get identified'), link: '/admin/settings?tab=services#metadata' },
  identify: { text: () => t('Some files wait for identification'), link: '/admin/identification' },
  'store-full': { text: () => t('A store is almost full: add room or another store'), link: '/admin/settings?tab=storage#stores' },
  bandwidth: { text: () => t('Give the upload bandwidth of your connection'), link: '/admin/settings?tab=encoding#bandwidth' },
  invites: { text: () => t('Invite the people you share your library with') },
  acquisitions: { text: () => t('Acquisitions are off') },
  jellyfin: { text: () => t('Bring the users and viewing history over from Jellyfin'), link: '/admin/import' },
}

export interface StepFacts {
  steps: string[] // the answer of GET /api/admin/next-steps
  tmdbKey?: string // the masked key of GET /api/admin/meta; empty when none is set
  stores?: { free: number; total: number; full?: boolean; enabled?: boolean }[]
  // GET /api/admin/jellyfin: the import offer shows until an import was made or the offer hidden
  jellyfin?: { offer_hidden?: boolean; last?: unknown }
}

// A store counts as almost full below 5 % of its disk free, or when the server says so.
export function storeAlmostFull(s: { free: number; total: number; full?: boolean }): boolean {
  return !!s.full || (s.total > 0 && s.free / s.total < 0.05)
}

// The steps to show, in order: the missing key first (nothing gets identified without it),
// then the server's own, then a store running out of room.
export function nextSteps(f: StepFacts): NextStep[] {
  const ids: string[] = []
  if (f.tmdbKey !== undefined && f.tmdbKey === '') ids.push('tmdb')
  for (const id of f.steps) if (!ids.includes(id)) ids.push(id)
  if ((f.stores ?? []).some((s) => s.enabled !== false && storeAlmostFull(s))) ids.push('store-full')
  if (f.jellyfin && !f.jellyfin.offer_hidden && !f.jellyfin.last) ids.push('jellyfin')
  const derived = new Set(['tmdb', 'store-full', 'jellyfin'])
  return ids.map((id) => {
    const known = stepTable[id]
    return {
      id,
      // read when shown, so that the words follow a change of language
      get text() {
        return known ? known.text() : t('Next step: {id}', { id })
      },
      link: known?.link,
      dismissable: !derived.has(id) && id !== 'identify',
    }
  })
}

// ---- Refusals ------------------------------------------------------------------------------

export interface Refusal {
  field: string // the form field it belongs to; '' for the form as a whole
  text: string // in the interface language
}

// Server sentences by pattern: the field each names and the words shown for it. Members
// the body decoder names ("invalid request: loudness: a whole number expected") give
// their own field.
const refusals: [RegExp, string, (m: RegExpMatchArray) => string][] = [
  [/^invalid loudness/, 'loudness', () => t('The loudness lies between −70 and −5 LUFS.')],
  [/^invalid seek-thumbnail spacing/, 'trickplay', () => t('Seek thumbnails: 0 (none) to 600 seconds apart.')],
  [/^invalid effort/, 'effort', () => t('The effort is 0, 1 or 2.')],
  [/^invalid encoders/, 'mode', () => t('Choose quality or speed.')],
  [/^invalid original setting/, 'keep_original', () => t('Keep the originals: from inboxes, never or always.')],
  [/^a profile without qualities/, 'ladder', () => t('A profile without qualities must keep every original.')],
  [/^pre-encoded: choose|^pre-encoded: H\.264 or HEVC/, 'codecs', () => t('Choose H.264, HEVC or both.')],
  [/^pre-encoded: invalid height (\d+)/, 'ladder', (m) => t('{h} is no height between 144 and 4320.', { h: m[1] })],
  [/^pre-encoded: .*bitrate \((\d+)p\)/, 'ladder', (m) => t('The quality {h}p needs a bitrate.', { h: m[1] })],
  [/^pre-encoded: (\d+)p twice/, 'ladder', (m) => t('The quality {h}p is there twice.', { h: m[1] })],
  [/^on the fly: choose|^on the fly: H\.264 or HEVC/, 'live_codecs', () => t('Choose H.264, HEVC or both.')],
  [/^on the fly: invalid height (\d+)/, 'live', (m) => t('{h} is no height between 144 and 4320.', { h: m[1] })],
  [/^on the fly: .*bitrate \((\d+)p\)/, 'live', (m) => t('The quality {h}p needs a bitrate.', { h: m[1] })],
  [/^on the fly: (\d+)p twice/, 'live', (m) => t('The quality {h}p is there twice.', { h: m[1] })],
  [/^stereo sound/, 'sound', () => t('Stereo sound: 32 to 320 kb/s (low), 64 to 320 kb/s.')],
  [/^multichannel sound/, 'sound', () => t('Multichannel sound: 192 to 640 kb/s.')],
  [/^invalid height for the low sound/, 'sound', () => t('The light sound applies below a height of 144 to 2160.')],
  [/^a profile cannot be named "direct"/, 'name', () => t('A profile cannot be named "direct".')],
  [/^a profile name cannot hold "@"/, 'name', () => t('A profile name cannot hold "@".')],
  [/^the default profile cannot be deleted/, '', () => t('The default profile cannot be deleted.')],
  [/^this profile is in use/, '', () => t('This profile is in use: choose another one where it is used first.')],
  [/^the path must be absolute/, 'path', () => t('Give the whole path of the folder, from "/".')],
  [/^the directory must be an absolute path/, 'dir', () => t('Give the whole path of the folder, from "/".')],
  [/^directory not found/, 'path', () => t('This folder does not exist.')],
  [/^invalid mode/, 'mode', () => t('Choose watch, inbox or direct.')],
  [/^a source cannot be \(or contain\) a store/, 'path', () => t('A source cannot be or hold a store.')],
  [/^a source cannot contain the server data/, 'path', () => t('A source cannot hold the server data.')],
  [/^this source already exists/, 'path', () => t('This folder is a source already.')],
  [/^a store cannot be \(or contain\) a source/, 'path', () => t('A store cannot be or hold a source.')],
  [/^a store cannot contain the server data/, 'path', () => t('A store cannot hold the server data.')],
  [/^this store already exists/, 'path', () => t('This folder is a store already.')],
  [/^directory not writable|^cannot create the directory/, 'path', () => t('Brindel cannot write in this folder.')],
  [/^invalid maximum size/, 'max_size', () => t('The maximum size cannot be negative.')],
  [/^this store holds (\d+) encoded files/, '', (m) => t('This store holds encoded files ({n}): disable it instead.', { n: m[1] })],
  [/^the store is offline/, '', () => t('The store is offline.')],
  [/^the other stores do not have enough free space \((.*) missing\)/, '', (m) =>
    t('The other stores lack the room for its files ({size} missing).', { size: m[1] })],
  [/^between 5 minutes and a week, or 0/, 'minutes', () => t('Between 5 minutes and a week, or 0 (never).')],
  [/^invalid folder name/, 'name', () => t('This name cannot be a folder name.')],
  [/^a folder with this name already exists/, 'name', () => t('A folder of this name exists already.')],
  [/^cannot create the folder here/, 'name', () => t('Brindel cannot create a folder here.')],
  [/^folder not found/, 'path', () => t('This folder does not exist.')],
  [/^between 1 and 16 encodes at once/, 'slots', () => t('Between 1 and 16 encodes at once.')],
  [/^the name cannot be empty/, 'name', () => t('Give a name.')],
  [/^between 1 and 32 conversions at a time/, 'max', () => t('Between 1 and 32 conversions at a time.')],
  [/^days: 0 \(always\) or more/, 'days', () => t('0 (always) or more days.')],
  [/^The name is too long/, 'name', () => t('The name is too long: 40 characters at most.')],
  [/^unknown time zone/, 'zone', () => t('This time zone is unknown.')],
  [/^the journal's size must be/, 'max_mb', () => t('The journal takes 10 to 10000 MB.')],
  [/^between 1 and 16 jobs at a time/, 'concurrency', () => t('Between 1 and 16 jobs at a time.')],
  [/^a limit of tokens is 0/, 'daily', () => t('A limit of tokens is 0 (none) or more.')],
  [/^invalid request: url must be an http or https address/, 'url', () => t('Give an http:// or https:// address.')],
  [/^an indexer's address starts with http/, 'url', () => t('Give an http:// or https:// address.')],
  [/^check_refused:/, 'tmdb_key', () => t('TMDB rejected the key.')],
  [/^check_unreachable:/, 'tmdb_key', () => t('Brindel cannot reach TMDB: try again later.')],
  [/^check_failed:[^:]*:(.*)$/, 'tmdb_key', (m) => t('The check of the key failed: {why}', { why: m[1] })],
  [/^invalid public URL/, 'public_url', () => t('Give the public address in full, such as https://media.example.com.')],
  [/^built-in HTTPS(?: requires|: a domain and acceptance)/, 'domain', () => t('Built-in HTTPS needs a domain and your acceptance of the Let’s Encrypt terms.')],
  [/^Choose the local network only from a device at home/, 'local_only', () => t('Choose the local network only from a device at home: from here, you would lose access.')],
  [/^stop Brindel Connect first/, 'tls', () => t('Stop remote access first.')],
  [/^Brindel Connect is turned on from its own card/, 'tls', () => t('Remote access is turned on from its own card.')],
  [/^invalid TLS mode/, 'tls', () => t('Choose how the server is reached.')],
  [/^this profile is a default one/, '', () => t('This profile is a default one: choose another default first.')],
  [/^the wait between two searches is 1 to 7 days/, 'search_days', () => t('The wait between two searches is 1 to 7 days.')],
  [/^a profile has a name/, 'name', () => t('Give the profile a name.')],
  [/^its least picture size is above its largest/, 'min_res', () => t('The least picture size is above the largest.')],
  [/^no such profile/, '', () => t('This profile does not exist any more.')],
  [/^invalid request: (?:profile: )?([a-z_]+)(?:\.[a-z_]+)*: /, '$1', () => t('This value has the wrong form.')],
]

// The field a refusal belongs to and its words; a sentence not in the table is shown whole
// after words that say it is the server's.
export function refusalOf(err: unknown): Refusal {
  const raw = err instanceof ApiError ? err.raw : String((err as Error)?.message ?? err)
  if (err instanceof ApiError && err.status === 0) return { field: '', text: err.message }
  for (const [re, field, text] of refusals) {
    const m = raw.match(re)
    if (m) return { field: field === '$1' ? m[1] : field, text: text(m) }
  }
  const shown = err instanceof ApiError ? err.message : raw
  return { field: '', text: shown === raw ? t('The server refused: {why}', { why: raw }) : shown }
}

// ---- Drafts and the unsaved-changes guard ----------------------------------------------------

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b)
// A plain copy (also of a reactive proxy, which structuredClone refuses).
const copy = <T>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)))

// A form's values as typed beside the values last saved. A failed save keeps what was typed.
export class Draft<T> {
  saved: T
  value: T
  refusal: Refusal | null = null
  constructor(v: T) {
    this.saved = copy(v)
    this.value = copy(v)
  }
  get dirty(): boolean {
    return !same(this.saved, this.value)
  }
  // What the server answered becomes both the saved and the shown value.
  load(v: T) {
    this.saved = copy(v)
    this.value = copy(v)
    this.refusal = null
  }
  // The server's values arriving after the form was shown: a field already typed in keeps what
  // was typed (the answer is what it is compared with), the others take the answer. A form shown
  // before its values came would otherwise lose the first keys pressed.
  arrive(v: T) {
    if (!this.dirty || v === null || typeof v !== 'object') return this.load(v)
    const typed = this.value as Record<string, unknown>
    const shown = this.saved as Record<string, unknown>
    const next = copy(v) as Record<string, unknown>
    for (const k of Object.keys(typed)) if (!same(typed[k], shown[k])) next[k] = typed[k]
    this.saved = copy(v)
    this.value = next as T
    this.refusal = null
  }
  // Sends the values; the answer (or, when `send` gives nothing, the values sent) is saved.
  // On a refusal the typed values stay and the refusal says where it belongs.
  async save(send: (v: T) => Promise<T | void>): Promise<boolean> {
    this.refusal = null
    const sent = copy(this.value)
    try {
      const answer = await send(sent)
      this.load(answer === undefined ? sent : answer)
      return true
    } catch (e) {
      this.refusal = refusalOf(e)
      return false
    }
  }
  // The refusal's words when it belongs to this field.
  errorOf(field: string): string {
    return this.refusal && this.refusal.field === field ? this.refusal.text : ''
  }
  // A refusal that belongs to no field shown in the form.
  otherError(fields: string[]): string {
    return this.refusal && !fields.includes(this.refusal.field) ? this.refusal.text : ''
  }
}

export const leaveQuestion = () => t('Leave this page? What you changed is not saved.')

// Whether leaving may go on: without unsaved changes at once, else when the user agrees.
export function mayLeave(dirty: boolean, ask: (question: string) => boolean = (q) => window.confirm(q)): boolean {
  return !dirty || ask(leaveQuestion())
}

// Asks before a page with unsaved changes is left: for another page, another settings tab,
// or the browser's own leaving (reload, closing). Call from a component's setup.
export function useLeaveGuard(dirty: () => boolean) {
  onBeforeRouteLeave(() => mayLeave(dirty()))
  onBeforeRouteUpdate((to, from) => (to.query.tab === from.query.tab ? true : mayLeave(dirty())))
  const unload = (e: BeforeUnloadEvent) => {
    if (!dirty()) return
    e.preventDefault()
    e.returnValue = ''
  }
  onMounted(() => window.addEventListener('beforeunload', unload))
  onUnmounted(() => window.removeEventListener('beforeunload', unload))
}

// ---- Navigation ----------------------------------------------------------------------------

export interface NavEntry {
  to: string
  label: string
}

// The groups of the navigation in their order, with the entries whose pages exist: a group
// without entries is left out, and so is "Acquisitions" while acquisitions are off.
const navigation: [string, NavEntry[]][] = [
  ['Status', [{ to: '/admin', label: 'Status' }]],
  ['Library', [
    { to: '/admin/identification', label: 'Identification' },
    { to: '/admin/catalog', label: 'Catalogue' },
    { to: '/admin/collections', label: 'Collections' },
    { to: '/admin/worlds', label: 'Universes' },
    { to: '/admin/maintenance', label: 'Maintenance' },
  ]],
  ['Users', [{ to: '/admin/users', label: 'Users' }]],
  ['Activity', [
    { to: '/admin/encoding', label: 'Encoding queue' },
    { to: '/admin/jobs', label: 'Jobs' },
    { to: '/admin/incidents', label: 'Incidents' },
    { to: '/admin/journal', label: 'Journal' },
    { to: '/admin/profiling', label: 'Profiling' },
  ]],
  ['Acquisitions', [
    { to: '/admin/acquisitions?part=films', label: 'Films' },
    { to: '/admin/acquisitions?part=series', label: 'Series' },
    { to: '/admin/acquisitions?part=watch', label: 'Release watch' },
    { to: '/admin/acquisitions-activity', label: 'Activity' },
    { to: '/admin/downloads', label: 'Torrents' },
    { to: '/admin/indexers', label: 'Indexers' },
    { to: '/admin/settings?tab=general#acquisitions', label: 'Switch and terms' },
    { to: '/admin/download-profiles', label: 'Quality profiles' },
  ]],
  ['Settings', [
    { to: '/admin/settings?tab=general', label: 'General' },
    { to: '/admin/settings?tab=storage', label: 'Disks' },
    { to: '/admin/settings?tab=encoding', label: 'Encoding' },
    { to: '/admin/settings?tab=network', label: 'Network' },
    { to: '/admin/settings?tab=services', label: 'Services' },
  ]],
]

// Entries shown only while a status switch is on; the group "Acquisitions" likewise, while
// acquisitions are on.
const whileProfiling = new Set(['/admin/profiling'])

export function adminNavigation(on: { profiling?: boolean; acquisitions?: boolean } = {}): { group: string; entries: NavEntry[] }[] {
  return navigation
    .filter(([group]) => on.acquisitions || group !== 'Acquisitions')
    .map(([group, entries]) => ({ group, entries: entries.filter((e) => on.profiling || !whileProfiling.has(e.to)) }))
    .filter((g) => g.entries.length > 0)
}

// The one entry of the navigation that is the page shown: same path, each of its query's values
// (a settings address without a tab is the first tab), and its section when it names one; of
// several, the one that names the most (the acquisitions' switch is a section of General).
export function currentEntry(entries: NavEntry[], at: { path: string; query: Record<string, unknown>; hash: string }): string | null {
  const shown = (k: string) => {
    const v = at.query[k]
    if (v !== undefined && v !== null) return String(v)
    return at.path === '/admin/settings' && k === 'tab' ? settingsTabs[0][0] : undefined
  }
  let best: string | null = null
  let bestScore = -1
  for (const e of entries) {
    const u = new URL(e.to, 'http://brindel')
    if (u.pathname.replace(/\/$/, '') !== at.path.replace(/\/$/, '')) continue
    const pairs = [...u.searchParams]
    if (!pairs.every(([k, v]) => shown(k) === v)) continue
    if (u.hash && u.hash !== at.hash) continue
    const score = pairs.length + (u.hash ? 1 : 0)
    if (score > bestScore) {
      best = e.to
      bestScore = score
    }
  }
  return best
}

// The settings tabs and their headings.
export const settingsTabs: [string, string][] = [
  ['general', 'General'],
  ['storage', 'Disks'],
  ['encoding', 'Encoding'],
  ['network', 'Network'],
  ['services', 'Services'],
]

// ---- Quality ladders as typed ----------------------------------------------------------------

export interface Step {
  height: number
  kbps: number
}

// "2160:32000, 1080:8000" — each quality as height and bitrate in kb/s.
export function ladderText(steps: Step[]): string {
  return steps.map((s) => `${s.height}:${s.kbps}`).join(', ')
}

// The steps typed, or null when an entry is not "height:kbps" in whole numbers (the server
// judges the values themselves).
export function parseLadder(text: string): Step[] | null {
  const out: Step[] = []
  for (const entry of text.split(/[,;\n]+/).map((e) => e.trim()).filter(Boolean)) {
    const m = entry.match(/^(\d+)\s*p?\s*[:@ ]\s*(\d+)$/)
    if (!m) return null
    out.push({ height: Number(m[1]), kbps: Number(m[2]) })
  }
  return out
}

// A journal message without the terminal's colour codes and hyperlink markers.
export function plainText(s: string): string {
  return s.replace(/\x1b\]8;;.*?\x1b\\/g, '').replace(/\x1b\[[0-9;]*m/g, '')
}

// The order a list takes when the row `moved` is dropped on the row `onto`: moved takes onto's
// place (onto and the rest shift down); with no onto, or one not in the list, moved goes last;
// dropped on itself, nothing moves.
export function droppedOn(ids: number[], moved: number, onto?: number): number[] {
  if (moved === onto) return [...ids]
  const rest = ids.filter((id) => id !== moved)
  const at = onto === undefined ? -1 : rest.indexOf(onto)
  rest.splice(at < 0 ? rest.length : at, 0, moved)
  return rest
}
