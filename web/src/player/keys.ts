// The player's keys and the remote's codes.
export type KeyAction =
  | 'toggle'
  | 'play'
  | 'pause'
  | 'stop'
  | 'back10'
  | 'forward10'
  | 'forward30'
  | 'back30'
  | 'volumeUp'
  | 'volumeDown'
  | 'fullscreen'
  | 'mute'
  | 'escape'

export interface KeyInput {
  key: string
  keyCode?: number
}

// The action of a key, or null when the player leaves it alone. Volume keys only in desktop
// browsers (a remote's arrows move the focus there).
export function keyAction(e: KeyInput, desktop: boolean): KeyAction | null {
  switch (e.keyCode) {
    case 415:
      return 'play'
    case 19:
      return 'pause'
    case 413:
      return 'stop'
    case 417:
      return 'forward30'
    case 412:
      return 'back30'
    case 461:
    case 10009:
      return 'escape'
  }
  switch (e.key) {
    case ' ':
    case 'MediaPlayPause':
      return 'toggle'
    case 'MediaPlay':
      return 'play'
    case 'MediaPause':
      return 'pause'
    case 'MediaStop':
      return 'stop'
    case 'MediaFastForward':
      return 'forward30'
    case 'MediaRewind':
      return 'back30'
    case 'ArrowLeft':
      return 'back10'
    case 'ArrowRight':
      return 'forward10'
    case 'ArrowUp':
      return desktop ? 'volumeUp' : null
    case 'ArrowDown':
      return desktop ? 'volumeDown' : null
    case 'f':
    case 'F':
      return 'fullscreen'
    case 'm':
    case 'M':
      return 'mute'
    case 'Escape':
    case 'GoBack':
    case 'BrowserBack':
      return 'escape'
  }
  return null
}
