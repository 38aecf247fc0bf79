import { describe, expect, it } from 'vitest'
import { maxRise, nightCurve, parseLevels, soundGain, stepAdjust } from '../src/player/levels'

// A levels answer: step in tenths of a second, the usual level, then one level per step.
const byte = (lufs: number) => Math.round((lufs + 80) * 2)
function answer(usual: number, levels: (number | null)[], step = 1): Uint8Array {
  return new Uint8Array([step, byte(usual), ...levels.map((l) => (l === null ? 0 : byte(l)))])
}
const run = (n: number, v: number | null) => new Array<number | null>(n).fill(v)

describe('sound gain', () => {
  const plain = { noRaise: false, night: false }
  it.each([
    ['quiet sound raised to the target', -30, plain, 7],
    ['raise capped at +12 dB', -40, plain, 12],
    ['loud sound lowered', -14, plain, -9],
    ['cut capped at −30 dB', 10, plain, -30],
    ['no raise on Apple browsers and webOS', -30, { noRaise: true, night: false }, 0],
    ['3 dB there in night mode', -30, { noRaise: true, night: true }, 3],
    ['lowering still applies there', -14, { noRaise: true, night: false }, -9],
    ['an unmeasured sound is left alone', 0, plain, 0],
  ] as const)('%s', (_what, lufs, host, want) => {
    expect(soundGain(-23, lufs, host)).toBeCloseTo(want, 6)
  })
})

describe('night-mode curve', () => {
  it('reads the levels answer; an unknown usual level gives no curve', () => {
    const c = parseLevels(answer(-23, [-23, null, -10]))!
    expect(c.step).toBeCloseTo(0.1)
    expect(c.usual).toBe(-23)
    expect(c.levels).toEqual([-23, null, -10])
    expect(parseLevels(new Uint8Array([1, 0, 100, 100]))).toBeNull()
    expect(parseLevels(new Uint8Array([1]))).toBeNull()
  })

  it.each([
    ['13 dB above: 7.5 dB down', 13, -7.5],
    ['3 dB above: left alone', 3, 0],
    ['8 dB below: left alone', -8, 0],
    ['18 dB below: 5 dB up', -18, 5],
    ['40 dB below: at most 10 dB up', -40, 10],
  ] as const)('%s', (_what, over, want) => {
    expect(stepAdjust(-23 + over, -23)).toBeCloseTo(want, 6)
  })

  it('lowers a loud passage by 7.5 dB, starting at most 0.5 s before it, and rises back at 5 dB/s at most', () => {
    // 3 s as usual, 2 s 13 dB above, 4 s as usual, at 0.1 s a step
    const levels = [...run(30, -23), ...run(20, -10), ...run(40, -23)]
    const curve = nightCurve(parseLevels(answer(-23, levels))!)
    expect(curve).toHaveLength(90)
    for (let i = 30; i < 50; i++) expect(curve[i], `step ${i}`).toBeCloseTo(-7.5, 6)
    // before: untouched until half a second ahead, then going down
    for (let i = 0; i <= 25; i++) expect(curve[i], `step ${i}`).toBe(0)
    expect(curve[29]).toBeLessThan(-5)
    for (let i = 26; i < 30; i++) expect(curve[i]).toBeLessThanOrEqual(curve[i - 1])
    // after: never more than 0.5 dB up per 0.1 s step, back to 0 in 1.5 s
    for (let i = 1; i < 90; i++) expect(curve[i] - curve[i - 1], `step ${i}`).toBeLessThanOrEqual(maxRise * 0.1 + 1e-9)
    expect(curve[65]).toBeCloseTo(0, 6)
    expect(curve.slice(66).every((v) => v === 0)).toBe(true)
  })

  it('leaves silent steps alone and raises a quiet passage slowly', () => {
    const levels = [...run(10, null), ...run(30, -45), ...run(10, null)]
    const curve = nightCurve(parseLevels(answer(-23, levels))!)
    expect(curve.slice(0, 10).every((v) => v === 0)).toBe(true)
    // 22 dB below: 7 dB up, reached at 5 dB/s
    expect(curve[10]).toBeCloseTo(0.5, 6)
    expect(curve[30]).toBeCloseTo(7, 6)
    // the raise ends before the silence comes back
    expect(curve[40]).toBeCloseTo(0, 6)
    expect(curve.slice(40).every((v) => v === 0)).toBe(true)
  })
})
