// One event stream per page, whatever the number of listeners: opened with the first
// subscriber, closed with the last. Each time the stream connects (first and after a break) its
// listeners get an "open" event: what changed before it was heard by no stream, so a listener
// that shows a state asks for it again then.
export interface ServerEvent {
  type: string
  data: unknown
}
type Listener = (e: ServerEvent) => void

const listeners = new Set<Listener>()
let source: EventSource | null = null

export function subscribe(l: Listener): () => void {
  listeners.add(l)
  if (!source) {
    source = new EventSource('/api/admin/events')
    source.onopen = () => {
      for (const x of [...listeners]) x({ type: 'open', data: null })
    }
    source.onmessage = (m) => {
      let e: ServerEvent
      try {
        e = JSON.parse(m.data)
      } catch {
        return
      }
      for (const x of [...listeners]) x(e)
    }
  }
  return () => {
    listeners.delete(l)
    if (listeners.size === 0 && source) {
      source.close()
      source = null
    }
  }
}

export function streamOpen(): boolean {
  return source !== null
}

// Calls `refresh` once per burst of "catalog" events: `quiet` ms after the last one, and at
// the latest `most` ms after the first of the burst, so that titles arriving one after the
// other cost one refresh each few seconds rather than one each, and a new title shows within
// `most` ms of its event. The stream is an administrator's; other users get no events and no
// refresh.
export function onCatalog(refresh: () => void, quiet = 1000, most = 4000): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined
  let first = 0
  const fire = () => {
    timer = undefined
    first = 0
    refresh()
  }
  const stop = subscribe((e) => {
    if (e.type !== 'catalog') return
    const now = Date.now()
    if (!first) first = now
    clearTimeout(timer)
    timer = setTimeout(fire, Math.max(0, Math.min(quiet, first + most - now)))
  })
  return () => {
    clearTimeout(timer)
    stop()
  }
}
