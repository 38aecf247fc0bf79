// The acquisition lists as the Films and Series pages show them: the rows the server sends,
// the tabs with the count each shows, and the states of grabs and episodes in words.
import { ref } from 'vue'
import { locale, t } from './i18n'

// The lists' counts as last read (GET /api/admin/tracking/counts), for the tabs and the
// navigation's badges.
export const trackingCounts = ref<Record<string, number>>({})

export interface FilmRow {
  id: number // the work id; in the collections tab the TMDB id
  tmdb_id?: number
  title: string
  year?: number
  poster?: number
  locked?: boolean
  profile?: number
  grab?: string
  last_search?: number
  next_search?: number
  collection?: string
  wanted?: boolean
  found?: number
  fits?: number
}

export interface SeriesRow {
  id: number
  title: string
  year?: number
  poster?: number
  followed: boolean
  ended?: boolean
  locked?: boolean
  profile?: number
  aired: number
  have: number
  count: number
  next?: string
  grabs?: number
  found?: number
  fits?: number
}

export interface SeriesEp {
  season: number
  episode: number
  part: number
  pos: number
  title: string
  air_date?: string
  state: string // "have", "missing", "upcoming" or "ignored"
  grab?: string
  progress?: number
}

// The tabs of each page with the key of the count they show ('' for none).
export const filmTabs: [string, () => string, string][] = [
  ['wanted', () => t('Wanted'), 'films:wanted'],
  ['collections', () => t('Missing from collections'), ''],
]
export const seriesTabs: [string, () => string, string][] = [
  ['all', () => t('All series'), 'series:all'],
  ['missing', () => t('Missing episodes'), 'series:missing'],
  ['followed', () => t('Followed'), 'series:followed'],
  ['wanted', () => t('Nothing yet'), 'series:wanted'],
  ['ended', () => t('Ended'), 'series:ended'],
]

// How a grab stands, in words; a state not known here is shown as it is.
export function grabWord(state: string): string {
  switch (state) {
    case 'downloading': return t('Downloading')
    case 'checking': return t('Checking the download')
    case 'review': return t('Download to review')
    case 'done': return t('In the library')
    case 'rejected': return t('Download refused')
    case 'failed': return t('Download failed')
    default: return state
  }
}

// How an episode stands, in words.
export function episodeWord(state: string): string {
  switch (state) {
    case 'have': return t('In the library')
    case 'missing': return t('Missing')
    case 'upcoming': return t('Not aired yet')
    case 'ignored': return t('Set aside')
    default: return state
  }
}

// A Unix time as the pages show it, '' for none.
export function whenText(at?: number): string {
  return at ? new Date(at * 1000).toLocaleString(locale()) : ''
}

// The episodes grouped by their part (a season, or a searched layout's part), in order.
export function episodeGroups(eps: SeriesEp[]): [number, SeriesEp[]][] {
  const out: [number, SeriesEp[]][] = []
  for (const e of eps) {
    const last = out[out.length - 1]
    if (last && last[0] === e.part) last[1].push(e)
    else out.push([e.part, [e]])
  }
  return out
}

// The pairs a batch action names for the episodes chosen: a whole season as (season, 0) when
// every episode of it is chosen, else each episode by itself.
export function chosenPairs(eps: SeriesEp[], chosen: Set<string>): [number, number][] {
  const out: [number, number][] = []
  const seasons = new Map<number, SeriesEp[]>()
  for (const e of eps) seasons.set(e.season, [...(seasons.get(e.season) ?? []), e])
  for (const [season, list] of seasons) {
    const picked = list.filter((e) => chosen.has(`${e.season}x${e.episode}`))
    if (!picked.length) continue
    if (picked.length === list.length) out.push([season, 0])
    else for (const e of picked) out.push([e.season, e.episode])
  }
  return out
}
