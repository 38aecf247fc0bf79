// One playback on the watch page: chooses how to play (the app's native player, the HLS
// library over media-source playback, the browser's own HLS, or nothing), wires subtitles,
// sound levelling, progress reports, traces and the play profile, and ends every failure in
// the page's message and one incident.
import { reactive } from 'vue'
import { bridge, nativePlayer } from '../lib/native'
import { settleBeforeReads } from '../lib/api'
import { deviceClass, hostCaps, hostKind, mediaSource, noRaiseHost, playWay, type Caps } from './caps'
import { rememberBandwidth, rememberedBandwidth, storedDrive, type Drive } from './chooser'
import type { Engine } from './engine'
import { answerFault, startInFile, trackLoudness, type AudioTrack, type PlayInfo, type SubTrack } from './info'
import { askEvery, postProgress, progressBody, ProgressPacer, screenStep, type ProgressAnswer, type Urgent } from './progress'
import { report } from './post'
import { sendProfile } from './profile'
import { nightStored, SoundLevelling } from './sound'
import { ShownPosition } from './seekbar'
import { Subtitles, addTextTracks } from './subtitles'
import { connectionKinds, mediaEvents, pageTraces, segmentQuery, TraceWriter } from './trace'

export const cannotPlay = 'This browser cannot play this video. Try another browser.'
export const stoppedByError = 'Playback stopped because of an error. Start it again in a moment; if it stops again, tell your administrator.'
export const noWayIncident = 'no MediaSource nor HLS in this browser'

// Incidents go once per media on this page, best effort.
const reported = new Set<number>()
export function reportIncident(media: number, detail: string) {
  if (reported.has(media)) return
  reported.add(media)
  void report(`/api/play/${media}/incident`, { detail: detail.slice(0, 500) })
}

export interface View {
  phase: string
  failure: string
  note: string
  paused: boolean
  waiting: boolean
  position: number
  duration: number
  audio: number
  sub: number
  night: boolean
  drive: Drive
  timeUp: boolean
  rung: number // the rung chosen by the viewer, 0 for the automatic choice
  shown: number
  engine: string
  firstFrame: number
}

export function newView(): View {
  return reactive({
    phase: 'starting',
    failure: '',
    note: '',
    paused: true,
    waiting: false,
    position: 0,
    duration: 0,
    audio: 0,
    sub: 0,
    night: nightStored(),
    drive: storedDrive(),
    timeUp: false,
    rung: 0,
    shown: 0,
    engine: '',
    firstFrame: 0,
  }) as View
}

export interface PlaybackOptions {
  opened: number // performance.now() when the page opened
  profiling: boolean
  noteTime: (seconds: number) => void
  finishing: () => void
}

export class Playback {
  private engine: Engine | null = null
  private sound: SoundLevelling | null = null
  private subs: Subtitles
  private pacer: ProgressPacer
  private timers: ReturnType<typeof setInterval>[] = []
  private trace: TraceWriter | null = null
  private traceSeq = 0
  private traceId = ''
  private cuts = 0
  private cutS = 0
  private waitFrom = 0
  private waitCause = 0
  private seeks = 0
  private watched = 0
  private lastTick = 0
  private noted = false
  private closed = false
  private bw: number[] = []
  private native = false
  private switchedAt = -Infinity // an audio switch refills the buffer: a wait soon after is no stall
  private closers: (() => void)[] = []
  private shownAt = new ShownPosition()

  constructor(
    readonly video: HTMLVideoElement,
    readonly layer: HTMLElement,
    readonly info: PlayInfo,
    readonly view: View,
    private opts: PlaybackOptions,
  ) {
    this.subs = new Subtitles(video, layer)
    this.pacer = new ProgressPacer(() => postProgress(progressBody(this.facts(), false), false), () => Date.now(), (a) => this.answered(a))
    view.duration = info.duration || 0
  }

  private fail(detail: string) {
    if (this.view.failure) return
    this.view.failure = stoppedByError
    this.view.phase = 'failed'
    this.trace?.add('V', mediaEvents.indexOf('failed'), this.video.readyState, this.video.networkState, this.video.currentTime * 1000)
    reportIncident(this.info.media_id, detail)
    this.pacer.urgent('waiting')
  }

