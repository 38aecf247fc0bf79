import { describe, expect, it } from 'vitest'
import { episodePairs, searchLines } from '../src/lib/acquisitions'
import { copyText, lackText, upgradeState, type UpgradeRow } from '../src/lib/upgrades'

const row = (more: Partial<UpgradeRow>): UpgradeRow => ({
  id: 1, title: 'Film', media: 2, copy: { height: 720, width: 1280, hdr: 0, codec: 'h264' }, size: 0, lacks: [], releases: [], ...more,
})

describe('films worth upgrading', () => {
  it('word what a copy lacks', () => {
    const cases: [string, string][] = [
      ['res:2160', 'below 2160p'],
      ['hdr', 'not HDR'],
      ['source:bluray', 'below Blu-ray'],
      ['source:webdl', 'below WEB-DL'],
      ['langs:all', 'lacks a language'],
      ['langs:original', 'lacks a language'],
      ['later:x', 'later:x'],
    ]
    for (const [code, want] of cases) expect(lackText(code), code).toBe(want)
  })

  it('describe the copy and the states of its search and grab', () => {
    expect(copyText({ height: 2160, width: 3840, hdr: 2, codec: 'h265', source: 'remux' }, 0)).toBe('2160p · HDR10 · h265 · Remux')
    expect(copyText({ height: 720, width: 1280, hdr: 0, codec: '' }, 0)).toBe('720p')
    expect(upgradeState(row({}))).toBe('')
    expect(upgradeState(row({ search: 'running', grab: 'downloading' }))).toBe('Searching the indexers · Downloading')
    expect(upgradeState(row({ search: 'failed', error: 'Fake: timeout' }))).toBe('The search failed: Fake: timeout')
    expect(upgradeState(row({ search: 'queued', error: 'Fake: timeout' }))).toBe('Search queued · The last attempt failed: Fake: timeout')
  })
})

describe('the typed search of a title', () => {
  it('reads the texts and the episodes it may take', () => {
    expect(searchLines('  Heat 1995 \n\n  Heat  ')).toEqual(['Heat 1995', 'Heat'])
    expect(episodePairs('S01E03, s2  S10E101;x S1E')).toEqual([[1, 3], [2, 0], [10, 101]])
    expect(episodePairs('')).toEqual([])
  })
})
