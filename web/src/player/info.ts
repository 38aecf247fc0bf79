// The play answer of GET /api/play/{id} and /api/play/file/{id}, as the player reads it.
export interface AudioTrack {
  stem_id: number
  lang: string
  name: string
  channels: number
  codec: string
  track: number
  default?: boolean
  label?: string
  commentary?: boolean
  format?: string
}

export interface SubTrack {
  stem_id: number
  kind: 'vtt' | 'ass' | 'img' | string
  lang: string
  name: string
  label?: string
  forced?: boolean
  sdh?: boolean
  url: string
  hls?: number
  default?: boolean
  vtt_of?: number
}

export interface RungInfo {
  id: number
  width: number
  height: number
  codec: string
  dynamic: string
  kbps: number
  live?: boolean
  source?: boolean
}

export interface SoundLevel {
  group: string
  name: string
  track: number
  lufs?: number
}

export interface Chapter {
  start: number
  end: number
  title?: string
  image?: number
}

// What plays after this: the next episode (its label), or another part of the same slot.
export interface NextUp {
  slot: number
  label?: string
  still?: number
  part?: number
}

export interface PlayInfo {
  token: string
  master: string
  media_id: number
  work_id?: number
  title?: string
  sub?: string
  duration: number
  slot?: number
  start?: number
  end?: number
  offset?: number
  position?: number
  audio: AudioTrack[]
  subs: SubTrack[]
  chapters: Chapter[]
  chapter_names?: Record<string, string[]>
  trick?: { meta: unknown; url: string }
  next?: NextUp
  prev?: NextUp
  part?: number
  parts?: number
  rungs: RungInfo[]
  sounds: SoundLevel[]
  target: number
  loudness?: Record<string, number>
  local?: boolean
  net?: string
  profiling?: boolean
}

const knownCodecs = new Set(['H.264', 'HEVC', 'AV1'])

// What in an answer makes it unplayable here, or "" when it can be played: no ladder, or a
// rung of a kind this player does not know.
export function answerFault(info: PlayInfo): string {
  if (!info || typeof info.master !== 'string' || !info.master || typeof info.token !== 'string') return 'no master playlist in the play answer'
  if (!Array.isArray(info.rungs) || info.rungs.length === 0) return 'empty ladder in the play answer'
  for (const r of info.rungs) {
    if (!knownCodecs.has(r.codec) || !(r.height > 0) || !(r.width > 0)) return `unknown rung ${r.id} (${r.codec} ${r.width}x${r.height})`
  }
  return ''
}

// Where in the file playback starts: the part's start plus the position asked within the
// episode beyond the part's own offset.
export function startInFile(info: PlayInfo): number {
  const pos = Number(info.position) || 0
  const from = Number(info.start) || 0
  const offset = Number(info.offset) || 0
  return Math.max(0, from + Math.max(0, pos - offset))
}

// The loudness of an audio track of the answer: its sound level, else the source track's.
export function trackLoudness(info: PlayInfo, a: AudioTrack): number {
  const s = (info.sounds ?? []).find((x) => x.name === a.name && x.track === a.track) ?? (info.sounds ?? []).find((x) => x.track === a.track)
  if (s?.lufs) return s.lufs
  return Number(info.loudness?.[String(a.track)]) || 0
}
