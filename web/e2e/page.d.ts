// What the scenarios' init scripts keep on the page's window, read back by the test.
interface Window {
  // the times the home page was asked for, and the catalog events the page received
  homeAsked: number[]
  catalogEvents: number
  // the event streams the page opened
  streamsOpened: number
  // every time the player showed, in order
  shownTimes: string[]
  // a downloaded subtitle file was shown pending before it was ready
  __pending: boolean
  // set by a script that must never run
  __hostile?: number
  // the vendors' names of MediaSource, which a browser without playback lacks
  ManagedMediaSource?: typeof MediaSource
  WebKitMediaSource?: typeof MediaSource
}

// Chromium's count of the sound it decoded.
interface HTMLMediaElement {
  webkitAudioDecodedByteCount?: number
}
