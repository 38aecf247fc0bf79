// Interface languages. Every text is keyed by its English wording; a key may carry a
// context before "|" that is not shown. Counted texts hold plural categories.
import { ref } from 'vue'
import { damagedWords, jobKindWords, jobStateWords, messageWords, reasonWords, stageWords, type Words } from '../lang/words'
import { clockText } from './clock'

export const languages: [string, string][] = [
  ['en', 'English'],
  ['fr', 'Français'],
  ['de', 'Deutsch'],
  ['es', 'Español'],
  ['it', 'Italiano'],
  ['pt', 'Português'],
  ['nl', 'Nederlands'],
  ['ru', 'Русский'],
  ['ja', '日本語'],
  ['ko', '한국어'],
  ['zh', '中文'],
]

type Plural = Partial<Record<Intl.LDMLPluralRule, string>>
export type Table = Record<string, string | Plural>

// English needs no table but for its counted texts.
const tables: Record<string, Table> = {
  en: {
    '{n} files found': { one: '{n} file found', other: '{n} files found' },
    '{n} ready': { one: '{n} ready', other: '{n} ready' },
    '{n} seasons': { one: '{n} season', other: '{n} seasons' },
    '{n} copies': { one: '{n} copy', other: '{n} copies' },
    '{n} files wait for identification': { one: '{n} file waits for identification', other: '{n} files wait for identification' },
    '{n} files made again': { one: '{n} file made again', other: '{n} files made again' },
  },
}
export const lang = ref('en')
// Moves whenever a table arrives, so that shown texts are redrawn.
const revision = ref(0)

// The tables of the other languages, loaded when needed: the viewer's with the page, the
// administration's when the administration is first opened.
const viewerTables = import.meta.glob<{ default: Table }>('../lang/[a-z][a-z].ts')
const adminTables = import.meta.glob<{ default: Table }>('../lang/[a-z][a-z]-admin.ts')
const loaded = new Set<string>()
let adminWanted = false

async function load(path: string, code: string, from: Record<string, () => Promise<{ default: Table }>>) {
  if (loaded.has(path) || !from[path]) return
  loaded.add(path)
  try {
    registerTable(code, (await from[path]()).default)
  } catch {
    loaded.delete(path)
  }
}

export async function loadAdminTexts() {
  adminWanted = true
  if (lang.value !== 'en') await load(`../lang/${lang.value}-admin.ts`, lang.value, adminTables)
}

const decimalComma = new Set(['fr', 'de', 'es', 'it', 'pt', 'nl', 'ru'])

export function registerTable(code: string, table: Table) {
  tables[code] = { ...(tables[code] || {}), ...table }
  revision.value++
}

export function known(code: string): boolean {
  return languages.some(([c]) => c === code)
}

// The stored choice, else the host's, else the browser's, else English.
export function chooseLanguage(): string {
  let stored: string | null = null
  try {
    stored = localStorage.getItem('brindel.lang')
  } catch {}
  if (stored && known(stored)) return stored
  const host = document.documentElement.dataset.lang
  if (host && known(host)) return host
  const nav = (navigator.language || '').split('-')[0].toLowerCase()
  if (known(nav)) return nav
  return 'en'
}

export function setLanguage(code: string, store = false) {
  if (!known(code)) return
  lang.value = code
  document.documentElement.lang = code
  if (code !== 'en') {
    void load(`../lang/${code}.ts`, code, viewerTables)
    if (adminWanted) void load(`../lang/${code}-admin.ts`, code, adminTables)
  }
  if (store) {
    try {
      localStorage.setItem('brindel.lang', code)
    } catch {}
  }
}

// French typography: a no-break space before ; : ! ? » and after «.
export function frenchSpaces(s: string): string {
  return s
    .replace(/ ?([;:!?»])/g, (m, p: string, off: number) => (off === 0 && m === p ? p : '\u00a0' + p))
    .replace(/« ?/g, '«\u00a0')
}

function fill(s: string, args: Record<string, string | number>): string {
  return s.replace(/\{(\w+)\}/g, (m, k: string) => (k in args ? formatValue(args[k]) : m))
}

// A number with a fixed count of decimals in the interface language ("4,3" in German).
export function numberText(v: number, digits = 0): string {
  void revision.value
  const n = Number.isFinite(v) ? v : 0
  try {
    return new Intl.NumberFormat(lang.value, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false }).format(n)
  } catch {
    return n.toFixed(digits)
  }
}

// The language's locale for dates and times.
export function locale(): string {
  void revision.value
  return lang.value
}

export function formatValue(v: string | number): string {
  if (typeof v === 'number' && !Number.isInteger(v) && decimalComma.has(lang.value)) return String(v).replace('.', ',')
  return String(v)
}

export function t(key: string, args: Record<string, string | number> = {}): string {
  void revision.value
  const shown = key.includes('|') ? key.slice(key.indexOf('|') + 1) : key
  const table = tables[lang.value]
  let value: string | Plural | undefined = table ? table[key] : undefined
  let text: string
  if (value === undefined) {
    text = shown
  } else if (typeof value === 'string') {
    text = value
  } else {
    const n = Number(args.n ?? 0)
    const rule = new Intl.PluralRules(lang.value).select(n)
    text = value[rule] ?? value.other ?? shown
  }
  text = fill(text, args)
  return lang.value === 'fr' ? frenchSpaces(text) : text
}

