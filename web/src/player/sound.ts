// Sound levelling through Web Audio: the media element feeds a gain (the sound's gain plus,
// in night mode, the level curve of the moment) and a limiter. The curve is read from
// /s/{tok}/{id}/levels when night mode is on.
import { curveAt, dbToGain, limiter, nightCurve, parseLevels, soundGain } from './levels'

export function nightStored(): boolean {
  try {
    return localStorage.getItem('brindel.night') === '1'
  } catch {
    return false
  }
}
export function storeNight(on: boolean) {
  try {
    if (on) localStorage.setItem('brindel.night', '1')
    else localStorage.removeItem('brindel.night')
  } catch {}
}

export class SoundLevelling {
  private ctx: AudioContext | null = null
  private gain: GainNode | null = null
  private base = 0
  private curve: number[] | null = null
  private step = 0.1
  private timer: ReturnType<typeof setInterval> | undefined
  private asked = 0
  night: boolean

  constructor(
    private video: HTMLVideoElement,
    private noRaise: boolean,
    night: boolean,
  ) {
    this.night = night
    const Ctx = window.AudioContext ?? window.webkitAudioContext
    if (!Ctx) return
    try {
      this.ctx = new Ctx() as AudioContext
      const src = this.ctx.createMediaElementSource(video)
      this.gain = this.ctx.createGain()
      const lim = this.ctx.createDynamicsCompressor()
      lim.threshold.value = limiter.threshold
      lim.knee.value = limiter.knee
      lim.ratio.value = limiter.ratio
      lim.attack.value = limiter.attack
      lim.release.value = limiter.release
      src.connect(this.gain).connect(lim).connect(this.ctx.destination)
    } catch {
      this.ctx = null
      this.gain = null
    }
  }

  // The browser starts audio only after a gesture; every play tries again.
  resume() {
    if (this.ctx?.state === 'suspended') void this.ctx.resume().catch(() => {})
  }

  // The sound being played: its loudness, the target and its curve's address.
  async use(target: number, lufs: number, levelsUrl: string) {
    const turn = ++this.asked
    this.base = soundGain(target, lufs, { noRaise: this.noRaise, night: this.night })
    this.curve = null
    this.apply()
    if (!this.night || !levelsUrl) return
    try {
      const res = await fetch(levelsUrl, { credentials: 'same-origin' })
      if (!res.ok || turn !== this.asked) return
      const c = parseLevels(new Uint8Array(await res.arrayBuffer()))
      if (!c || turn !== this.asked) return
      this.curve = nightCurve(c)
      this.step = c.step
    } catch {}
    this.apply()
  }

  setNight(on: boolean, target: number, lufs: number, levelsUrl: string) {
    this.night = on
    storeNight(on)
    void this.use(target, lufs, levelsUrl)
  }

  get db(): number {
    return this.base + (this.night && this.curve ? curveAt(this.curve, this.step, this.video.currentTime) : 0)
  }

  private apply() {
    if (!this.gain || !this.ctx) return
    const set = () => this.gain!.gain.setTargetAtTime(dbToGain(this.db), this.ctx!.currentTime, 0.03)
    set()
    clearInterval(this.timer)
    if (this.night && this.curve) this.timer = setInterval(set, 100)
  }

  close() {
    clearInterval(this.timer)
    void this.ctx?.close().catch(() => {})
  }
}
