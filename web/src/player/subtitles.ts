// Subtitles: WebVTT through the media element's text tracks, picture subtitles as timed images
// read from the track's pack, ASS and SSA through the WebAssembly renderer in a worker (loaded
// only when such a track is shown). Subtitle text reaches the page only as text: the browser
// renders cues, pictures are images and the renderer draws on a canvas.
import type { SubTrack } from './info'

export interface Shown {
  stop(): void
  // Lifts the lines above the player's control row while it shows (true) or lets them down.
  raise?(on: boolean): void
}

// Lines from the bottom that the control row covers.
const raisedLine = -4

// The <track> elements of the WebVTT tracks, added once; a track is shown by its mode.
export function addTextTracks(video: HTMLVideoElement, subs: SubTrack[]) {
  for (const s of subs) {
    if (s.kind !== 'vtt') continue
    const el = document.createElement('track')
    el.kind = 'subtitles'
    el.src = s.url
    el.srclang = s.lang || 'und'
    el.label = s.name || s.lang || ''
    el.dataset.stem = String(s.stem_id)
    video.appendChild(el)
  }
}

function showVtt(video: HTMLVideoElement, s: SubTrack, raised: boolean): Shown {
  const el = [...video.querySelectorAll('track')].find((t) => t.dataset.stem === String(s.stem_id))
  const track = el?.track
  if (track) track.mode = 'showing'
  // A cue placed by its file keeps its line; the others go up while the controls show.
  const own = new WeakMap<VTTCue, VTTCue['line']>()
  const place = () => {
    for (const c of Array.from(track?.cues ?? []) as VTTCue[]) {
      if (!own.has(c)) own.set(c, c.line)
      if (own.get(c) !== 'auto') continue
      const want = raised ? raisedLine : 'auto'
      if (c.line !== want) c.line = want
    }
  }
  track?.addEventListener('cuechange', place)
  place()
  return {
    stop: () => {
      track?.removeEventListener('cuechange', place)
      if (track) track.mode = 'disabled'
    },
    raise: (on) => {
      raised = on
      place()
    },
  }
}

interface PackItem {
  o: number
  s: number
  x?: { start: number; end: number; x: number; y: number; w: number; h: number }
}

// Picture subtitles: the pack header lists every picture with its time and place (fractions
// of the picture area); the picture of the moment is shown over the video, the next one
// fetched ahead.
export function showPictures(video: HTMLVideoElement, layer: HTMLElement, url: string, fetchJson = getJson): Shown {
  let items: PackItem[] = []
  let stopped = false
  const img = document.createElement('img')
  img.alt = ''
  img.className = 'picture-sub'
  img.style.position = 'absolute'
  img.hidden = true
  layer.appendChild(img)
  let shown = -1
  const at = (t: number) => items.findIndex((it) => it.x && it.x.start <= t && t < it.x.end)
  const update = () => {
    if (stopped) return
    const i = at(video.currentTime)
    if (i === shown) return
    shown = i
    if (i < 0) {
      img.hidden = true
      return
    }
    const x = items[i].x!
    img.src = `${url}/${i}`
    img.style.left = `${x.x * 100}%`
    img.style.top = `${x.y * 100}%`
    img.style.width = `${x.w * 100}%`
    img.style.height = `${x.h * 100}%`
    img.hidden = false
    if (i + 1 < items.length) new Image().src = `${url}/${i + 1}`
  }
  fetchJson(url)
    .then((h) => {
      const listed = (h as { items?: unknown } | null)?.items
      items = Array.isArray(listed) ? (listed as PackItem[]) : []
      update()
    })
    .catch(() => {})
  video.addEventListener('timeupdate', update)
  video.addEventListener('seeked', update)
  return {
    stop: () => {
      stopped = true
      video.removeEventListener('timeupdate', update)
      video.removeEventListener('seeked', update)
      img.remove()
    },
  }
}

async function getJson(url: string): Promise<unknown> {
  const res = await fetch(url, { credentials: 'same-origin' })
  if (!res.ok) throw new Error(String(res.status))
  return res.json()
}

// ASS and SSA: the renderer in a worker, the SIMD build where the browser has it (the
// library tests for it), its own font when the subtitle names none.
async function showAss(video: HTMLVideoElement, s: SubTrack): Promise<Shown> {
  const { default: JASSUB } = await import('jassub')
  let debug = false
  try {
    debug = localStorage.getItem('brindel.debug') === '1'
  } catch {}
  const r = new JASSUB({ video, subUrl: s.url, queryFonts: false, debug })
  return { stop: () => void r.destroy().catch(() => {}) }
}

// Shows one subtitle track (null: none), ending the one shown before.
export class Subtitles {
  private current: Shown | null = null
  private turn = 0
  private raised = false
  constructor(
    private video: HTMLVideoElement,
    private layer: HTMLElement,
  ) {}

  async show(s: SubTrack | null) {
    const turn = ++this.turn
    this.current?.stop()
    this.current = null
    if (!s) return
    let shown: Shown
    if (s.kind === 'vtt') shown = showVtt(this.video, s, this.raised)
    else if (s.kind === 'img') shown = showPictures(this.video, this.layer, `${s.url}/pack`)
    else if (s.kind === 'ass' || s.kind === 'ssa') shown = await showAss(this.video, s)
    else return
    if (turn !== this.turn) shown.stop()
    else this.current = shown
  }

  raise(on: boolean) {
    this.raised = on
    this.current?.raise?.(on)
  }

  stop() {
    this.turn++
    this.current?.stop()
    this.current = null
  }
}
