// The cards a page showed, reported to the server (POST /api/impressions) so that the
// suggestions learn what they already offered. Each title is taken once per reporter; the
// ids wait a moment, then leave in posts of at most 500 sent with keep-alive, so that a
// report still reaches the server while the page is being left.
export const maxIds = 500
export const flushAfter = 1500

export interface ShownReporter {
  shown(id: number): void
  flush(): void
}

export function shownReporter(send: (ids: number[]) => void = postShown): ShownReporter {
  const taken = new Set<number>()
  let pending: number[] = []
  let timer: ReturnType<typeof setTimeout> | undefined
  const flush = () => {
    clearTimeout(timer)
    timer = undefined
    while (pending.length) send(pending.splice(0, maxIds))
    pending = []
  }
  return {
    shown(id: number) {
      if (!Number.isSafeInteger(id) || id <= 0 || taken.has(id)) return
      taken.add(id)
      pending.push(id)
      if (pending.length >= maxIds) flush()
      else if (!timer) timer = setTimeout(flush, flushAfter)
    },
    flush,
  }
}

// A post that outlives the page; its answer changes nothing shown.
export function postShown(ids: number[]) {
  void fetch('/api/impressions', {
    method: 'POST',
    credentials: 'same-origin',
    keepalive: true,
    headers: { 'X-Brindel': '1', 'Content-Type': 'application/json' },
    body: JSON.stringify({ ids }),
  }).catch(() => {})
}