  async start() {
    const fault = answerFault(this.info)
    if (fault) return this.fail(fault)
    const info = this.info
    const defAudio = info.audio.find((a) => a.default) ?? info.audio[0]
    this.view.audio = defAudio?.stem_id ?? 0
    const defSub = info.subs.find((s) => s.default)
    this.startTrace()
    if (nativePlayer()) return this.startNative(defSub)

    const way = playWay(!!mediaSource(), (t) => this.video.canPlayType(t))
    if (way === 'none') {
      this.view.failure = cannotPlay
      this.view.phase = 'failed'
      reportIncident(info.media_id, noWayIncident)
      return
    }
    addTextTracks(this.video, info.subs)
    this.listen()
    this.sound = new SoundLevelling(this.video, noRaiseHost(), this.view.night)
    if (defAudio) void this.sound.use(info.target, trackLoudness(info, defAudio), this.levelsUrl(defAudio))
    const start = startInFile(info)
    // The start position shows from the first frame on, not the element's 0 before it is applied.
    if (start > 0) this.view.position = this.shownAt.aim(start)
    const startBps = rememberedBandwidth(!!info.local, info.net ?? '')
    if (way === 'hls.js') {
      try {
        const { startHls } = await import('./engine')
        if (this.closed) return
        this.engine = startHls(this.video, info, {
          start,
          drive: this.view.drive,
          startBps,
          hdr: !!hostCapsOnce().hdr,
          trace: () => this.trace,
          failed: (d) => this.fail(d),
          levelShown: (h) => (this.view.shown = h),
        })
      } catch (e) {
        return this.fail(`the HLS library did not load: ${String((e as Error)?.message ?? e)}`)
      }
      if (defAudio) this.engine.setAudio(defAudio.stem_id)
      this.view.engine = 'hls.js'
    } else {
      this.video.src = info.master
      if (start > 0) this.video.addEventListener('loadedmetadata', () => (this.video.currentTime = start), { once: true })
      this.engine = nativeEngine(this.video)
      this.view.engine = 'native'
    }
    this.trace?.add('H', 6000, info.local ? 40 : 300, 0, info.local ? 1 : 0, start * 1000, way === 'hls.js' ? 1 : 2)
    if (defSub) this.setSub(defSub.stem_id)
    this.timers.push(setInterval(() => this.pacer.tick(), askEvery))
    this.autoplay()
  }

  // A page opened without a gesture may not start sound by itself: it waits, paused, for
  // the viewer's play.
  private autoplay() {
    this.video.play().catch((e) => {
      if ((e as DOMException)?.name !== 'NotAllowedError' || this.view.firstFrame) return
      this.view.paused = true
      if (this.view.phase === 'starting') this.view.phase = 'paused'
    })
  }

  private startNative(defSub: SubTrack | undefined) {
    const b = bridge()!
    this.view.engine = 'native app'
    const a = this.info.audio.find((x) => x.stem_id === this.view.audio)
    const gain = a ? trackLoudness(this.info, a) : 0
    ;(b.load as (j: string) => void)(
      JSON.stringify({ ...this.info, start: startInFile(this.info), sub: defSub?.stem_id ?? 0, night: this.view.night, lufs: gain }),
    )
    const onNative = (e: Event) => {
      const { event, state } = (e as CustomEvent).detail ?? {}
      const s = (state ?? {}) as { position?: unknown; paused?: unknown; detail?: unknown }
      if (typeof s.position === 'number') this.view.position = s.position
      if (typeof s.paused === 'boolean') this.view.paused = s.paused
      if (event === 'error') this.fail(String(s.detail ?? 'native player error'))
      if (event === 'pause') this.pacer.urgent('pause')
      if (event === 'playing') this.pacer.urgent('playing')
    }
    window.addEventListener('brindel:native', onNative)
    this.closers.push(() => window.removeEventListener('brindel:native', onNative))
    this.native = true
    this.timers.push(setInterval(() => this.pacer.tick(), askEvery))
  }

  private levelsUrl(a: AudioTrack): string {
    return `/s/${this.info.token}/${a.track}/levels`
  }

  private on(ev: string, f: () => void) {
    this.video.addEventListener(ev, f)
    this.closers.push(() => this.video.removeEventListener(ev, f))
  }

  private vtrace(ev: string) {
    const v = this.video
    this.trace?.add('V', mediaEvents.indexOf(ev), v.readyState, v.networkState, v.currentTime * 1000)
  }

