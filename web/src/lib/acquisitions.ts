// The acquisitions journal as the Activity page draws it: one line per entry, made from the
// entry's own data by its kind, so that it reads well once its title, rule or indexer is gone.
// Every text here is shown as text (never as markup): release names and indexer errors come
// from outside.
import { reasonText, t } from './i18n'

export interface AcqEntry {
  id: number
  at: number
  kind: string
  auto: boolean
  work_id?: number
  name?: string
  data: Record<string, unknown>
}

export interface AcqPage {
  entries: AcqEntry[]
  more: boolean
}

// The page's filters: the groups of kinds and who did it.
export const acqGroups: [string, () => string][] = [
  ['', () => t('Everything')],
  ['titles', () => t('Titles')],
  ['watch', () => t('Release watch')],
  ['searches', () => t('Searches')],
  ['downloads', () => t('Downloads')],
]
export const acqBy: [string, () => string][] = [
  ['', () => t('Anyone')],
  ['admin', () => t('An administrator')],
  ['auto', () => t('Brindel itself')],
]

const text = (v: unknown): string => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '')
const count = (v: unknown): number => (typeof v === 'number' ? v : 0)

// How a match or a grab stands, in words; a word not known here is shown as it is.
function stateWord(s: string): string {
  switch (s) {
    case 'proposed': return t('proposed')
    case 'waiting': return t('waiting for votes')
    case 'wanted': return t('wanted')
    case 'review': return t('to review')
    case 'done': return t('done')
    case 'rejected': return t('rejected')
    case 'failed': return t('failed')
    default: return s
  }
}

// The title an entry names: its data's label (the title as it was), with the season and
// episode code; the title's label now when the data holds none.
function titleOf(e: AcqEntry): string {
  const title = text(e.data.title) || e.name || ''
  const se = text(e.data.se)
  return se ? `${title} ${se}` : title
}

// The entry's line.
export function acqLine(e: AcqEntry): string {
  const d = e.data
  const title = titleOf(e)
  const rule = text(d.rule)
  switch (e.kind) {
    case 'wanted':
      if (!rule) return t('{title} wanted', { title })
      if (text(d.seed)) return t('{title} wanted through the rule {rule}, alike to {seed} for {profile}', { title, rule, seed: text(d.seed), profile: text(d.profile) })
      return t('{title} wanted through the rule {rule}', { title, rule })
    case 'unwanted': return t('{title} no longer wanted', { title })
    case 'found': return t('The rule {rule} found {title}: {state}', { rule, title, state: stateWord(text(d.state)) })
    case 'past': return t('The rule {rule} looked over the past and found {n}', { rule, n: count(d.found) })
    case 'ignored': return t('{title} set aside from the rule {rule}', { title, rule })
    case 'proposed': return t('{title} proposed again by the rule {rule}', { title, rule })
    case 'search': {
      let line = t('Search for {title}: {results} releases, {fits} fitting', { title, results: count(d.results), fits: count(d.fits) })
      if (count(d.unsure)) line += ', ' + t('{n} unsure', { n: count(d.unsure) })
      if (text(d.taken)) line += ' · ' + t('taken: {release}', { release: text(d.taken) })
      return line
    }
    case 'indexer':
      if (text(d.error)) return t('{indexer} stopped answering: {error}', { indexer: text(d.indexer), error: text(d.error) })
      return t('{indexer} answers again', { indexer: text(d.indexer) })
    case 'grab': return t('Taken for {title}: {release}', { title, release: text(d.release) })
    case 'grab_end': {
      const line = t('Download of {release} for {title}: {state}', { release: text(d.release), title, state: stateWord(text(d.state)) })
      return text(d.detail) ? `${line} (${reasonText(text(d.detail))})` : line
    }
    case 'torrent': return t('Torrent added: {name}', { name: text(d.name) })
    default: return title || e.kind
  }
}

// Whether the entry tells of something that went wrong: an indexer that stopped answering, a
// download that did not end done.
export function acqWarns(e: AcqEntry): boolean {
  if (e.kind === 'indexer') return !!text(e.data.error)
  if (e.kind === 'grab_end') return text(e.data.state) !== 'done'
  return false
}

// The errors of a search, one "endpoint: error" each.
export function acqErrors(e: AcqEntry): string[] {
  const errors = e.data.errors
  if (e.kind !== 'search' || !errors || typeof errors !== 'object') return []
  return Object.entries(errors as Record<string, unknown>).map(([k, v]) => `${k}: ${text(v)}`)
}

// Who did it: the administrator named in the data, else nothing (an entry of the server's own).
export function acqWho(e: AcqEntry): string {
  const by = text(e.data.by)
  return by ? t('by {name}', { name: by }) : ''
}

// The episodes a typed search may take, as typed ("S01E03, S02" or "s1e3 s2"): [season,
// episode] pairs, episode 0 for a whole season; what is not such a code is left out.
export function episodePairs(text: string): [number, number][] {
  const out: [number, number][] = []
  for (const word of text.split(/[\s,;]+/)) {
    const m = /^s(\d{1,3})(?:e(\d{1,4}))?$/i.exec(word)
    if (m) out.push([Number(m[1]), m[2] ? Number(m[2]) : 0])
  }
  return out
}

// The texts of a typed search, one per line, trimmed; blank lines left out.
export function searchLines(text: string): string[] {
  return text.split('\n').map((l) => l.trim()).filter((l) => l)
}

// A refusal in words; a code without words of its own reads as its code.
export function refusalWords(code: string, arg: string): string {
  switch (code) {
    case 'dead': return t('No one shares it')
    case 'episode': return t('Another episode')
    case 'season': return t('Another season')
    case 'not_pack': return t('Not a whole season')
    case 'bad': return t('A sample, trailer or workprint')
    case 'language': return t('Lacks the language {arg}', { arg })
    case 'res_low': return t('Picture too small ({arg}p)', { arg })
    case 'res_high': return t('Picture too large ({arg}p)', { arg })
    case 'res_unknown': return t('Picture size unknown')
    case 'source': return t('Source not allowed')
    case 'size': return t('Size out of bounds')
    case 'group': return t('Group not allowed')
    case 'codec': return t('Codec not allowed')
    case 'hdr': return t('Dynamic range not allowed')
    case 'sound': return t('Sound not allowed')
    case 'word': return t('Holds a refused word')
    case 'title': return t('Another title')
    case 'sdr': return t('Dynamic range not allowed')
  }
  return code.replace(/_/g, ' ') + (arg ? ` (${arg})` : '')
}
