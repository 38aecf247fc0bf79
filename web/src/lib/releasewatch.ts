// The Release watch page's records and the small rules it draws by: the watch rules as the
// server lists them, a rule as the editor holds it, and the matches.
import { locale, t } from './i18n'

export interface Person {
  id: number
  name: string
  profile_path?: string
  known_for_department?: string
}

export interface WatchRule {
  id: number
  name: string
  kind: string
  taste: string
  profiles: number[]
  genres: number[]
  people: { id: number; name: string }[]
  min_rating: number
  min_votes: number
  year_from: number
  year_to: number
  langs: string[]
  mode: string
  cap: number
  enabled: boolean
  counts?: Record<string, number>
  used?: number
  until?: number
}

export interface WatchMatch {
  rule: number
  rule_name: string
  kind: string
  tmdb_id: number
  title: string
  year?: number
  poster?: string
  rating?: number
  votes?: number
  state: string
  via: string
  release?: string
  at: number
  work_id?: number
  for?: string
  like?: string
}

export const matchStates = ['proposed', 'waiting', 'wanted', 'ignored'] as const

// The original languages offered, as TMDB's two-letter codes.
export const langCodes = ['en', 'fr', 'de', 'es', 'it', 'pt', 'nl', 'sv', 'da', 'no', 'fi', 'pl', 'ru', 'tr', 'ja', 'ko', 'zh', 'cn', 'hi', 'ar']

// A new rule as the editor starts it.
export function blankRule(): WatchRule {
  return {
    id: 0, name: '', kind: 'movie', taste: '', profiles: [], genres: [], people: [], min_rating: 0, min_votes: 0,
    year_from: 0, year_to: 0, langs: [], mode: 'propose', cap: 5, enabled: true,
  }
}

// The rule's body as the server reads it (the list's own members left out).
export function ruleBody(r: WatchRule): Omit<WatchRule, 'id' | 'counts' | 'used' | 'until'> {
  const { id: _id, counts: _c, used: _u, until: _t, ...body } = r
  return { ...body, profiles: body.taste === 'profiles' ? body.profiles : [] }
}

export function stateText(state: string): string {
  switch (state) {
    case 'proposed': return t('Proposed')
    case 'waiting': return t('Waiting for votes')
    case 'wanted': return t('Wanted')
    case 'ignored': return t('Ignored')
  }
  return state
}

export function kindText(kind: string): string {
  switch (kind) {
    case 'movie': return t('Films')
    case 'series': return t('Series')
    case 'both': return t('Films and series')
  }
  return kind
}

// What an automatic rule's cap has in use, and when one more film fits.
export function capText(r: WatchRule): string {
  if (r.mode !== 'auto') return ''
  const used = t('Cap: {used} of {cap}', { used: r.used ?? 0, cap: r.cap })
  if (!r.until) return used
  return used + ' · ' + t('one more from {when}', { when: new Date(r.until * 1000).toLocaleDateString(locale()) })
}

// Where a match came from: its release, the profile and the title it is alike to, or the past.
export function matchOrigin(m: WatchMatch): string {
  if (m.via === 'feed' && m.release) return m.release
  if (m.via === 'taste') {
    if (m.for && m.like) return t('For {profile}, alike to {title}', { profile: m.for, title: m.like })
    if (m.for) return t('For {profile}', { profile: m.for })
    return t('By taste')
  }
  if (m.via === 'past') return t('Found in the past')
  return ''
}