  private listen() {
    const v = this.video
    for (const ev of ['stalled', 'error', 'emptied', 'ended', 'suspend', 'abort']) this.on(ev, () => this.vtrace(ev))
    this.on('playing', () => {
      this.vtrace('playing')
      if (!this.view.firstFrame) {
        this.view.firstFrame = Math.round(performance.now() - this.opts.opened)
        this.view.phase = 'playing'
      }
      this.endWait()
      this.view.paused = false
      this.view.phase = 'playing'
      this.sound?.resume()
      this.pacer.urgent('playing')
    })
    this.on('play', () => {
      this.vtrace('play')
      this.sound?.resume()
    })
    this.on('pause', () => {
      this.vtrace('pause')
      this.view.paused = true
      if (!this.view.timeUp && !this.view.failure) this.view.phase = 'paused'
      this.pacer.urgent('pause')
    })
    this.on('waiting', () => {
      this.vtrace('waiting')
      this.view.waiting = true
      this.waitFrom = performance.now()
      this.waitCause = !this.view.firstFrame ? 0 : v.seeking ? 1 : performance.now() - this.switchedAt < 5000 ? 3 : 2
      this.pacer.urgent('waiting')
    })
    this.on('seeking', () => {
      this.seeks++
    })
    this.on('seeked', () => {
      if (!v.seeking) this.view.position = this.shownAt.seeked(v.currentTime)
      this.pacer.urgent('seeked')
    })
    this.on('timeupdate', () => {
      this.view.position = this.shownAt.update(v.currentTime, v.seeking)
      if (v.duration && Number.isFinite(v.duration)) this.view.duration = v.duration
    })
    this.on('error', () => {
      if (this.engine?.kind === 'native') this.fail(`media element error ${v.error?.code ?? 0}: ${v.error?.message ?? ''}`)
    })
    const hidden = () => this.vtrace(document.hidden ? 'hidden' : 'visible')
    document.addEventListener('visibilitychange', hidden)
    this.closers.push(() => document.removeEventListener('visibilitychange', hidden))
    // Seconds watched and the 10 s buffer sample.
    this.lastTick = performance.now()
    this.timers.push(
      setInterval(() => {
        const now = performance.now()
        if (!v.paused && !this.view.waiting) this.watched += (now - this.lastTick) / 1000
        this.lastTick = now
      }, 1000),
    )
  }

  private endWait() {
    if (!this.view.waiting) return
    this.view.waiting = false
    const dur = performance.now() - this.waitFrom
    if (this.waitCause === 2) {
      this.cuts++
      this.cutS += dur / 1000
    }
    this.trace?.add('W', dur, this.waitCause, 0, this.video.currentTime * 1000)
  }

  // Traces and the play profile while profiling is on.
  private startTrace() {
    if (!this.opts.profiling) return
    const t0 = Date.now()
    this.trace = new TraceWriter(() => performance.now(), t0)
    this.traceId = `${this.info.media_id}-${t0}-${Math.random().toString(36).slice(2, 8)}`
    const q = pageTraces()
    q.onSent = (seq, status, ms) => this.trace?.add('S', seq, status, ms)
    const v = this.video
    let frozenFrom = 0
    let lastPos = -1
    let lastNet = ''
    const sample100 = () => {
      const playing = !v.paused && !v.seeking && !this.view.waiting && v.readyState >= 3
      if (playing && v.currentTime === lastPos) {
        if (!frozenFrom) frozenFrom = performance.now()
      } else if (frozenFrom) {
        const dur = performance.now() - frozenFrom
        if (dur >= 300) this.trace?.add('Z', dur, v.currentTime * 1000, 0, 0, dropped(v))
        frozenFrom = 0
      }
      lastPos = v.currentTime
    }
    const sample10s = () => {
      const ahead = aheadSeconds(v)
      const q = v.getVideoPlaybackQuality?.()
      this.trace?.add('B', ahead * 10, ahead * 10, v.currentTime * 1000, q?.droppedVideoFrames ?? 0, q?.totalVideoFrames ?? 0, v.paused ? 1 : 0, v.readyState, v.networkState)
      const c = navigator.connection
      const net = `${navigator.onLine}|${c?.type ?? c?.effectiveType ?? ''}|${c?.downlink ?? 0}|${c?.rtt ?? 0}`
      if (net !== lastNet) {
        lastNet = net
        const kind = Math.max(0, connectionKinds.indexOf(c?.type ?? c?.effectiveType ?? ''))
        this.trace?.add('N', navigator.onLine ? 1 : 0, kind, (c?.downlink ?? 0) * 1000, c?.rtt ?? 0)
      }
      const bw = this.engine?.bandwidth() ?? 0
      if (bw) this.bw = [...this.bw.slice(-19), Math.round(bw / 1000)]
    }
    this.timers.push(setInterval(sample100, 100), setInterval(sample10s, 10000))
    this.timers.push(setInterval(() => this.cutSegment(), 20000))
    this.timers.push(setInterval(() => sendProfile(this.playProfile()), 20000))
    this.trace.add('D', this.view.drive === 'aggressive' ? 1 : 0)
  }

