import { afterEach, describe, expect, it } from 'vitest'
import { setLanguage } from '../src/lib/i18n'
import { actionsFor, etaText, foldersOf, percentDone, phaseText, routerText, trackerText, type TorrentItem } from '../src/lib/torrents'

const item = (over: Partial<TorrentItem>): TorrentItem => ({
  id: 'a', name: 'x', state: 'downloading', phase: 'downloading', size: 0, done: 0, down: 0, up: 0, uploaded: 0,
  peers: 0, eta: 0, folder: '', ratio: 0, added_at: 0, done_at: 0, metadata: false, queued_at: 0, ...over,
})

describe('the Torrents page', () => {
  afterEach(() => setLanguage('en'))

  it('names every phase the server sends', () => {
    const phases = ['vpn', 'metadata', 'waiting', 'queued', 'downloading', 'moving', 'failed', 'review', 'kept',
      'not_kept', 'spare', 'identifying', 'unidentified']
    const words = phases.map(phaseText)
    expect(new Set(words).size).toBe(phases.length)
    expect(words.filter((w, i) => w === phases[i])).toEqual(['queued', 'downloading', 'failed', 'kept'])
    expect(phaseText('something new')).toBe('something new')
  })

  it('shows progress, time left and what the trackers say', () => {
    const cases: [Partial<TorrentItem>, number][] = [[{ size: 0, done: 5 }, 0], [{ size: 3, done: 1 }, 33], [{ size: 10, done: 12 }, 100]]
    for (const [over, want] of cases) expect(percentDone(item(over))).toBe(want)
    expect([etaText(0), etaText(40), etaText(720), etaText(7500)]).toEqual(['', '40 s', '12 min', '2 h 05 min'])
    expect(trackerText({ seeders: 5, leechers: 2 })).toBe('5 sharing, 2 fetching')
    expect(trackerText({ refused: 'unregistered torrent' })).toBe('the tracker refused: unregistered torrent')
    expect(trackerText(undefined)).toBe('')
    expect(routerText(undefined)).toBe('The downloads are not running.')
    expect(routerText({ state: 'opened', port: 42000 })).toBe('Port 42000 is open on the router.')
  })

  it('offers the actions a download allows', () => {
    expect(actionsFor(item({ state: 'failed' }))).toEqual(['retry', 'remove', 'delete'])
    expect(actionsFor(item({ state: 'seeding' }))).toEqual(['stop_sharing', 'remove', 'delete'])
    expect(actionsFor(item({}))).toEqual(['remove', 'delete'])
    expect(foldersOf(' /a \n\n/b\n')).toEqual(['/a', '/b'])
  })
})
