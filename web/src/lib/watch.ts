// The connection watcher of the native apps: asks /api/ping every 5 s (each ask given up
// after 4 s) and reports the connection lost after 15 s without an answer, back at the
// next answer.
import { state } from './state'

export const pingEvery = 5000
export const pingTimeout = 4000
export const lostAfter = 15000

export function startConnectionWatch(now: () => number = () => Date.now()): () => void {
  let lastAnswer = now()
  let stopped = false
  let timer: ReturnType<typeof setTimeout> | undefined
  const ask = async () => {
    const ctl = new AbortController()
    const limit = setTimeout(() => ctl.abort(), pingTimeout)
    try {
      await fetch('/api/ping', { credentials: 'same-origin', headers: { 'X-Brindel': '1' }, signal: ctl.signal, cache: 'no-store' })
      lastAnswer = now()
      state.connectionLost = false
    } catch {
      if (now() - lastAnswer >= lostAfter) state.connectionLost = true
    } finally {
      clearTimeout(limit)
    }
    if (!stopped) timer = setTimeout(ask, pingEvery)
  }
  timer = setTimeout(ask, pingEvery)
  return () => {
    stopped = true
    clearTimeout(timer)
  }
}
