// What the "Who is watching?" page works with: the server's state of an account's entries,
// the screen-time rule as the editor shows it, the photo's square crop and the code's shape.

import { t } from './i18n'

export interface ScreenTimeRule {
  days: (number | null)[] // seven entries, Monday first; null: no limit that day
  tz?: string
  finish?: boolean
}

export interface ScreenDay {
  limit: number
  used: number
  left: number
  extra: number
  day: string
}

export interface ProfileEntry {
  id: number
  name: string
  color: string
  has_pin: boolean
  self?: boolean
  photo?: string
  age_allowed?: number
  kids?: boolean
  screen_time?: ScreenTimeRule
  screen_day?: ScreenDay
  tz_seen?: string
}

export interface ProfilesState {
  profiles: ProfileEntry[]
  max: number
  locked: boolean
  can_add: boolean
  age_most: number
  created?: number
}

// What makes a title visible to a Kids profile (shown where one is made and on its empty home).
export const kidsRule = () =>
  t('A Kids profile sees only the titles meant for children or for everyone. A title whose audience is not set counts as one for adults.')

export const profileColors = ['#e50914', '#2f80ed', '#27ae60', '#f2994a', '#9b51e0', '#eb5757', '#56ccf2', '#f2c94c']

// The ages a profile may be limited to: below the account's own (age_most, -1 for none).
export const profileAges = [0, 7, 10, 12, 13, 16]
export function agesOffered(ageMost: number): number[] {
  return profileAges.filter((a) => a === 0 || ageMost < 0 || a < ageMost)
}

export const validCode = (s: string) => /^[0-9]{4}$/.test(s)

export function initialOf(name: string): string {
  const first = [...name.trim()][0]
  return first ? first.toLocaleUpperCase() : '?'
}

export function photoURL(e: ProfileEntry): string {
  return e.photo ? `/api/profiles/${e.id}/photo?v=${encodeURIComponent(e.photo)}` : ''
}

// A limit on at least one day.
export function limited(rule?: ScreenTimeRule | null): boolean {
  return !!rule && rule.days.some((d) => d !== null && d !== undefined)
}

// The editor's fields of a rule: minutes per weekday as text ("" no limit), the zone
// (offered from the zone the profile's player reported when none is set) and finishing.
export interface RuleFields {
  days: string[]
  tz: string
  finish: boolean
}
export function ruleFields(rule: ScreenTimeRule | undefined, tzSeen = ''): RuleFields {
  const days = Array.from({ length: 7 }, (_, i) => {
    const d = rule?.days?.[i]
    return d === null || d === undefined ? '' : String(d)
  })
  return { days, tz: rule?.tz || tzSeen, finish: rule?.finish ?? true }
}
// The rule of the fields, or the text of what is wrong with them; seven nulls remove a limit.
export function ruleOf(f: RuleFields): ScreenTimeRule | string {
  const days: (number | null)[] = []
  for (const d of f.days) {
    const s = d.trim()
    if (s === '') {
      days.push(null)
      continue
    }
    if (!/^[0-9]+$/.test(s) || Number(s) > 1440) return "a day's limit is between 0 and 24 hours"
    days.push(Number(s))
  }
  const rule: ScreenTimeRule = { days }
  if (days.some((d) => d !== null)) {
    if (f.tz.trim()) rule.tz = f.tz.trim()
    rule.finish = f.finish
  }
  return rule
}

// The square cut from the middle of a picture of w × h.
export function squareCrop(w: number, h: number): { sx: number; sy: number; side: number } {
  const side = Math.min(w, h)
  return { sx: Math.floor((w - side) / 2), sy: Math.floor((h - side) / 2), side }
}

export const photoSide = 512
export const photoQuality = 0.9

// The picture cut to its middle square, scaled to 512 × 512 and encoded as JPEG at 0.9, as the
// server keeps it.
export async function squarePhoto(file: Blob): Promise<Blob> {
  const bitmap = await createImageBitmap(file)
  const { sx, sy, side } = squareCrop(bitmap.width, bitmap.height)
  const canvas = document.createElement('canvas')
  canvas.width = photoSide
  canvas.height = photoSide
  const g = canvas.getContext('2d')
  if (!g) throw new Error('no canvas')
  g.drawImage(bitmap, sx, sy, side, side, 0, 0, photoSide, photoSide)
  bitmap.close?.()
  return await new Promise<Blob>((resolve, reject) =>
    canvas.toBlob((b) => (b ? resolve(b) : reject(new Error('no picture'))), 'image/jpeg', photoQuality),
  )
}

// Minutes and seconds as the chooser shows what is left of a day ("1:05" for 65 minutes).
export function minutesLeft(seconds: number): string {
  const m = Math.max(0, Math.floor(seconds / 60))
  return `${Math.floor(m / 60)}:${String(m % 60).padStart(2, '0')}`
}
