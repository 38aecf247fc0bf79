// One event stream per page, whatever the number of listeners: opened with the first
// subscriber, closed with the last.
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
