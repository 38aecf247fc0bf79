import { createApp, defineComponent, h, nextTick, ref } from 'vue'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { Draft, droppedOn, mayLeave, nextSteps, parseLadder, refusalOf, useLeaveGuard } from '../src/lib/admin'
import { ApiError } from '../src/lib/api'
import { registerTable, setLanguage } from '../src/lib/i18n'

describe('next steps', () => {
  it('lead to their pages, the missing key first, derived steps not dismissable', () => {
    const full = { free: 1e9, total: 100e9 }
    const roomy = { free: 50e9, total: 100e9 }
    const cases: [string, Parameters<typeof nextSteps>[0], [string, string | undefined, boolean][]][] = [
      ['new server without a key', { steps: ['identify', 'invites', 'bandwidth'], tmdbKey: '', stores: [roomy] }, [
        ['tmdb', '/admin/settings?tab=services#metadata', false],
        ['identify', '/admin/identification', false],
        ['invites', undefined, true],
        ['bandwidth', '/admin/settings?tab=encoding#bandwidth', true],
      ]],
      ['key set, a store almost full', { steps: ['acquisitions'], tmdbKey: 'abcd…', stores: [roomy, full] }, [
        ['acquisitions', undefined, true],
        ['store-full', '/admin/settings?tab=storage#stores', false],
      ]],
      ['the server says full', { steps: [], tmdbKey: 'abcd…', stores: [{ ...roomy, full: true }] }, [
        ['store-full', '/admin/settings?tab=storage#stores', false],
      ]],
      ['a disabled store does not count', { steps: [], tmdbKey: 'abcd…', stores: [{ ...full, enabled: false }] }, []],
      ['metadata not read: no key step', { steps: ['identify'] }, [['identify', '/admin/identification', false]]],
      ['a step this page does not know', { steps: ['later'], tmdbKey: 'abcd…' }, [['later', undefined, true]]],
      ['the import offer', { steps: [], tmdbKey: 'abcd…', jellyfin: {} }, [['jellyfin', '/admin/import', false]]],
      ['the import offer hidden', { steps: [], tmdbKey: 'abcd…', jellyfin: { offer_hidden: true } }, []],
      ['an import made', { steps: [], tmdbKey: 'abcd…', jellyfin: { last: { accounts: 1 } } }, []],
    ]
    for (const [what, facts, want] of cases) {
      const got = nextSteps(facts).map((s) => [s.id, s.link, s.dismissable])
      expect(got, what).toEqual(want)
    }
    // Every step is words, never its bare id.
    for (const s of nextSteps({ steps: ['identify', 'invites', 'bandwidth', 'acquisitions', 'later'], tmdbKey: '' }))
      expect(s.text).not.toBe(s.id)
  })

  it('follow a change of language after they were read', () => {
    const steps = nextSteps({ steps: ['bandwidth'], jellyfin: {} })
    registerTable('de', {
      'Give the upload bandwidth of your connection': 'Geben Sie die Upload-Bandbreite Ihres Anschlusses an',
      'Bring the users and viewing history over from Jellyfin': 'Benutzer und Wiedergabeverlauf aus Jellyfin übernehmen',
    })
    setLanguage('de')
    try {
      expect(steps.map((s) => s.text)).toEqual(['Geben Sie die Upload-Bandbreite Ihres Anschlusses an', 'Benutzer und Wiedergabeverlauf aus Jellyfin übernehmen'])
    } finally {
      setLanguage('en')
    }
  })
})

describe('refusals', () => {
  const refused = (raw: string, status = 400) => new ApiError(raw, status, raw)

  it('belong to the field they name, in words of their own', () => {
    const cases: [string, string, RegExp][] = [
      ['invalid loudness -80: -70 to -5 LUFS', 'loudness', /−70 and −5 LUFS/],
      ['invalid seek-thumbnail spacing 700: 0 (none) to 600 seconds', 'trickplay', /600 seconds/],
      ['pre-encoded: invalid height 100', 'ladder', /^100 is no height/],
      ['on the fly: a quality needs a bitrate (720p)', 'live', /720p needs a bitrate/],
      ['pre-encoded: choose H.264, HEVC or both', 'codecs', /H\.264, HEVC/],
      ['multichannel sound: 192 to 640 kb/s', 'sound', /192 to 640/],
      ['invalid request: loudness: a whole number expected', 'loudness', /wrong form/],
      ['invalid request: sound.low_kbps: a whole number expected', 'sound', /wrong form/],
      ['a store cannot contain the server data', 'path', /cannot hold the server data/],
      ['directory not found: /nowhere', 'path', /does not exist/],
      ['the other stores do not have enough free space (12 GB missing)', '', /\(12 GB missing\)/],
      ['between 5 minutes and a week, or 0', 'minutes', /0 \(never\)/],
      ['check_refused:TMDB', 'tmdb_key', /rejected the key/],
      ['check_unreachable:TMDB', 'tmdb_key', /cannot reach TMDB/],
      ['check_failed:TMDB:the answer was not JSON', 'tmdb_key', /failed: the answer was not JSON$/],
      ['something new went wrong', '', /^The server refused: something new went wrong$/],
    ]
    for (const [raw, field, text] of cases) {
      const r = refusalOf(refused(raw))
      expect(r.field, raw).toBe(field)
      expect(r.text, raw).toMatch(text)
    }
  })

  it('keep the unreachable message and follow the interface language', () => {
    expect(refusalOf(new ApiError('Cannot reach the Brindel server.', 0)).text).toBe('Cannot reach the Brindel server.')
    registerTable('de', { 'TMDB rejected the key.': 'TMDB hat den Schlüssel abgelehnt.' })
    setLanguage('de')
    try {
      expect(refusalOf(refused('check_refused:TMDB'))).toEqual({ field: 'tmdb_key', text: 'TMDB hat den Schlüssel abgelehnt.' })
    } finally {
      setLanguage('en')
    }
  })
})

