import { createApp, h, nextTick, reactive } from 'vue'
import { afterEach, describe, expect, it } from 'vitest'
import Picture from '../src/components/Picture.vue'
import { placeholders } from '../src/lib/api'
import { disc, encode, toBase64 } from './thumbhash-encoder'

function mount(props: Record<string, unknown>) {
  const el = document.createElement('div')
  document.body.appendChild(el)
  const live = reactive({ ...props })
  const app = createApp({ render: () => h(Picture, live) })
  app.mount(el)
  return { el, live, unmount: () => app.unmount() }
}

describe('pictures', () => {
  afterEach(() => {
    placeholders.clear()
    document.body.innerHTML = ''
  })

  it('shows the blurred placeholder of its id until the picture loads', async () => {
    placeholders.set('77', toBase64(encode(40, 40, disc(40, [200, 100, 50]))))
    const { el, live } = mount({ id: 77, width: 185, alt: 'Poster' })
    const ph = el.querySelector('img.placeholder') as HTMLImageElement
    const real = el.querySelector('img.real') as HTMLImageElement
    expect(ph.getAttribute('src')).toMatch(/^data:image\/png;base64,/)
    expect(real.getAttribute('src')).toBe('/api/img/77/185')
    expect(real.getAttribute('alt')).toBe('Poster')
    real.dispatchEvent(new Event('load'))
    await nextTick()
    expect(el.querySelector('img.placeholder')).toBeNull()
    expect(el.querySelector('.picture')!.classList.contains('loaded')).toBe(true)
    // Another picture in the same place shows its placeholder again until it loads.
    live.id = 78
    live.hash = toBase64(encode(20, 30, disc(20, [0, 0, 250])))
    await nextTick()
    expect(el.querySelector('img.placeholder')).not.toBeNull()
    expect(el.querySelector('img.real')!.getAttribute('src')).toBe('/api/img/78/185')
  })

  it('keeps the placeholder when the picture fails, and shows none without a hash', async () => {
    placeholders.set('5', toBase64(encode(30, 20, disc(30, [20, 200, 20]))))
    const a = mount({ id: 5 })
    a.el.querySelector('img.real')!.dispatchEvent(new Event('error'))
    await nextTick()
    expect(a.el.querySelector('img.real')).toBeNull()
    expect(a.el.querySelector('img.placeholder')).not.toBeNull()
    const b = mount({ src: '/api/fan' })
    expect(b.el.querySelector('img.placeholder')).toBeNull()
    expect(b.el.querySelector('img.real')!.getAttribute('src')).toBe('/api/fan')
  })
})
