// The arithmetic of sound levelling, kept free of Web Audio so that it can be checked alone.
//
// A sound's gain brings its integrated loudness to the target, within [−30, +12] dB; Apple
// browsers and webOS get no raise (0 dB, 3 dB in night mode), as their outputs clip. Night
// mode adds a curve made from the sound's momentary loudness: loud passages are lowered, very
// quiet ones raised, the lowering starts ahead of a loud passage and the curve never rises
// faster than 5 dB per second.

export const minGain = -30
export const maxGain = 12

export interface GainHost {
  // Apple browsers and webOS
  noRaise: boolean
  night: boolean
}

// The gain in dB of a sound of integrated loudness `lufs` (0 or not a number: unmeasured,
// no change) towards `target`.
export function soundGain(target: number, lufs: number | undefined, host: GainHost): number {
  if (!lufs || !Number.isFinite(lufs) || !Number.isFinite(target)) return 0
  const top = host.noRaise ? (host.night ? 3 : 0) : maxGain
  return Math.min(top, Math.max(minGain, target - lufs))
}

// The level curve of /s/{tok}/{id}/levels: byte 0 the step in tenths of a second, byte 1 the
// usual level, then one level per step; levels are value/2 − 80 LUFS, 0 for silence. Null
// when the usual level is unknown (0) or the answer is too short.
export interface LevelCurve {
  step: number // seconds
  usual: number // LUFS
  levels: (number | null)[] // LUFS, null for silence
}

export function parseLevels(bytes: Uint8Array): LevelCurve | null {
  if (bytes.length < 2 || bytes[0] === 0 || bytes[1] === 0) return null
  const levels: (number | null)[] = []
  for (let i = 2; i < bytes.length; i++) levels.push(bytes[i] === 0 ? null : bytes[i] / 2 - 80)
  return { step: bytes[0] / 10, usual: bytes[1] / 2 - 80, levels }
}

export const lookAhead = 0.5 // s
export const maxRise = 5 // dB per s

// What one step asks for alone: 0.75 dB down per dB above usual + 3; 0.5 dB up per dB below
// usual − 8, at most 10 dB; silence untouched.
export function stepAdjust(level: number | null, usual: number): number {
  if (level === null) return 0
  const over = level - usual - 3
  if (over > 0) return -0.75 * over
  const under = usual - 8 - level
  if (under > 0) return Math.min(10, 0.5 * under)
  return 0
}

// The night-mode curve in dB, one value per step.
export function nightCurve(c: LevelCurve): number[] {
  const raw = c.levels.map((l) => stepAdjust(l, c.usual))
  const n = raw.length
  const w = Math.max(1, Math.round(lookAhead / c.step))
  // The smallest value reachable by a linear approach over the next half second: a value k
  // steps ahead pulls the curve towards it by the share (w − k)/w of the way.
  const ahead = new Array<number>(n)
  for (let i = 0; i < n; i++) {
    let v = raw[i]
    for (let k = 1; k <= w && i + k < n; k++) {
      const reach = raw[i + k] + ((raw[i] - raw[i + k]) * k) / w
      if (reach < v) v = reach
    }
    ahead[i] = v
  }
  // Rises are slowed to 5 dB per second; falls are already spread by the look-ahead.
  const rise = maxRise * c.step
  const out = new Array<number>(n)
  for (let i = 0; i < n; i++) out[i] = i > 0 && ahead[i] > out[i - 1] + rise ? out[i - 1] + rise : ahead[i]
  return out
}

// The curve's value at a position in seconds (0 outside it).
export function curveAt(curve: number[], step: number, t: number): number {
  const i = Math.floor(t / step)
  return i >= 0 && i < curve.length ? curve[i] : 0
}

// The limiter after the gain.
export const limiter = { threshold: -1, knee: 0, ratio: 20, attack: 0.003, release: 0.25 }

export const dbToGain = (db: number) => Math.pow(10, db / 20)