describe('drafts', () => {
  it('keep what was typed when the save fails, and take the answer when it succeeds', async () => {
    const d = new Draft({ name: 'old', loudness: -23 })
    expect(d.dirty).toBe(false)
    d.value.loudness = -90
    d.value.name = 'typed'
    expect(d.dirty).toBe(true)
    const ok = await d.save(async () => {
      throw new ApiError('invalid loudness -90: -70 to -5 LUFS', 400, 'invalid loudness -90: -70 to -5 LUFS')
    })
    expect(ok).toBe(false)
    expect(d.value).toEqual({ name: 'typed', loudness: -90 })
    expect(d.dirty).toBe(true)
    expect(d.errorOf('loudness')).toMatch(/LUFS/)
    expect(d.errorOf('name')).toBe('')
    expect(d.otherError(['loudness'])).toBe('')

    d.value.loudness = -20
    expect(await d.save(async (v) => ({ ...v, name: v.name.trim() + '!' }))).toBe(true)
    expect(d.value).toEqual({ name: 'typed!', loudness: -20 })
    expect(d.dirty).toBe(false)
    expect(d.refusal).toBeNull()
  })
})

describe('a draft whose values arrive after it is shown', () => {
  it.each([
    ['nothing typed: the answer', {}, { key: 'abcd…', langs: 'fr, en', country: 'FR' }, false],
    ['the key typed: kept, the rest answered', { key: 'new-key' }, { key: 'new-key', langs: 'fr, en', country: 'FR' }, true],
    ['typed what the server holds: not dirty', { country: 'FR' }, { key: 'abcd…', langs: 'fr, en', country: 'FR' }, false],
  ])('%s', (_, typed, want, dirty) => {
    const d = new Draft({ key: '', langs: '', country: '' })
    Object.assign(d.value, typed)
    d.arrive({ key: 'abcd…', langs: 'fr, en', country: 'FR' })
    expect(d.value).toEqual(want)
    expect(d.dirty).toBe(dirty)
  })
})

describe('the unsaved-changes guard', () => {
  it('asks only with unsaved changes', () => {
    const asked: string[] = []
    const ask = (answer: boolean) => (q: string) => {
      asked.push(q)
      return answer
    }
    expect(mayLeave(false, ask(false))).toBe(true)
    expect(asked).toEqual([])
    expect(mayLeave(true, ask(true))).toBe(true)
    expect(mayLeave(true, ask(false))).toBe(false)
    expect(asked).toHaveLength(2)
  })

  afterEach(() => vi.restoreAllMocks())

  it('holds the page on leaving and on another tab, not on a section of the same tab', async () => {
    const dirty = ref(true)
    const Form = defineComponent({
      setup() {
        useLeaveGuard(() => dirty.value)
        return () => h('form')
      },
    })
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [
        { path: '/admin/settings', component: Form },
        { path: '/admin', component: { render: () => h('p') } },
      ],
    })
    await router.push('/admin/settings?tab=services')
    const el = document.createElement('div')
    const app = createApp({ render: () => h(RouterView) })
    app.use(router).mount(el)
    await router.isReady()
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false)

    await router.push('/admin/settings?tab=services#sync')
    expect(router.currentRoute.value.hash).toBe('#sync')
    expect(confirm).not.toHaveBeenCalled()

    await router.push('/admin/settings?tab=storage')
    expect(router.currentRoute.value.query.tab).toBe('services')
    await router.push('/admin')
    expect(router.currentRoute.value.path).toBe('/admin/settings')
    expect(confirm).toHaveBeenCalledTimes(2)

    confirm.mockReturnValue(true)
    await router.push('/admin')
    expect(router.currentRoute.value.path).toBe('/admin')
    app.unmount()
    await nextTick()
  })
})

describe('quality ladders as typed', () => {
  it('read height:kbps lists and refuse anything else', () => {
    const cases: [string, { height: number; kbps: number }[] | null][] = [
      ['2160:32000, 1080:8000', [{ height: 2160, kbps: 32000 }, { height: 1080, kbps: 8000 }]],
      ['1080p:8000;480 1600', [{ height: 1080, kbps: 8000 }, { height: 480, kbps: 1600 }]],
      ['', []],
      ['1080:8000, 720', null],
      ['1080:8k', null],
    ]
    for (const [text, want] of cases) expect(parseLadder(text), text).toEqual(want)
  })
})

describe('dragged rows', () => {
  it('take the place of the row they are dropped on', () => {
    const cases: [string, number, number | undefined, number[]][] = [
      ['down onto a later row', 1, 3, [2, 1, 3, 4]],
      ['up onto the first', 4, 1, [4, 1, 2, 3]],
      ['onto itself: nothing moves', 2, 2, [1, 2, 3, 4]],
      ['onto nothing: last', 1, undefined, [2, 3, 4, 1]],
      ['onto a row of another list: last', 2, 9, [1, 3, 4, 2]],
      ['a row from another list joins at the place', 7, 3, [1, 2, 7, 3, 4]],
    ]
    for (const [what, moved, onto, want] of cases) expect(droppedOn([1, 2, 3, 4], moved, onto), what).toEqual(want)
  })
})
