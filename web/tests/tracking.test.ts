import { describe, expect, it } from 'vitest'
import { chosenPairs, episodeGroups, type SeriesEp } from '../src/lib/tracking'

const ep = (season: number, episode: number, part = season): SeriesEp =>
  ({ season, episode, part, pos: episode, title: '', state: 'missing' })

describe('the episodes view of a series', () => {
  const eps = [ep(1, 1), ep(1, 2), ep(2, 1), ep(2, 2), ep(2, 3)]

  it('names a whole season by (season, 0), else each episode chosen', () => {
    const cases: [string[], [number, number][]][] = [
      [[], []],
      [['1x1', '1x2'], [[1, 0]]],
      [['1x2', '2x1', '2x3'], [[1, 2], [2, 1], [2, 3]]],
      [['1x1', '1x2', '2x1', '2x2', '2x3'], [[1, 0], [2, 0]]],
      [['9x9'], []],
    ]
    for (const [chosen, pairs] of cases) expect(chosenPairs(eps, new Set(chosen)), chosen.join()).toEqual(pairs)
  })

  it('groups the episodes by their part in order', () => {
    const laid = [ep(1, 1, 1), ep(1, 2, 1), ep(2, 1, 1), ep(2, 2, 2)]
    expect(episodeGroups(laid).map(([part, list]) => [part, list.length])).toEqual([[1, 3], [2, 1]])
  })
})
