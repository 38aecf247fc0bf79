import { createApp, h, nextTick } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { afterEach, describe, expect, it } from 'vitest'
import TitleCard, { type Card } from '../src/components/TitleCard.vue'
import { disc, encode, toBase64 } from './thumbhash-encoder'

async function mount(card: Card, play = false) {
  const el = document.createElement('div')
  document.body.appendChild(el)
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { render: () => null } }] })
  const app = createApp({ render: () => h('ul', [h(TitleCard, { card, play })]) })
  app.use(router)
  app.mount(el)
  await router.isReady()
  await nextTick()
  return el
}

describe('title cards', () => {
  afterEach(() => {
    document.body.innerHTML = ''
  })

  it('shows the resume still of a continue card, its placeholder first, in place of the poster', async () => {
    const hash = toBase64(encode(32, 18, disc(32, [200, 60, 30])))
    const el = await mount({ id: 4, kind: 'movie', title: 'Film', poster: 9, slot: 3, progress: 0.4,
      still_at: '/api/media/8/still/12?v=5-999', still_hash: hash }, true)
    const real = el.querySelector('img.real') as HTMLImageElement
    expect(real.getAttribute('src')).toBe('/api/media/8/still/12?v=5-999')
    expect(el.querySelector('img.placeholder')!.getAttribute('src')).toMatch(/^data:image\/png;base64,/)
    expect(el.querySelector('.cover')!.classList.contains('still')).toBe(true)
    expect(el.querySelector('a.cover')!.getAttribute('href')).toBe('/watch/3')
  })

  it('shows the poster without a still', async () => {
    const el = await mount({ id: 4, kind: 'movie', title: 'Film', poster: 9 })
    expect(el.querySelector('img.real')!.getAttribute('src')).toMatch(/^\/api\/img\/9\//)
    expect(el.querySelector('.cover')!.classList.contains('still')).toBe(false)
  })
})
