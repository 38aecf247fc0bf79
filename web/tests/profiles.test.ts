import { describe, expect, it } from 'vitest'
import { agesOffered, initialOf, limited, minutesLeft, ruleFields, ruleOf, squareCrop, validCode } from '../src/lib/profiles'

describe('profile helpers', () => {
  it('cuts the middle square of any picture', () => {
    expect(squareCrop(1920, 1080)).toEqual({ sx: 420, sy: 0, side: 1080 })
    expect(squareCrop(600, 801)).toEqual({ sx: 0, sy: 100, side: 600 })
    expect(squareCrop(512, 512)).toEqual({ sx: 0, sy: 0, side: 512 })
  })

  it('turns the editor fields into a rule and back, Monday first', () => {
    const f = ruleFields({ days: [60, null, null, null, null, 0, 1440], tz: 'Asia/Tokyo', finish: false })
    expect(f.days).toEqual(['60', '', '', '', '', '0', '1440'])
    expect(ruleOf(f)).toEqual({ days: [60, null, null, null, null, 0, 1440], tz: 'Asia/Tokyo', finish: false })
    // No limit at all: seven nulls, nothing else.
    expect(ruleOf(ruleFields(undefined, 'Europe/Paris'))).toEqual({ days: [null, null, null, null, null, null, null] })
    // The zone the player reported is offered when the rule has none.
    expect(ruleFields({ days: [30, null, null, null, null, null, null] }, 'Europe/Paris').tz).toBe('Europe/Paris')
    for (const bad of ['1441', '-1', '1.5', 'ten'])
      expect(ruleOf({ days: [bad, '', '', '', '', '', ''], tz: '', finish: true })).toBe("a day's limit is between 0 and 24 hours")
  })

  it('knows codes, initials, limits and ages', () => {
    expect(['1234', '0000'].every(validCode)).toBe(true)
    expect(['123', '12345', '12a4', '١٢٣٤', ''].some(validCode)).toBe(false)
    expect(initialOf('  élodie')).toBe('É')
    expect(initialOf('')).toBe('?')
    expect(limited({ days: [null, null, null, null, null, null, null] })).toBe(false)
    expect(limited({ days: [null, 0, null, null, null, null, null] })).toBe(true)
    expect(agesOffered(13)).toEqual([0, 7, 10, 12])
    expect(agesOffered(-1)).toEqual([0, 7, 10, 12, 13, 16])
    expect(minutesLeft(3900)).toBe('1:05')
    expect(minutesLeft(-5)).toBe('0:00')
  })
})
