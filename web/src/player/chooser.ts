// The client's own quality chooser. Every loaded video fragment gives a speed (bits over the
// time from request to last byte); two moving averages follow it, a quick one (quicker still
// on a drop) and a slow one.
// The cautious drive trusts the lower of the two and keeps a quarter in hand; the aggressive
// drive trusts the quick one and keeps a tenth. With much buffered the chooser dares more, with
// little it dares less, and a switch up needs the estimate to hold for two fragments.
// Measured bandwidth is remembered per network as the next start's estimate.

export type Drive = 'cautious' | 'aggressive'

export interface Rung {
  height: number
  bitrate: number // bits per second, video and audio
}

export class QualityChooser {
  private quick = 0
  private slow = 0
  private samples = 0
  private upVotes = 0
  current = -1

  constructor(
    public rungs: Rung[],
    public drive: Drive,
    startBps: number,
  ) {
    if (startBps > 0) {
      this.quick = this.slow = startBps
    }
  }

  // One video fragment of `bytes` loaded in `ms`.
  sample(bytes: number, ms: number) {
    if (!(bytes > 0) || !(ms >= 0)) return
    const bps = (bytes * 8 * 1000) / Math.max(ms, 1)
    if (this.samples === 0 && this.quick === 0) {
      this.quick = this.slow = bps
    } else {
      // the quick average follows a drop more closely than a rise
      this.quick += (bps < this.quick ? 0.8 : 0.5) * (bps - this.quick)
      this.slow += 0.15 * (bps - this.slow)
    }
    this.samples++
  }

  get measured(): number {
    return this.samples
  }

  // The bandwidth the chooser plans with.
  estimate(): number {
    return this.drive === 'aggressive' ? this.quick : Math.min(this.quick, this.slow)
  }

  // The rung to load next, given what is buffered ahead (s) and the tallest picture worth
  // sending (lines, 0 for no limit). -1 while nothing is known.
  choose(ahead: number, maxHeight: number): number {
    if (!this.rungs.length) return -1
    const est = this.estimate()
    if (!(est > 0)) return -1
    let share = this.drive === 'aggressive' ? 0.9 : 0.75
    if (ahead < 8) share *= 0.7
    else if (ahead > 30) share = Math.min(1, share + 0.15)
    const budget = est * share
    let top = this.rungs.length - 1
    if (maxHeight > 0) {
      // the smallest rung that fills the player, so a player between two sizes gets the larger
      const fill = this.rungs.findIndex((r) => r.height >= maxHeight)
      if (fill >= 0) top = fill
    }
    let pick = 0
    for (let i = 0; i <= top; i++) if (this.rungs[i].bitrate <= budget) pick = i
    if (this.current >= 0 && pick > this.current) {
      this.upVotes++
      if (this.upVotes < 2) return this.current
    } else {
      this.upVotes = 0
    }
    this.current = pick
    return pick
  }
}

// Remembered bandwidth: "brindel.bw" and "brindel.bw.local" (bits per second, with ".at"),
// and "brindel.bw.nets", the 20 most recent networks by the server's network key.
const netsKey = 'brindel.bw.nets'
const keepNets = 20

export function rememberBandwidth(bps: number, local: boolean, net: string, now = Date.now(), storage: Storage = localStorage) {
  if (!(bps > 0)) return
  const v = String(Math.round(bps))
  try {
    const key = local ? 'brindel.bw.local' : 'brindel.bw'
    storage.setItem(key, v)
    storage.setItem(key + '.at', String(now))
    if (!net) return
    let nets: Record<string, { bps: number; at: number }> = {}
    try {
      nets = JSON.parse(storage.getItem(netsKey) || '{}') || {}
    } catch {}
    nets[net] = { bps: Math.round(bps), at: now }
    const kept = Object.entries(nets)
      .filter(([, x]) => x && typeof x.at === 'number')
      .sort((a, b) => b[1].at - a[1].at)
      .slice(0, keepNets)
    storage.setItem(netsKey, JSON.stringify(Object.fromEntries(kept)))
  } catch {}
}

export function rememberedBandwidth(local: boolean, net: string, storage: Storage = localStorage): number {
  try {
    if (net) {
      const nets = JSON.parse(storage.getItem(netsKey) || '{}')
      const x = nets?.[net]
      if (x && x.bps > 0) return x.bps
    }
    const v = Number(storage.getItem(local ? 'brindel.bw.local' : 'brindel.bw'))
    return v > 0 ? v : 0
  } catch {
    return 0
  }
}

export function storedDrive(): Drive {
  try {
    return localStorage.getItem('brindel.drive') === 'aggressive' ? 'aggressive' : 'cautious'
  } catch {
    return 'cautious'
  }
}
