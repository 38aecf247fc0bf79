import { describe, expect, it } from 'vitest'
import { nextTick, watch } from 'vue'
import { useChoice } from '../src/lib/choice'

describe('the rows chosen in a list', () => {
  it('replaces its set on every change, so that watchers and computed values see each one', async () => {
    const c = useChoice<number>()
    const seen: number[][] = []
    watch(c.chosen, (s) => seen.push([...s]))
    c.toggle(3, true)
    await nextTick()
    c.toggle(3) // flips back
    await nextTick()
    c.setMany([1, 2, 4], true)
    await nextTick()
    c.setMany([2, 9], false) // letting go of an id never chosen is no fault
    await nextTick()
    c.keepOnly((id) => id !== 4)
    await nextTick()
    c.replace([7, 7, 8])
    await nextTick()
    c.clear()
    await nextTick()
    expect(seen).toEqual([[3], [], [1, 2, 4], [1, 4], [1], [7, 8], []])
  })

  it('hands out its ids as a copy the caller may keep', () => {
    const c = useChoice<string>()
    c.replace(['1x2', '1x3'])
    const ids = c.ids()
    c.toggle('1x2', false)
    expect(ids).toEqual(['1x2', '1x3'])
    expect(c.ids()).toEqual(['1x3'])
    expect(c.chosen.value.has('1x3')).toBe(true)
  })
})
