import { createApp, h, nextTick, reactive } from 'vue'
import { afterEach, describe, expect, it } from 'vitest'
import Picture from '../src/components/Picture.vue'
import { placeholders } from '../src/lib/api'
import { hashEntry, ladderWidth } from '../src/lib/pictures'
import { state } from '../src/lib/state'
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
    state.status = null
    window.devicePixelRatio = 1
    document.body.innerHTML = ''
  })

  it('shows the blurred placeholder of its id until the picture loads', async () => {
    placeholders.set('77', toBase64(encode(40, 40, disc(40, [200, 100, 50]))))
    const { el, live } = mount({ id: 77, width: 185, alt: 'Poster' })
    const ph = el.querySelector('img.placeholder') as HTMLImageElement
    const real = el.querySelector('img.real') as HTMLImageElement
    expect(ph.getAttribute('src')).toMatch(/^data:image\/png;base64,/)
    expect(real.getAttribute('src')).toBe('/api/img/77/240')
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
    expect(el.querySelector('img.real')!.getAttribute('src')).toBe('/api/img/78/240')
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

  it('asks the ladder width for the element on this screen, with the key and the version', async () => {
    const cases: [number, number, number][] = [
      [100, 1, 120],
      [184, 1, 184],
      [185, 1, 240],
      [342, 2, 784],
      [400, 3, 1280],
      [5000, 1, 3840],
      [0, 1, 120],
    ]
    for (const [css, ratio, want] of cases) expect(ladderWidth(css, ratio), `${css} × ${ratio}`).toBe(want)
    expect(hashEntry('abc=~kx1')).toEqual({ hash: 'abc=', version: 'kx1' })
    expect(hashEntry('abc=')).toEqual({ hash: 'abc=', version: '' })

    state.status = { img_key: '0a1b2c3d4v' }
    window.devicePixelRatio = 2
    const hash = toBase64(encode(40, 40, disc(40, [200, 100, 50])))
    placeholders.set('9', `${hash}~m4z`)
    const { el } = mount({ id: 9, width: 184 })
    expect(el.querySelector('img.real')!.getAttribute('src')).toBe('/api/img/9/480?k=0a1b2c3d4v&v=m4z')
    expect(el.querySelector('img.placeholder')!.getAttribute('src')).toMatch(/^data:image\/png;base64,/)
  })
})

describe('collection fans', () => {
  afterEach(() => {
    state.status = null
    document.body.innerHTML = ''
  })

  it('asks the fan of at most eight posters, versioned by its stored placeholder, shown first', async () => {
    const { default: FanPicture } = await import('../src/components/FanPicture.vue')
    const el = document.createElement('div')
    document.body.appendChild(el)
    const hash = toBase64(encode(40, 30, disc(40, [90, 90, 200])))
    state.status = { img_key: 'ab12cd344v' } as never
    const live = reactive({ posters: [1, 2, 3, 4, 5, 6, 7, 8, 9], hash })
    const app = createApp({ render: () => h(FanPicture, live) })
    app.mount(el)
    await nextTick()
    const real = el.querySelector('img.real') as HTMLImageElement
    const url = new URL(real.getAttribute('src')!, 'http://x')
    expect(url.pathname).toBe('/api/fan')
    expect(url.searchParams.get('p')).toBe('1,2,3,4,5,6,7,8')
    expect(url.searchParams.get('k')).toBe('ab12cd344v')
    expect(url.searchParams.get('v')).toBe(hash)
    expect(el.querySelector('img.placeholder')!.getAttribute('src')).toMatch(/^data:image\/png;base64,/)
    // A fan not stored yet has no placeholder and no version: it is asked again each time.
    live.hash = ''
    await nextTick()
    expect(new URL((el.querySelector('img.real') as HTMLImageElement).src).searchParams.has('v')).toBe(false)
    expect(el.querySelector('img.placeholder')).toBeNull()
    app.unmount()
  })
})
