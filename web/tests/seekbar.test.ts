import { describe, expect, it } from 'vitest'
import { SeekBarHold, ShownPosition } from '../src/player/seekbar'

describe('the position shown', () => {
  it('shows a seek’s target until the element lands, then the element’s time', () => {
    // [what happens, currentTime, seeking, expected position shown]
    type Step = ['aim', number] | ['update', number, boolean, number] | ['seeked', number, number]
    const cases: [string, Step[]][] = [
      ['resume at 52 s: the element reads 0 until the start is applied', [
        ['aim', 52],
        ['update', 0, false, 52],
        ['update', 0, true, 52],
        ['seeked', 52, 52],
        ['update', 52.3, false, 52.3],
      ]],
      ['a seek ahead: the old time is not shown while the element seeks', [
        ['update', 10, false, 10],
        ['aim', 40],
        ['update', 10.2, false, 40],
        ['update', 40, true, 40],
        ['update', 40.1, false, 40.1],
        ['update', 41, false, 41],
      ]],
      ['a landing a little before the target (a key frame) ends the wait', [
        ['aim', 40],
        ['seeked', 38.5, 38.5],
        ['update', 38.7, false, 38.7],
      ]],
      ['two seeks in a row: the last one is shown', [
        ['aim', 30],
        ['aim', 20],
        ['update', 30, false, 20],
        ['update', 20.2, false, 20.2],
      ]],
    ]
    for (const [name, steps] of cases) {
      const p = new ShownPosition()
      for (const [i, s] of steps.entries()) {
        if (s[0] === 'aim') expect(p.aim(s[1]), `${name}, step ${i}`).toBe(s[1])
        else if (s[0] === 'update') expect(p.update(s[1], s[2]), `${name}, step ${i}`).toBe(s[3])
        else expect(p.seeked(s[1]), `${name}, step ${i}`).toBe(s[2])
      }
      expect(p.pending, name).toBe(false)
    }
  })
})

describe('the seek bar under the pointer', () => {
  it('seeks once, where the pointer lets go, whatever the order of its events', () => {
    // [what happens, the bar's value] → the seek asked (null: none) after each event
    type Event = ['press' | 'move' | 'release' | 'change' | 'key', number?]
    const cases: [string, Event[], (number | null)[]][] = [
      ['a click: the value jumps under the pointer, the change comes after the release', [['press', 12], ['move', 40], ['release'], ['change', 40]], [null, null, 40, null]],
      ['a click whose change comes before the release', [['press', 12], ['move', 40], ['change', 40], ['release']], [null, null, 40, null]],
      ['a drag: only where it is let go', [['press', 12], ['move', 20], ['move', 33], ['move', 31], ['release'], ['change', 31]], [null, null, null, null, 31, null]],
      ['a key of the keyboard after a click changes the bar again', [['press', 5], ['release'], ['key'], ['change', 15]], [null, 5, null, 15]],
      ['a change without the pointer (a key of the bar)', [['change', 70]], [70]],
      ['a release without a press seeks nowhere', [['release']], [null]],
    ]
    for (const [name, events, seeks] of cases) {
      const bar = new SeekBarHold()
      const got = events.map(([e, v]) => {
        if (e === 'press') return bar.press(v!), null
        if (e === 'move') return bar.move(v!), null
        if (e === 'key') return bar.key(), null
        if (e === 'release') return bar.release()
        return bar.changed(v!)
      })
      expect(got, name).toEqual(seeks)
    }
  })

  it('shows the pointer’s value while held, never the playing position', () => {
    const bar = new SeekBarHold()
    expect(bar.value(10)).toBe(10)
    bar.press(10)
    bar.move(44)
    // the position moves on while the pointer holds the bar
    expect(bar.value(10.5)).toBe(44)
    expect(bar.value(11)).toBe(44)
    expect(bar.held).toBe(true)
    bar.release()
    expect(bar.value(11.2)).toBe(11.2)
  })
})
