import { describe, expect, it } from 'vitest'
import { blankRule, capText, matchOrigin, ruleBody, type WatchMatch } from '../src/lib/releasewatch'

const match = (more: Partial<WatchMatch>): WatchMatch => ({
  rule: 1, rule_name: 'Noir', kind: 'movie', tmdb_id: 5, title: 'T', state: 'proposed', via: 'feed', at: 0, ...more,
})

describe('Release watch', () => {
  it('says where a match came from', () => {
    const cases: [Partial<WatchMatch>, string][] = [
      [{ via: 'feed', release: 'Film.2020.1080p' }, 'Film.2020.1080p'],
      [{ via: 'feed' }, ''],
      [{ via: 'taste', for: 'kim', like: 'Seed' }, 'For kim, alike to Seed'],
      [{ via: 'taste', for: 'kim' }, 'For kim'],
      [{ via: 'taste' }, 'By taste'],
      [{ via: 'past' }, 'Found in the past'],
    ]
    for (const [m, want] of cases) expect(matchOrigin(match(m)), JSON.stringify(m)).toBe(want)
  })

  it('shows an automatic rule\'s cap and when one more fits', () => {
    expect(capText({ ...blankRule(), mode: 'propose', used: 3 })).toBe('')
    expect(capText({ ...blankRule(), mode: 'auto', cap: 5, used: 4 })).toBe('Cap: 4 of 5')
    const until = Date.UTC(2027, 0, 2) / 1000
    expect(capText({ ...blankRule(), mode: 'auto', cap: 5, used: 5, until })).toBe(
      `Cap: 5 of 5 · one more from ${new Date(until * 1000).toLocaleDateString()}`)
  })

  it('sends a rule without the list\'s own members, and profiles only for chosen profiles', () => {
    const listed = { ...blankRule(), id: 4, name: 'N', taste: 'all', profiles: [2, 3], counts: { proposed: 1 }, used: 1, until: 9 }
    const body = ruleBody(listed)
    expect(Object.keys(body)).not.toContain('id')
    expect(Object.keys(body)).not.toContain('counts')
    expect(body.profiles).toEqual([])
    expect(ruleBody({ ...listed, taste: 'profiles' }).profiles).toEqual([2, 3])
  })
})
