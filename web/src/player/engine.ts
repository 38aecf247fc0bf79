// Playback through the HLS library (media-source playback): a buffer goal of 40 s on the
// local network and 300 s elsewhere, 30 s kept behind, the first quality chosen by the
// library, the start position, HDR renditions preferred when the display shows HDR, quality
// capped to the player's size, then the client's own quality chooser fed by every video
// fragment's speed. Fragment and playlist failures are retried while enough is buffered;
// otherwise they end the playback. This module (and the library with it) is loaded only when a
// title is played.
import Hls, { type ErrorData, type Fragment } from 'hls.js'
import { QualityChooser, type Drive } from './chooser'
import type { PlayInfo } from './info'
import { errorCode, type TraceWriter } from './trace'

export interface EngineOptions {
  start: number
  drive: Drive
  startBps: number
  hdr: boolean
  trace: () => TraceWriter | null
  failed: (detail: string) => void
  levelShown?: (height: number) => void
  bufferFull?: () => void
}

export interface Engine {
  kind: 'hls.js' | 'native'
  setAudio(stem: number): void
  setDrive(d: Drive): void
  shownHeight(): number
  bandwidth(): number
  levelCount(): number
  // Plays the rung of this id from the next fragment on; 0 gives the choice back to the chooser.
  setRung(id: number): void
  destroy(): void
}

// Seconds buffered ahead of the position in a time-range list.
export function aheadOf(ranges: TimeRanges | undefined, t: number): number {
  if (!ranges) return 0
  for (let i = 0; i < ranges.length; i++) if (ranges.start(i) <= t + 0.25 && t < ranges.end(i)) return ranges.end(i) - t
  return 0
}

export const retryWhileAhead = 5 // s buffered that let a failed load be tried again
export const maxRetries = 6

const choosers = new WeakMap<object, { chooser: QualityChooser; decided: number }>()

// The library's ABR controller with its decision replaced by the client's chooser once a
// video fragment has been measured; the library's own emergency switch down still wins.
function chooserAbr() {
  const Base = Hls.DefaultConfig.abrController
  return class extends Base {
    get nextAutoLevel(): number {
      const self = this
      const c = choosers.get(self.hls)
      if (!c || c.decided < 0) return super.nextAutoLevel
      const hls = self.hls as Hls
      let level = Math.min(Math.max(c.decided, hls.minAutoLevel), hls.maxAutoLevel)
      const forced = self.forcedAutoLevel
      if (typeof forced === 'number' && forced >= 0) level = Math.min(level, forced)
      return level
    }
    set nextAutoLevel(v: number) {
      super.nextAutoLevel = v
    }
  }
}

