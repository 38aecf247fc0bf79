// The one way the client talks to the server: JSON under /api/ with the X-Brindel header,
// an in-memory cache of viewer GET answers, shared requests in flight, early requests
// started by launch.js, and errors that carry the server's message and the status.
import { translateError } from './i18n'

export const unreachable = 'Cannot reach the Brindel server. Check your connection, then try again.'

export class ApiError extends Error {
  status: number
  // the server's message as sent, before translation (pages map it to the field it names)
  raw: string
  constructor(message: string, status: number, raw = message) {
    super(message)
    this.status = status
    this.raw = raw
  }
}

// The words a page shows for a failure: the (translated) message of an API error or of any
// other error, or the thrown value itself.
export function failureText(e: unknown): string {
  return e instanceof Error ? e.message : String(e)
}

// The HTTP status of a failed request (0 for no answer, or a failure that was no request).
export function failureStatus(e: unknown): number {
  return e instanceof ApiError ? e.status : 0
}

// An early request's answer; null when launch.js did not send it after all.
type Early = Record<string, Promise<Response | null> | undefined>
declare global {
  interface Window {
    brindelEarly?: Early
  }
}

const cacheMax = 40
const cache = new Map<string, unknown>() // in use order, oldest first
const inFlight = new Map<string, Promise<unknown>>()
let generation = 0

// Viewer paths: under /api/ but not administration or status, and not a later page.
export function cacheable(path: string): boolean {
  if (!path.startsWith('/api/')) return false
  if (path.startsWith('/api/admin') || path.startsWith('/api/status')) return false
  const q = path.indexOf('?')
  if (q >= 0) {
    const offset = Number(new URLSearchParams(path.slice(q + 1)).get('offset') || '0')
    if (offset >= 1) return false
  }
  return true
}

// Requests that change nothing a viewer page shows keep the caches.
const keepsCache = ['/api/impressions', '/api/onboarding/state', '/api/progress']

// Also drops the early requests not taken yet: one asked before a change (a sign-in, another
// user) answers for the page as it was.
export function clearCaches() {
  cache.clear()
  inFlight.clear()
  generation++
  if (typeof window !== 'undefined' && window.brindelEarly) window.brindelEarly = {}
}

// Writes that the next viewer pages must see although they keep the caches or go out on their
// own (the last progress report of a playback is a keep-alive request): the caches are emptied
// when such a write is sent and again when it is answered, and a viewer GET that misses the
// cache waits for it first (at most a few seconds), so a page opened after playback shows the
// progress just reported.
const pendingWrites = new Set<Promise<void>>()
const writeWaitMost = 3000
export function settleBeforeReads(write: Promise<unknown>) {
  clearCaches()
  const held: Promise<void> = write
    .then(() => {}, () => {})
    .finally(() => {
      pendingWrites.delete(held)
      clearCaches()
    })
  pendingWrites.add(held)
}
function writesSettled(): Promise<unknown> {
  if (!pendingWrites.size) return Promise.resolve()
  return Promise.race([Promise.all([...pendingWrites]), new Promise((r) => setTimeout(r, writeWaitMost))])
}

function remember(path: string, value: unknown) {
  cache.delete(path)
  cache.set(path, value)
  while (cache.size > cacheMax) cache.delete(cache.keys().next().value as string)
}

type Listener = (status: number, message: string, path: string) => void
const listeners: Listener[] = []
// Called on every failed answer (the router sends 401 and "choose a profile" elsewhere).
export function onApiError(l: Listener) {
  listeners.push(l)
}

// Picture placeholders: every member named `hashes` of an answer maps picture ids to their
// ThumbHash (base64); the pictures' components read them from here while the picture loads.
export const placeholders = new Map<string, string>()
const placeholderMax = 2000

