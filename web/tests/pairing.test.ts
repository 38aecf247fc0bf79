import { beforeEach, describe, expect, it, vi } from 'vitest'
import { clearCaches } from '../src/lib/api'
import { pollEvery, startPairing, waitForPairing } from '../src/lib/pairing'

function answer(body: unknown, status = 200) {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } })
}

// The device's side of signing in from another device: the start names the device, and the
// status is asked afresh every 2 s (never from the viewer cache) until it is paired or refused.
describe('sign-in from another device', () => {
  let answers: (() => Response | Promise<Response>)[]
  let urls: string[]
  beforeEach(() => {
    clearCaches()
    urls = []
    answers = []
    vi.stubGlobal('fetch', vi.fn(async (url: string, init?: RequestInit) => {
      urls.push(url + (init?.body ? ' ' + String(init.body) : ''))
      const next = answers.shift()
      if (!next) throw new Error('no answer left')
      return next()
    }))
  })

  it('starts with the device name and asks until paired, waiting between questions', async () => {
    answers.push(() => answer({ device: 1, code: 'ABC-DEF', secret: 's/+?', expires_in: 600, link: 'http://x/link' }))
    const started = await startPairing('Firefox on Linux')
    expect(urls[0]).toBe('/api/pair/start {"name":"Firefox on Linux"}')
    answers.push(() => answer({ state: 'pending' }), () => answer({ state: 'pending' }), () => answer({ state: 'paired', token: 't' }))
    const slept: number[] = []
    const done = await waitForPairing(started.secret, () => false, async (ms) => void slept.push(ms))
    expect(done).toBe(true)
    expect(urls.slice(1)).toEqual(Array(3).fill('/api/pair/status?secret=s%2F%2B%3F'))
    expect(slept).toEqual([pollEvery, pollEvery])
  })

  it('goes on when the server cannot be reached and ends on a refusal or when told to stop', async () => {
    answers.push(() => Promise.reject(new TypeError('offline')), () => answer({ state: 'paired', token: 't' }))
    expect(await waitForPairing('s', () => false, async () => {})).toBe(true)

    answers.push(() => answer({ error: 'code expired' }, 410))
    await expect(waitForPairing('s', () => false, async () => {})).rejects.toMatchObject({ status: 410, raw: 'code expired' })

    let stop = false
    answers.push(() => answer({ state: 'pending' }))
    const waiting = waitForPairing('s', () => stop, async () => void (stop = true))
    expect(await waiting).toBe(false)
    expect(urls.at(-1)).toBe('/api/pair/status?secret=s')
  })
})
