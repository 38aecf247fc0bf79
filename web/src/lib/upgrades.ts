// The films worth upgrading as the Maintenance page shows them: what a copy lacks against its
// quality profile, and the copy itself, in words.
import { t } from './i18n'
import { sizeText } from './status'

export interface UpgradeCopy {
  height: number
  width: number
  hdr: number
  codec: string
  source?: string
  group?: string
  name?: string
}
export interface UpgradeRelease {
  id: number
  title: string
  indexer: string
  size: number
  seeders: number
  best?: boolean
}
export interface UpgradeRow {
  id: number
  title: string
  year?: number
  poster?: number
  media: number
  copy: UpgradeCopy
  size: number
  lacks: string[]
  search?: string
  error?: string
  searched?: number
  grab?: string
  releases: UpgradeRelease[]
}

// The sources as releases name them.
const sourceNames: Record<string, string> = {
  remux: 'Remux', bluray: 'Blu-ray', webdl: 'WEB-DL', webrip: 'WEBRip', hdtv: 'HDTV', dvd: 'DVD',
  screener: 'Screener', telecine: 'Telecine', telesync: 'Telesync', cam: 'Cam',
}
const hdrNames = ['SDR', 'HLG', 'HDR10', 'HDR10+', 'Dolby Vision']

// One code of what a copy lacks ("res:2160", "hdr", "source:bluray", "langs:all"), in words; a
// code not known here is shown as it is.
export function lackText(code: string): string {
  const [kind, arg = ''] = code.split(/:(.*)/s)
  switch (kind) {
    case 'res': return t('below {res}p', { res: arg })
    case 'hdr': return t('not HDR')
    case 'source': return t('below {source}', { source: sourceNames[arg] ?? arg })
    case 'langs': return t('lacks a language')
    default: return code
  }
}

// The copy: its picture size, dynamic range, codec and source, and its file's size.
export function copyText(c: UpgradeCopy, size: number): string {
  const parts = [c.height > 0 ? `${c.height}p` : '', c.hdr > 0 ? (hdrNames[c.hdr] ?? '') : '', c.codec,
    c.source ? (sourceNames[c.source] ?? c.source) : '', size > 0 ? sizeText(size) : '']
  return parts.filter((p) => p).join(' · ')
}

// How the film's latest search and grab stand, in words ('' for neither).
export function upgradeState(r: UpgradeRow): string {
  const out: string[] = []
  if (r.search === 'queued') {
    out.push(t('Search queued'))
    if (r.error) out.push(t('The last attempt failed: {error}', { error: r.error }))
  }
  else if (r.search === 'running') out.push(t('Searching the indexers'))
  else if (r.search === 'failed') out.push(r.error ? t('The search failed: {error}', { error: r.error }) : t('The search failed'))
  if (r.grab === 'downloading') out.push(t('Downloading'))
  else if (r.grab === 'checking') out.push(t('Checking the download'))
  else if (r.grab === 'review') out.push(t('Download to review'))
  return out.join(' · ')
}
