// The Torrents page's data and the words it shows: the listing the server sends, each
// download's phase, progress, speed and time left in words, what its trackers say, and the
// settings form read back into the setting the server stores. Names and tracker messages come
// from outside and are only ever shown as text.
import { t } from './i18n'
import { sizeText } from './status'

export interface TrackerSaid {
  seeders?: number
  leechers?: number
  refused?: string
  unreached?: string
}

export interface TorrentItem {
  id: string
  name: string
  state: string
  phase: string
  error?: string
  size: number
  done: number
  down: number
  up: number
  uploaded: number
  peers: number
  eta: number
  folder: string
  ratio: number
  added_at: number
  done_at: number
  metadata: boolean
  pieces?: number[]
  for?: string
  outcome?: string
  reason?: string
  taste_for?: string
  taste_like?: string
  auto?: boolean
  placed?: string
  title?: string
  detail?: string
  tracker?: TrackerSaid
  queued_at: number
  quiet?: number
  yielded?: number
  waits?: boolean
}

export interface TorrentFolder {
  path: string
  free: number
  total: number
  source: boolean
}

export interface TorrentSettings {
  folders: string[]
  seed: string
  ratio: number
  down_mbps: number
  up_share: number
  max_active: number
  max_seeding: number
  vpn: Record<string, unknown>
}

export interface TorrentTotals {
  downloaded: number
  uploaded: number
  down_secs: number
  up_secs: number
  down?: number
  up?: number
  peers?: number
  active?: number
  since?: number
}

export interface TorrentRouter {
  state: string
  error?: string
  port: number
}

export interface TorrentListing {
  settings: TorrentSettings
  folders: TorrentFolder[]
  items: TorrentItem[]
  totals: TorrentTotals
  vpn: unknown
  router?: TorrentRouter
}

// The phase in words; a phase not known here is shown as it is.
export function phaseText(phase: string): string {
  switch (phase) {
    case 'vpn': return t('waiting for the VPN')
    case 'metadata': return t('fetching its description')
    case 'waiting': return t('waiting for room')
    case 'queued': return t('queued')
    case 'downloading': return t('downloading')
    case 'moving': return t('moving into place')
    case 'failed': return t('failed')
    case 'review': return t('to review')
    case 'kept': return t('kept')
    case 'not_kept': return t('not kept')
    case 'spare': return t('spare copy')
    case 'identifying': return t('being identified')
    case 'unidentified': return t('not identified')
    default: return phase
  }
}

// The share done, 0 to 100 (whole), 0 while the size is unknown.
export function percentDone(it: Pick<TorrentItem, 'size' | 'done'>): number {
  if (it.size <= 0) return 0
  return Math.min(100, Math.floor((it.done * 100) / it.size))
}

// Bytes per second as "1.5 MB/s"; nothing at 0.
export function speedText(bytesPerSecond: number): string {
  return bytesPerSecond > 0 ? `${sizeText(bytesPerSecond)}/s` : ''
}

// Seconds left as "2 h 05 min", "12 min" or "40 s"; nothing when unknown.
export function etaText(seconds: number): string {
  if (!(seconds > 0)) return ''
  const h = Math.floor(seconds / 3600)
  const m = Math.floor((seconds % 3600) / 60)
  if (h > 0) return `${h} h ${String(m).padStart(2, '0')} min`
  if (m > 0) return `${m} min`
  return `${Math.floor(seconds)} s`
}

// What the trackers say, in words.
export function trackerText(s: TrackerSaid | undefined): string {
  if (!s) return ''
  if (s.refused) return t('the tracker refused: {why}', { why: s.refused })
  if (s.unreached) return t('no tracker answered: {why}', { why: s.unreached })
  return t('{seeders} sharing, {leechers} fetching', { seeders: s.seeders ?? 0, leechers: s.leechers ?? 0 })
}

// What a download was taken for, and by whose taste.
export function forText(it: TorrentItem): string {
  const parts: string[] = []
  if (it.for) parts.push(it.for)
  if (it.taste_for) parts.push(t('for {user}, like {title}', { user: it.taste_for, title: it.taste_like ?? '' }))
  return parts.join(' · ')
}

// The torrent port on the router, in words.
export function routerText(r: TorrentRouter | undefined): string {
  if (!r) return t('The downloads are not running.')
  switch (r.state) {
    case 'opened': return t('Port {port} is open on the router.', { port: r.port })
    case 'taken': return t('Every port asked was taken on the router.')
    case 'none': return t('No router answered: sharing works less well.')
    case 'vpn': return r.port ? t('Through the VPN, port {port}.', { port: r.port }) : t('Through the VPN, no port forwarded.')
    default: return t('The router refused the port: {why}', { why: r.error ?? r.state })
  }
}

// The actions that apply to a download, in the order of the page's buttons.
export function actionsFor(it: TorrentItem): string[] {
  const out: string[] = []
  if (it.state === 'failed') out.push('retry')
  if (it.state === 'seeding') out.push('stop_sharing')
  out.push('remove', 'delete')
  return out
}

// The settings form's folder text (one folder per line) read back as a list.
export function foldersOf(text: string): string[] {
  return text.split('\n').map((l) => l.trim()).filter(Boolean)
}
