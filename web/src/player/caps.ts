// What this player can play, sent with the play request as `caps`: the video codecs the
// browser decodes through media-source playback (or natively), the audio codecs, high dynamic
// range when the display shows it, and surround on a television. Inside an app the bridge
// says it.
import { bridge, inWebOS, nativePlayer, onTV } from '../lib/native'

export interface Caps {
  video: string[]
  audio: string[]
  hdr?: boolean
  hdr_types?: string[]
  surround?: boolean
  max_height?: number
  max_sizes?: Record<string, [number, number]>
}

export interface Probe {
  // MediaSource.isTypeSupported of the browser (or ManagedMediaSource's); none without one
  mse?: (type: string) => boolean
  // canPlayType of a video element
  canPlay: (type: string) => string
  // whether the display reports high dynamic range
  hdrDisplay: boolean
  tv: boolean
}

export const avc = 'video/mp4; codecs="avc1.640028"'
export const hevcMain10 = 'video/mp4; codecs="hvc1.2.4.L153.B0"'
export const hevcMain = 'video/mp4; codecs="hvc1.1.6.L153.B0"'
export const av1Ten = 'video/mp4; codecs="av01.0.08M.10"'
export const dolbyVision = 'video/mp4; codecs="dvh1.05.06"'
export const opus = 'audio/mp4; codecs="opus"'
export const eac3 = 'audio/mp4; codecs="ec-3"'

export function mediaSource(): { isTypeSupported(t: string): boolean } | undefined {
  return window.ManagedMediaSource ?? window.MediaSource ?? window.WebKitMediaSource
}

export function browserProbe(): Probe {
  const ms = mediaSource()
  const v = document.createElement('video')
  let hdr = false
  try {
    hdr = matchMedia('(dynamic-range: high)').matches || matchMedia('(video-dynamic-range: high)').matches
  } catch {}
  return {
    mse: ms && typeof ms.isTypeSupported === 'function' ? (t) => ms.isTypeSupported(t) : undefined,
    canPlay: (t) => v.canPlayType(t),
    hdrDisplay: hdr,
    tv: onTV(),
  }
}

export function probeCaps(p: Probe): Caps {
  const plays = (t: string) => (p.mse ? p.mse(t) : false) || p.canPlay(t) !== ''
  const video: string[] = []
  if (plays(avc)) video.push('avc1')
  const main10 = plays(hevcMain10)
  if (main10 || plays(hevcMain)) video.push('hvc1')
  if (plays(av1Ten)) video.push('av01')
  if (!video.length) video.push('avc1')
  const audio: string[] = []
  if (plays(opus)) audio.push('opus')
  audio.push('mp4a')
  if (plays(eac3)) audio.push('ec-3')
  const caps: Caps = { video, audio }
  if (main10 && p.hdrDisplay) {
    caps.hdr = true
    caps.hdr_types = ['HDR10', 'HLG']
    if (plays(dolbyVision)) caps.hdr_types.push('Dolby Vision')
  }
  if (p.tv) caps.surround = true
  return caps
}

// The capabilities of this host: the bridge's in an app, else the browser's.
export function hostCaps(): Caps {
  const b = bridge()
  if (typeof b?.caps === 'function') {
    try {
      const c = JSON.parse(b.caps())
      if (c && Array.isArray(c.video)) return c as Caps
    } catch {}
  }
  return probeCaps(browserProbe())
}

// How this page can play: media-source playback through the HLS library, the browser's own
// HLS, or not at all.
export type Way = 'hls.js' | 'native' | 'none'
export function playWay(hasMediaSource: boolean, canPlay: (t: string) => string): Way {
  if (hasMediaSource) return 'hls.js'
  if (canPlay('application/vnd.apple.mpegurl') !== '' || canPlay('application/x-mpegURL') !== '') return 'native'
  return 'none'
}

// Apple browsers and webOS, whose outputs get no raise of the sound.
export function noRaiseHost(ua = navigator.userAgent): boolean {
  if (/Web0S|webOS/.test(ua)) return true
  return /Safari\//.test(ua) && !/Chrome\/|Chromium\/|Edg\/|Android/.test(ua) && /Apple/.test(navigator.vendor ?? 'Apple')
}

// Device class and host, as the reports name them.
export function deviceClass(ua = navigator.userAgent): number {
  if (onTV() || /Web0S|webOS|Tizen|SmartTV|Android TV|AFT|BRAVIA/.test(ua)) return 4
  if (/iPad|Tablet/.test(ua) || (/Android/.test(ua) && !/Mobile/.test(ua))) return 3
  if (/iPhone|Mobile|Android/.test(ua)) return 2
  return 1
}

// 1 browser, 2 native app, 3 webOS app.
export function hostKind(): number {
  if (nativePlayer()) return 2
  if (inWebOS()) return 3
  return 1
}