  private cutSegment() {
    if (!this.trace || !this.trace.pending) return
    const q = pageTraces()
    if (q.stopped) return
    q.push({ q: segmentQuery(this.traceId, this.traceSeq, this.info.token, this.trace.t0, this.info.title), b: this.trace.cut() })
    this.traceSeq++
  }

  private playProfile(): Record<string, unknown> {
    const q = this.video.getVideoPlaybackQuality?.()
    return {
      kind: 'play',
      path: location.pathname,
      media: this.info.media_id,
      engine: this.view.engine,
      first: this.view.firstFrame,
      stalls: this.cuts,
      stall_s: Math.round(this.cutS * 10) / 10,
      seeks: this.seeks,
      levels: this.engine?.levelCount() ?? 0,
      height: this.engine?.shownHeight() ?? 0,
      bw: this.bw,
      dropped: q?.droppedVideoFrames ?? 0,
      watched: Math.round(this.watched),
    }
  }

  private facts() {
    const c = navigator.connection
    return {
      media_id: this.info.media_id,
      position: this.native ? this.view.position : this.video.currentTime,
      token: this.info.token,
      paused: this.native ? this.view.paused : this.video.paused,
      waiting: this.view.waiting,
      phase: this.view.phase,
      buffer: this.native ? 0 : aheadSeconds(this.video),
      shown: this.engine?.shownHeight() ?? this.video.videoHeight ?? 0,
      sound: Math.max(0, this.info.audio.findIndex((a) => a.stem_id === this.view.audio)),
      cuts: this.cuts,
      cut_s: this.cutS,
      drive: this.view.drive,
      first: this.view.firstFrame,
      link: Math.round(rememberedBandwidth(!!this.info.local, this.info.net ?? '') / 1000),
      rtt: Number(c?.rtt) || 0,
      dev: deviceClass(),
      app: hostKind(),
    }
  }

  private answered(a: ProgressAnswer) {
    const step = screenStep(a, this.noted)
    if (!step) return
    if ('note' in step) {
      this.noted = true
      this.opts.noteTime(step.note)
    } else if ('finishing' in step) {
      this.opts.finishing()
    } else {
      this.view.timeUp = true
      this.view.phase = 'timeUp'
      this.pause()
    }
  }

  report(why: Urgent) {
    this.pacer.urgent(why)
  }

