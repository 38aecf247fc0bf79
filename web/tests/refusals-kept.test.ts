import { createApp, h, nextTick } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import AdminIndexers from '../src/pages/AdminIndexers.vue'
import { clearCaches } from '../src/lib/api'

// A page whose list is read again after each action must keep the refusal the action got.
class FakeSource {
  static last: FakeSource | null = null
  onmessage: ((m: { data: string }) => void) | null = null
  constructor() {
    FakeSource.last = this
  }
  close() {}
}

function answer(v: unknown, status = 200) {
  return new Response(JSON.stringify(v), { status, headers: { 'Content-Type': 'application/json' } })
}

async function settle() {
  for (let i = 0; i < 6; i++) {
    await Promise.resolve()
    await nextTick()
  }
  await new Promise((r) => setTimeout(r, 0))
  await nextTick()
}

describe('refusals shown beside the form', () => {
  let reads = 0
  beforeEach(() => {
    clearCaches()
    reads = 0
    vi.stubGlobal('EventSource', FakeSource)
    vi.stubGlobal('fetch', vi.fn(async (url: string, init: RequestInit = {}) => {
      if ((init.method ?? 'GET') === 'GET') {
        reads++
        return answer([])
      }
      return answer({ error: "an indexer's address starts with http:// or https://" }, 400)
    }))
  })
  afterEach(() => {
    document.body.innerHTML = ''
    vi.unstubAllGlobals()
  })

  it('keeps the indexer form open with the refusal beside the address', async () => {
    const el = document.createElement('div')
    document.body.appendChild(el)
    const app = createApp({ render: () => h(AdminIndexers) })
    app.mount(el)
    await settle()
    ;(el.querySelector('button.add') as HTMLButtonElement).click()
    await settle()
    const url = el.querySelector('.indexer-form input[name=url]') as HTMLInputElement
    url.value = 'not a url'
    url.dispatchEvent(new Event('input'))
    ;(el.querySelector('.indexer-form') as HTMLFormElement).dispatchEvent(new Event('submit'))
    await settle()
    const shown = el.querySelector('.indexer-form label:has(input[name=url]) [role=alert]')
    expect(shown?.textContent).toBe('Give an http:// or https:// address.')
    expect(url.value).toBe('not a url')
    // the list read again on an event leaves it there
    FakeSource.last!.onmessage!({ data: JSON.stringify({ type: 'indexers' }) })
    await settle()
    expect(reads).toBe(2)
    expect(el.querySelector('.indexer-form label:has(input[name=url]) [role=alert]')?.textContent).toBe('Give an http:// or https:// address.')
    app.unmount()
  })
})