export function startHls(video: HTMLVideoElement, info: PlayInfo, o: EngineOptions): Engine {
  const goal = info.local ? 40 : 300
  const maxBufferSize = (info.local ? 120 : 200) * 1000 * 1000
  const hls = new Hls({
    maxBufferLength: goal,
    maxMaxBufferLength: goal,
    maxBufferSize,
    backBufferLength: 30,
    startLevel: -1,
    startPosition: o.start,
    capLevelToPlayerSize: true,
    videoPreference: o.hdr ? { preferHDR: true } : undefined,
    abrEwmaDefaultEstimate: o.startBps > 0 ? o.startBps : 1_000_000,
    abrController: chooserAbr(),
    enableWebVTT: false,
    enableIMSC1: false,
    enableCEA708Captions: false,
  })
  const chooser = new QualityChooser([], o.drive, o.startBps)
  const entry = { chooser, decided: -1 }
  choosers.set(hls, entry)
  let retries = 0
  let failed = false
  let audioStem = 0
  const ahead = () => aheadOf(video.buffered, video.currentTime)
  const tenths = (s: number) => s * 10
  const fail = (detail: string) => {
    if (failed) return
    failed = true
    o.failed(detail)
  }

  hls.on(Hls.Events.MANIFEST_PARSED, (_e, d) => {
    chooser.rungs = d.levels.map((l) => ({ height: l.height, bitrate: l.bitrate }))
    if (!d.levels.length) fail('no video rendition in the master playlist')
    const t = o.trace()
    if (t) {
      d.levels.forEach((l, i) => {
        const rung = info.rungs.find((r) => l.url.some((u) => u.includes(`/v/${r.id}.m3u8`)))
        t.add('L', i, l.height, Number(l.attrs.BANDWIDTH) / 1000, (l.averageBitrate || l.bitrate) / 1000, rung?.live ? 1 : 0)
      })
      hls.audioTracks.forEach((a, i) => t.add('A', i, Number(a.attrs['X-BRINDEL-BITRATE'] ?? 0) / 1000, Number(a.channels ?? 2)))
    }
    if (audioStem) setAudio(audioStem)
  })
  hls.on(Hls.Events.FRAG_LOADING, (_e, d) => {
    const f = d.frag as Fragment
    o.trace()?.add('R', f.type === 'audio' ? 1 : 0, f.level, Number(f.sn) || 0, f.start * 1000)
  })
  hls.on(Hls.Events.FRAG_LOADED, (_e, d) => {
    const f = d.frag as Fragment
    const st = f.stats
    const ms = st.loading.end - st.loading.start
    const video_ = f.type === 'main'
    if (video_) {
      chooser.sample(st.loaded, ms)
      entry.decided = chooser.choose(ahead(), 0)
    }
    retries = 0
    const rung = info.rungs[f.level]
    o.trace()?.add('F', video_ ? 0 : 1, f.level, Number(f.sn) || 0, f.start * 1000, f.duration * 1000, st.loaded,
      st.loading.first - st.loading.start, ms, (video_ ? 1 : 0) | (rung?.live ? 2 : 0), tenths(ahead()), tenths(ahead()), 0, 0)
  })
  hls.on(Hls.Events.LEVEL_SWITCHING, (_e, d) => o.trace()?.add('Q', d.level, 0))
  hls.on(Hls.Events.LEVEL_SWITCHED, (_e, d) => {
    o.trace()?.add('Q', d.level, 1)
    o.levelShown?.(hls.levels[d.level]?.height ?? 0)
  })
  hls.on(Hls.Events.ERROR, (_e, d: ErrorData) => {
    const http = d.response?.code ?? 0
    const track = d.frag?.type === 'audio' ? 1 : 0
    o.trace()?.add('E', errorCode(d.details), d.fatal ? 1 : 0, track, d.frag?.level ?? d.level ?? 0, http)
    if (d.details === Hls.ErrorDetails.BUFFER_FULL_ERROR) {
      o.trace()?.add('M', track, maxBufferSize / 1000)
      o.bufferFull?.()
    }
    if (!d.fatal) return
    if (d.type === Hls.ErrorTypes.NETWORK_ERROR && ahead() >= retryWhileAhead && retries < maxRetries) {
      retries++
      setTimeout(() => !failed && hls.startLoad(video.currentTime), 1000 * retries)
      return
    }
    if (d.type === Hls.ErrorTypes.MEDIA_ERROR && retries < 1) {
      retries++
      hls.recoverMediaError()
      return
    }
    fail(`${d.details}${http ? ' ' + http : ''}${d.error?.message ? ': ' + d.error.message : ''}`)
  })

  const setAudio = (stem: number) => {
    audioStem = stem
    const i = hls.audioTracks.findIndex((a) => a.url.includes(`/v/${stem}.m3u8`))
    if (i >= 0 && hls.audioTrack !== i) hls.audioTrack = i
  }

  hls.loadSource(info.master)
  hls.attachMedia(video)
  return {
    kind: 'hls.js',
    setAudio,
    setDrive: (d) => {
      chooser.drive = d
    },
    shownHeight: () => hls.levels[hls.currentLevel]?.height ?? video.videoHeight,
    bandwidth: () => (chooser.measured ? chooser.estimate() : 0),
    levelCount: () => hls.levels.length,
    setRung: (id) => {
      const i = id ? hls.levels.findIndex((l) => l.url.some((u) => u.includes(`/v/${id}.m3u8`))) : -1
      if (id && i < 0) return
      hls.nextLevel = i
      if (i < 0) hls.currentLevel = -1
    },
    destroy: () => {
      failed = true
      hls.destroy()
    },
  }
}