// The English key of a text shown in the current language (usage reports name what the
// user saw independently of the interface language); a text of no table is its own key.
export function englishKey(shown: string): string {
  const table = tables[lang.value]
  if (!table || lang.value === 'en') return shown
  for (const [k, v] of Object.entries(table)) {
    if (typeof v !== 'string') continue
    if (v === shown || (lang.value === 'fr' && frenchSpaces(v) === shown)) return k.includes('|') ? k.slice(k.indexOf('|') + 1) : k
  }
  return shown
}

// Messages from the server: the same keys; coded messages ("code:arg:arg") become sentences.
const coded: Record<string, (args: string[]) => string> = {
  audio_track: (a) => t('The audio track {n} could not be read.', { n: a[0] ?? '' }),
  check_refused: (a) => t('The service refused the check: {why}', { why: a.join(':') }),
  check_unreachable: (a) => t('The service cannot be reached: {why}', { why: a.join(':') }),
  // "check_failed:label:text": the label once, then its failure's text (which may hold colons)
  check_failed: (a) => t('The check failed: {why}', { why: a.length > 1 ? `${a[0]}: ${a.slice(1).join(':')}` : a.join(':') }),
}

// A plain sentence of the words table in the interface language, its arguments filled in.
function wordsOf(w: Words, args: string[]): string {
  void revision.value
  const text = (w as Record<string, string>)[lang.value] ?? w.en
  const filled = text.replace(/\{(\d+)\}/g, (_m, i: string) => args[Number(i)] ?? '')
  return lang.value === 'fr' ? frenchSpaces(filled) : filled
}

// The codes whose one argument is a name (a file's, a path, a title's label), which may hold
// ":" itself: everything after the code's first ":".
const nameCodes = new Set(['grab_archive', 'grab_path', 'grab_failed', 'same_file', 'grab_other'])

// "name:arg:arg" → [name, args]
function splitCode(msg: string): [string, string[]] {
  const i = msg.indexOf(':')
  if (i < 0) return [msg, []]
  const code = msg.slice(0, i)
  return [code, nameCodes.has(code) ? [msg.slice(i + 1)] : msg.slice(i + 1).split(':')]
}
const isCode = (s: string) => /^[a-z][a-z0-9]*(_[a-z0-9]+)*$/.test(s)

// A sentence begins with a capital letter.
export function capitalized(s: string): string {
  return s ? s[0].toUpperCase() + s.slice(1) : s
}

// A code the words table does not know is never shown as it is: its words, capitalised.
function codeAsWords(code: string): string {
  return capitalized(code.replace(/_/g, ' '))
}

// Server sentences with a number or a name in them, matched against the table's patterns.
const messagePatterns = Object.entries(messageWords).map(([key, w]) => {
  const re = new RegExp('^' + key.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/\\\{\d+\\\}/g, '(.+?)') + '$')
  return [re, w] as const
})

function hasText(key: string): boolean {
  return lang.value !== 'en' && !!tables[lang.value] && key in tables[lang.value]
}

export function translateError(msg: string): string {
  const [code, args] = splitCode(msg)
  if (isCode(code)) {
    if (code === 'source_damaged' && args.length >= 2 && args.every((a) => /^\d+$/.test(a)))
      return wordsOf(damagedWords, args.slice(0, 2).map((a) => clockText(Number(a))))
    if (reasonWords[code]) return wordsOf(reasonWords[code], args)
    if (coded[code]) return coded[code](args)
  }
  for (const [re, w] of messagePatterns) {
    const m = re.exec(msg)
    if (m) return wordsOf(w, m.slice(1))
  }
  if (hasText(msg)) return t(msg)
  if (machineCode(msg, code)) return codeAsWords(code)
  // Anything else is shown as sent: a sentence gets its capital, an address stays as it is.
  return /^[a-z][a-z0-9+.-]*:\/\//i.test(msg) ? msg : capitalized(t(msg))
}

// A code of the server ("some_reason", "some_reason:4"), not a sentence or an address that
// happens to hold a colon ("http://host:9/v1/models: Couldn't connect to server").
function machineCode(msg: string, code: string): boolean {
  if (!isCode(code) || /\s/.test(msg) || msg.startsWith(code + '://')) return false
  return code.includes('_') || msg.length > code.length
}

// The reason a file failed, in plain words (identification, encoding, downloads).
export function reasonText(code: string): string {
  return translateError(code)
}

export function jobKindText(kind: string): string {
  const w = jobKindWords[kind]
  return w ? wordsOf(w, []) : codeAsWords(kind)
}

export function jobStateText(state: string): string {
  const w = jobStateWords[state]
  return w ? wordsOf(w, []) : codeAsWords(state)
}

// The stage a running job reports ("video", "checking:40%", "adoption:3/9").
export function stageText(stage: string): string {
  if (!stage) return ''
  const [name, args] = splitCode(stage)
  const w = stageWords[name]
  return w ? wordsOf(w, args.length ? [args.join(':')] : []) : stage
}
