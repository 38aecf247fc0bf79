// What comes at the end of a playback that has a next episode (or part): with the viewer's
// `next_auto` on, a countdown of a few seconds that starts it unless cancelled; otherwise,
// or once cancelled, a card that waits for a click. The next one never starts by itself on a
// day whose viewing time is up (the episode was only allowed to finish).

export const countdownSeconds = 5

export class UpNext {
  left = 0 // seconds still to count; 0 when no countdown runs
  private timer: ReturnType<typeof setInterval> | undefined

  constructor(
    private start: () => void,
    private changed: (left: number) => void = () => {},
  ) {}

  // The playback ended: counts down when the next one may start by itself.
  ended(auto: boolean) {
    this.cancel()
    if (!auto) return
    this.left = countdownSeconds
    this.changed(this.left)
    this.timer = setInterval(() => {
      this.left--
      this.changed(this.left)
      if (this.left > 0) return
      this.cancel()
      this.start()
    }, 1000)
  }

  get counting(): boolean {
    return this.timer !== undefined
  }

  cancel() {
    if (this.timer === undefined) return
    clearInterval(this.timer)
    this.timer = undefined
    this.left = 0
    this.changed(0)
  }
}
