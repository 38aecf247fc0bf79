// Progress reports: every 5 s the player asks to report and at most one report goes per 10 s;
// a pause, the end of a seek, a wait for data, the start of playing, leaving and a switch of
// episode send one at once. One report is in flight at a time: what is asked meanwhile goes
// once it is answered. The last report, with `end` true, goes as a keep-alive request
// without `tz`. Reports never show errors: a failed one is dropped.
import { report } from './post'

export const askEvery = 5000
export const minGap = 10000

export type Urgent = 'pause' | 'seeked' | 'waiting' | 'playing' | 'leave' | 'episode'

export interface ProgressAnswer {
  screen_left?: number
  finishing?: boolean
}

export class ProgressPacer {
  private last = -Infinity
  private inFlight = false
  private again = false
  private ended = false

  constructor(
    private send: () => Promise<ProgressAnswer | null>,
    private now: () => number = () => Date.now(),
    private answered: (a: ProgressAnswer) => void = () => {},
  ) {}

  // The 5-second ask.
  tick() {
    if (this.now() - this.last >= minGap) this.go()
  }

  // A moment that reports at once, whatever the time since the last report.
  urgent(_why: Urgent) {
    this.go()
  }

  get busy(): boolean {
    return this.inFlight
  }

  // No more reports after the final one.
  end() {
    this.ended = true
  }

  private go() {
    if (this.ended) return
    if (this.inFlight) {
      this.again = true
      return
    }
    this.inFlight = true
    this.again = false
    this.last = this.now()
    this.send()
      .then((a) => {
        if (a && !this.ended) this.answered(a)
      })
      .catch(() => {})
      .finally(() => {
        this.inFlight = false
        if (this.again) this.go()
      })
  }
}

// What the screen-time part of an answer asks the page to do.
export type ScreenStep = { note: number } | { finishing: true } | { stop: true } | null

// `noted` is whether the remaining time was already shown on this page.
export function screenStep(a: ProgressAnswer, noted: boolean): ScreenStep {
  const left = a.screen_left
  if (typeof left !== 'number' || !Number.isFinite(left)) return null
  if (left <= 0) return a.finishing ? { finishing: true } : { stop: true }
  if (left <= 300 && !noted) return { note: left }
  return null
}

export interface ProgressFacts {
  media_id: number
  position: number
  token: string
  paused: boolean
  waiting: boolean
  phase: string
  buffer: number
  shown: number
  sound: number
  cuts: number
  cut_s: number
  drive: string
  first: number
  link: number
  rtt: number
  dev: number
  app: number
}

export function progressBody(f: ProgressFacts, end: boolean): Record<string, unknown> {
  const body: Record<string, unknown> = {
    ...f,
    position: Math.round(f.position * 1000) / 1000,
    buffer: Math.round(f.buffer * 10) / 10,
    cut_s: Math.round(f.cut_s * 10) / 10,
    end,
  }
  if (!end) {
    try {
      body.tz = Intl.DateTimeFormat().resolvedOptions().timeZone
    } catch {}
  }
  return body
}

export async function postProgress(body: Record<string, unknown>, keepalive: boolean): Promise<ProgressAnswer | null> {
  const res = await report('/api/progress', body, keepalive)
  if (!res?.ok) return null
  return (await res.json().catch(() => null)) as ProgressAnswer | null
}
