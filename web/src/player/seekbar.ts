// What the player shows as its position, and the seek bar's value.
//
// A seek is shown at once: from the moment it is asked until the media element has landed,
// the position shown is the target, never the element's old time (after Play or Resume the
// element reads 0 until the start position is applied, and a step of ← in that window steps
// back from the start position). The seek bar follows the position shown, except while the
// pointer holds it: then it shows what the pointer chose, and the seek goes once, where the
// pointer let go.

export class ShownPosition {
  private target: number | null = null

  // A seek to t was asked (also the start position before the first frame).
  aim(t: number): number {
    this.target = t
    return t
  }

  // The position to show at a time update of the element.
  update(currentTime: number, seeking: boolean): number {
    if (this.target === null) return currentTime
    if (seeking || Math.abs(currentTime - this.target) > 1) return this.target
    this.target = null
    return currentTime
  }

  // The element has landed: its own time from now on.
  seeked(currentTime: number): number {
    this.target = null
    return currentTime
  }

  get pending(): boolean {
    return this.target !== null
  }
}

export class SeekBarHold {
  private chosen: number | null = null
  private holding = false
  private letGo = false // the pointer let go and seeked; the bar's change event of that gesture is spent

  // The value the bar shows.
  value(position: number): number {
    return this.chosen ?? position
  }

  get held(): boolean {
    return this.holding
  }

  // The pointer went down on the bar at the bar's value.
  press(at: number) {
    this.holding = true
    this.letGo = false
    this.chosen = Number.isFinite(at) ? at : null
  }

  // The bar's value moved (a drag, the click's own place, a key of the bar).
  move(at: number) {
    if (this.holding && Number.isFinite(at)) this.chosen = at
  }

  // The pointer let go: where to seek, or null when the hold was already settled.
  release(): number | null {
    if (!this.holding) return null
    const to = this.chosen
    this.holding = false
    this.chosen = null
    this.letGo = to !== null
    return to
  }

  // The bar's change event: where to seek, or null when the pointer's release has seeked for
  // this gesture already. A change while held (it may come before the pointer's release)
  // settles the hold.
  changed(at: number): number | null {
    if (!Number.isFinite(at)) return null
    if (this.holding) {
      this.holding = false
      this.chosen = null
      return at
    }
    if (this.letGo) {
      this.letGo = false
      return null
    }
    return at
  }

  // A key of the keyboard on the bar: a pointer's gesture is over.
  key() {
    this.letGo = false
  }
}