export function collectHashes(v: unknown, depth = 0) {
  if (!v || typeof v !== 'object' || depth > 8) return
  if (Array.isArray(v)) {
    for (const x of v) collectHashes(x, depth + 1)
    return
  }
  for (const [k, x] of Object.entries(v as Record<string, unknown>)) {
    if (k === 'hashes' && x && typeof x === 'object' && !Array.isArray(x)) {
      for (const [id, h] of Object.entries(x as Record<string, unknown>)) {
        if (typeof h !== 'string') continue
        placeholders.delete(id)
        placeholders.set(id, h)
        if (placeholders.size > placeholderMax) placeholders.delete(placeholders.keys().next().value as string)
      }
    } else {
      collectHashes(x, depth + 1)
    }
  }
}

async function decode(res: Response, path: string): Promise<unknown> {
  const text = await res.text()
  let body: unknown = null
  if (text) {
    try {
      body = JSON.parse(text)
    } catch {
      body = text
    }
  }
  if (!res.ok) {
    const said = body && typeof body === 'object' ? (body as { error?: unknown }).error : undefined
    const msg = said ? String(said) : res.statusText || String(res.status)
    for (const l of listeners) l(res.status, msg, path)
    throw new ApiError(translateError(msg), res.status, msg)
  }
  collectHashes(body)
  return body
}

function takeEarly(path: string): Promise<Response | null> | undefined {
  const early = window.brindelEarly
  if (!early || !early[path]) return undefined
  const p = early[path]
  delete early[path]
  return p
}

export interface RequestOptions {
  ahead?: boolean
  signal?: AbortSignal
  // an answer that must not be kept (a play answer carries a new play token each time)
  fresh?: boolean
}

export async function get<T = unknown>(path: string, opts: RequestOptions = {}): Promise<T> {
  const useCache = !opts.fresh && cacheable(path)
  if (useCache && cache.has(path)) {
    const v = cache.get(path)
    remember(path, v)
    return v as T
  }
  if (useCache && inFlight.has(path)) return inFlight.get(path) as Promise<T>
  let gen = generation
  const run = (async () => {
    if (useCache && pendingWrites.size) {
      await writesSettled()
      gen = generation
    }
    let res: Response
    try {
      const early = takeEarly(path)
      res =
        (early && (await early)) ||
        (await fetch(path, {
          credentials: 'same-origin',
          headers: { 'X-Brindel': '1', ...(opts.ahead ? { 'X-Brindel-Ahead': '1' } : {}) },
          signal: opts.signal,
        }))
    } catch {
      throw new ApiError(translateError(unreachable), 0)
    }
    const v = await decode(res, path)
    if (useCache && gen === generation) remember(path, v)
    return v
  })()
  if (useCache) {
    inFlight.set(path, run)
    run.finally(() => {
      if (inFlight.get(path) === run) inFlight.delete(path)
    }).catch(() => {})
  }
  return run as Promise<T>
}

export async function send<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = { 'X-Brindel': '1' }
  let payload: BodyInit | undefined
  if (body instanceof FormData) {
    payload = body
  } else if (body !== undefined) {
    headers['Content-Type'] = 'application/json'
    payload = JSON.stringify(body)
  }
  let res: Response
  try {
    res = await fetch(path, { method, credentials: 'same-origin', headers, body: payload })
  } catch {
    throw new ApiError(translateError(unreachable), 0)
  }
  const v = await decode(res, path)
  if (!keepsCache.some((p) => path.startsWith(p))) clearCaches()
  return v as T
}

export const post = <T = unknown>(path: string, body?: unknown) => send<T>('POST', path, body)
export const put = <T = unknown>(path: string, body?: unknown) => send<T>('PUT', path, body)
export const del = <T = unknown>(path: string, body?: unknown) => send<T>('DELETE', path, body)
export const patch = <T = unknown>(path: string, body?: unknown) => send<T>('PATCH', path, body)

// Fetches a title page's data ahead of need, once per path.
const aheadAsked = new Set<string>()
export function prefetch(path: string) {
  if (cache.has(path) || inFlight.has(path) || aheadAsked.has(path)) return
  aheadAsked.add(path)
  get(path, { ahead: true })
    .catch(() => {})
    .finally(() => aheadAsked.delete(path))
}