  // Controls.
  togglePlay() {
    if (this.native) return this.call(this.view.paused ? 'play' : 'pause')
    if (this.video.paused) this.play()
    else this.pause()
  }
  play() {
    if (this.view.timeUp || this.view.failure) return
    if (this.native) return this.call('play')
    this.sound?.resume()
    this.video.play().catch(() => {})
  }
  pause() {
    if (this.native) return this.call('pause')
    this.video.pause()
  }
  seek(t: number) {
    const end = this.view.duration || this.video.duration || 0
    const to = Math.max(0, end ? Math.min(t, end - 0.5) : t)
    this.view.position = this.shownAt.aim(to)
    if (this.native) return this.call('seek', to)
    this.video.currentTime = to
  }
  setAudio(stem: number) {
    const a = this.info.audio.find((x) => x.stem_id === stem)
    if (!a) return
    this.view.audio = stem
    if (this.native) this.call('audio', stem)
    else {
      this.switchedAt = performance.now()
      this.engine?.setAudio(stem)
      if (this.engine?.kind === 'native') selectNativeAudio(this.video, this.info.audio.indexOf(a))
      void this.sound?.use(this.info.target, trackLoudness(this.info, a), this.levelsUrl(a))
    }
    this.saveChoice({ media_id: this.info.media_id, kind: 'audio', lang: a.lang, forced: false, sdh: false })
  }
  setSub(stem: number) {
    const s = this.info.subs.find((x) => x.stem_id === stem) ?? null
    this.view.sub = s ? stem : 0
    if (this.native) this.call('text', s ? stem : 0)
    else void this.subs.show(s).catch(() => {})
  }
  chooseSub(stem: number) {
    this.setSub(stem)
    const s = this.info.subs.find((x) => x.stem_id === stem)
    this.saveChoice({ media_id: this.info.media_id, kind: 'sub', lang: s?.lang ?? '', forced: !!s?.forced, sdh: !!s?.sdh })
  }
  // A choice is kept for the title the file belongs to: a file placed in no title (work 0, as
  // in an administrator's preview of a file not identified yet) has none to keep it for, and a
  // sound without a language names no choice; the server refuses both.
  private saveChoice(body: { media_id: number; kind: 'audio' | 'sub'; lang: string; forced: boolean; sdh: boolean }) {
    if (!this.info.work_id || (body.kind === 'audio' && !body.lang)) return
    void postChoice(body)
  }
  raiseSubtitles(on: boolean) {
    this.subs.raise(on)
  }
  setNight(on: boolean) {
    this.view.night = on
    const a = this.info.audio.find((x) => x.stem_id === this.view.audio)
    if (this.native) this.call('night', on)
    else if (a) this.sound?.setNight(on, this.info.target, trackLoudness(this.info, a), this.levelsUrl(a))
  }
  setDrive(d: Drive) {
    this.view.drive = d
    try {
      localStorage.setItem('brindel.drive', d)
    } catch {}
    this.engine?.setDrive(d)
    this.trace?.add('D', d === 'aggressive' ? 1 : 0)
  }
  setRung(id: number) {
    this.view.rung = id
    if (this.native) this.call('level', id ? this.info.rungs.findIndex((r) => r.id === id) : -1)
    else this.engine?.setRung(id)
  }
  setVolume(x: number) {
    const v = Math.min(1, Math.max(0, Math.round(x * 100) / 100))
    this.video.volume = v
    this.video.muted = v === 0
    try {
      localStorage.setItem('brindel.volume', String(v))
    } catch {}
  }
  // After more screen time was granted.
  resumeAfterTimeUp() {
    this.view.timeUp = false
    this.view.phase = 'playing'
    this.play()
  }

  private call(op: string, ...args: unknown[]) {
    const f = bridge()?.[op]
    if (typeof f === 'function') (f as (...a: unknown[]) => void).apply(bridge(), args)
  }

  // The page closes or is hidden for good: the last report with `end` true as a keep-alive
  // request, the trace stored and flushed, the engine stopped.
  close() {
    if (this.closed) return
    this.closed = true
    if (this.info.token && !this.view.failure) {
      this.pacer.end()
      settleBeforeReads(postProgress(progressBody(this.facts(), true), true))
    } else {
      this.pacer.end()
    }
    const bw = this.engine?.bandwidth() ?? 0
    if (bw) rememberBandwidth(bw, !!this.info.local, this.info.net ?? '')
    if (this.trace) {
      this.cutSegment()
      pageTraces().storeAndFlush()
      sendProfile(this.playProfile())
    }
    for (const t of this.timers) clearInterval(t)
    for (const c of this.closers) c()
    this.subs.stop()
    this.engine?.destroy()
    if (this.native) this.call('stop')
    this.sound?.close()
  }
}

function dropped(v: HTMLVideoElement): number {
  return v.getVideoPlaybackQuality?.().droppedVideoFrames ?? 0
}

function aheadSeconds(v: HTMLVideoElement): number {
  const t = v.currentTime
  for (let i = 0; i < v.buffered.length; i++) if (v.buffered.start(i) <= t + 0.25 && t < v.buffered.end(i)) return v.buffered.end(i) - t
  return 0
}

let capsCache: Caps | null = null
export function hostCapsOnce(): Caps {
  return (capsCache ??= hostCaps())
}

function nativeEngine(video: HTMLVideoElement): Engine {
  return {
    kind: 'native',
    setAudio: () => {},
    setDrive: () => {},
    shownHeight: () => video.videoHeight,
    bandwidth: () => 0,
    levelCount: () => 0,
    setRung: () => {},
    destroy: () => {
      video.removeAttribute('src')
      video.load()
    },
  }
}

function selectNativeAudio(video: HTMLVideoElement, index: number) {
  const tracks = video.audioTracks
  if (!tracks) return
  for (let i = 0; i < tracks.length; i++) tracks[i].enabled = i === index
}

function postChoice(body: Record<string, unknown>) {
  return report('/api/track-choice', body)
}
