// The bridge a host app may give the page (window.BrindelNative).
export interface NativeBridge {
  load?: (json: string) => void
  choose?: () => void
  app?: () => string
  caps?: () => string
  [op: string]: unknown
}

declare global {
  interface Window {
    BrindelNative?: NativeBridge
  }
}

export function bridge(): NativeBridge | undefined {
  return window.BrindelNative
}
// A host that plays video itself.
export function nativePlayer(): boolean {
  return typeof bridge()?.load === 'function'
}
// A host that can show its own server chooser ("Change server").
export function canChoose(): boolean {
  return typeof bridge()?.choose === 'function'
}
export function chooseServer() {
  bridge()?.choose?.()
}

function sessionFlag(key: string): string | null {
  try {
    return sessionStorage.getItem(key)
  } catch {
    return null
  }
}
export function inDesktop(): boolean {
  return sessionFlag('brindel.desktop') !== null || new URLSearchParams(location.search).get('app') === 'desktop'
}
export function inWebOS(): boolean {
  return sessionFlag('brindel.webos') !== null
}
export function onTV(): boolean {
  return navigator.userAgent.includes(' BrindelTV') || sessionFlag('brindel-tv') === '1'
}
// Inside the television, phone or webOS apps (never the desktop window or a browser).
export function inApp(): boolean {
  return nativePlayer() || inWebOS()
}

// The name a device gives itself for pairing and passkeys.
export function deviceName(ua = navigator.userAgent): string {
  if (/Web0S|webOS/.test(ua)) return 'LG webOS'
  if (/Tizen/.test(ua)) return 'Samsung Tizen'
  const os = /iPhone/.test(ua)
    ? 'iPhone'
    : /iPad/.test(ua)
      ? 'iPad'
      : /Android/.test(ua)
        ? 'Android'
        : /Mac OS X|Macintosh/.test(ua)
          ? 'Mac'
          : /Windows/.test(ua)
            ? 'Windows'
            : /Linux/.test(ua)
              ? 'Linux'
              : ''
  if (nativePlayer()) return `Brindel for ${/Android TV|AFT|BRAVIA/.test(ua) ? 'Android TV' : os || 'Android'}`
  const browser = /Edg\//.test(ua)
    ? 'Edge'
    : /Firefox\//.test(ua)
      ? 'Firefox'
      : /Chrome\//.test(ua)
        ? 'Chrome'
        : /Safari\//.test(ua)
          ? 'Safari'
          : ''
  if (browser && os) return `${browser} on ${os}`
  return 'Browser'
}
