import { describe, expect, it } from 'vitest'
import { acqErrors, acqLine, acqWarns, acqWho, type AcqEntry } from '../src/lib/acquisitions'

const entry = (kind: string, data: Record<string, unknown>, more: Partial<AcqEntry> = {}): AcqEntry => ({ id: 1, at: 0, kind, auto: false, data, ...more })

describe('acquisitions journal lines', () => {
  it('draw each kind from the entry\'s own data', () => {
    const cases: [AcqEntry, string][] = [
      [entry('wanted', { title: 'Alpha' }), 'Alpha wanted'],
      [entry('wanted', { title: 'Alpha', rule: 'Noir', via: 'feed' }), 'Alpha wanted through the rule Noir'],
      [entry('wanted', { title: 'Beta', rule: 'Like Kim', seed: 'Seed', profile: 'kim', like: 0.7 }), 'Beta wanted through the rule Like Kim, alike to Seed for kim'],
      [entry('unwanted', { title: 'Gone' }), 'Gone no longer wanted'],
      [entry('found', { title: 'Found', rule: 'Noir', state: 'waiting' }), 'The rule Noir found Found: waiting for votes'],
      [entry('past', { rule: 'Noir', found: 4 }), 'The rule Noir looked over the past and found 4'],
      [entry('search', { title: 'Show', se: 'S01', results: 5, fits: 2, unsure: 1, taken: 'Show.S01.1080p' }),
        'Search for Show S01: 5 releases, 2 fitting, 1 unsure · taken: Show.S01.1080p'],
      [entry('search', { title: 'Show', results: 0, fits: 0 }), 'Search for Show: 0 releases, 0 fitting'],
      [entry('indexer', { indexer: 'One', error: 'timeout' }), 'One stopped answering: timeout'],
      [entry('indexer', { indexer: 'One' }), 'One answers again'],
      [entry('grab', { title: 'Film', release: 'Film.2020' }), 'Taken for Film: Film.2020'],
      [entry('grab_end', { title: 'Film', release: 'Film.2020', state: 'failed', detail: 'no peers' }), 'Download of Film.2020 for Film: failed (No peers)'],
      [entry('grab_end', { title: 'Film', release: 'Film.2020', state: 'moved' }), 'Download of Film.2020 for Film: moved'],
      // a refusal's code in words, its file name in place
      [entry('grab_end', { title: 'Copper', release: 'Copper.2020', state: 'rejected', detail: 'grab_archive:Copper.part1.rar' }),
        'Download of Copper.2020 for Copper: rejected (It brings Copper.part1.rar: an archive or a program, not a video.)'],
      [entry('torrent', { name: '<b>x</b>' }), 'Torrent added: <b>x</b>'],
      // the title as it is now when the data holds none
      [entry('grab', { release: 'R' }, { name: 'Now' }), 'Taken for Now: R'],
      [entry('later_kind', {}), 'later_kind'],
    ]
    for (const [e, want] of cases) expect(acqLine(e), e.kind).toBe(want)
  })

  it('name who did it and list a search\'s errors', () => {
    expect(acqWho(entry('torrent', { name: 'x', by: 'Ada' }))).toBe('by Ada')
    expect(acqWho(entry('grab', {}, { auto: true }))).toBe('')
    expect(acqErrors(entry('search', { errors: { One: 'timeout', 'Home · Two': 'HTTP 500' } }))).toEqual(['One: timeout', 'Home · Two: HTTP 500'])
    expect(acqErrors(entry('grab', { errors: { One: 'x' } }))).toEqual([])
    // what went wrong stands out: an indexer failing, a download not done
    expect([entry('indexer', { error: 'x' }), entry('indexer', {}), entry('grab_end', { state: 'failed' }), entry('grab_end', { state: 'done' }),
      entry('search', { errors: { One: 'x' } })].map(acqWarns)).toEqual([true, false, true, false, false])
  })
})
