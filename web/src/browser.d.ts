// Members of the browser that TypeScript's own DOM types leave out: each is optional, as not
// every browser has it.

// The network the device is on (Chromium's Network Information).
interface NetworkInformation {
  readonly type?: string
  readonly effectiveType?: string
  readonly downlink?: number
  readonly rtt?: number
}
interface Navigator {
  readonly connection?: NetworkInformation
}

// A media element's sound tracks (Safari's native HLS playback).
interface MediaAudioTrack {
  enabled: boolean
}
interface HTMLMediaElement {
  readonly audioTracks?: { readonly length: number; readonly [index: number]: MediaAudioTrack }
}

// The media sources and the sound context under their older or other names.
interface Window {
  readonly ManagedMediaSource?: { isTypeSupported(type: string): boolean }
  readonly WebKitMediaSource?: { isTypeSupported(type: string): boolean }
  readonly webkitAudioContext?: typeof AudioContext
}
