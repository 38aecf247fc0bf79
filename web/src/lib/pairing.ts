// Signing in from another device: this device asks the server for a code, shows it with the
// address where someone signed in types it, and asks every 2 s whether it was confirmed. The
// answer that says "paired" also sets this device's session cookie.
import { ApiError, get, post } from './api'
import { deviceName } from './native'

export interface PairStart {
  device: number
  code: string
  secret: string
  expires_in: number
  link: string
}

export const pollEvery = 2000

export function startPairing(name = deviceName()): Promise<PairStart> {
  return post<PairStart>('/api/pair/start', { name })
}

// Asks until the pairing is delivered (true) or `stopped` says to end (false). A refusal
// (an expired code, a suspended account) ends the wait with its error; a server out of
// reach is asked again.
export async function waitForPairing(
  secret: string,
  stopped: () => boolean,
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<boolean> {
  for (;;) {
    if (stopped()) return false
    try {
      const r = await get<{ state: string }>('/api/pair/status?secret=' + encodeURIComponent(secret), { fresh: true })
      if (r.state === 'paired') return true
    } catch (e) {
      if (!(e instanceof ApiError) || e.status !== 0) throw e
    }
    await sleep(pollEvery)
  }
}
