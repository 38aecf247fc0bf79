// Title cards fetch their title's data ahead of need: once the pointer has rested on the
// card for 150 ms, or the card has held the keyboard focus for 300 ms.
import type { Directive } from 'vue'
import { prefetch } from './api'

export const pointerRest = 150
export const focusHold = 300

export function fetchAheadOn(el: HTMLElement, path: () => string): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined
  const arm = (ms: number) => () => {
    clearTimeout(timer)
    timer = setTimeout(() => prefetch(path()), ms)
  }
  const disarm = () => clearTimeout(timer)
  const onPointer = arm(pointerRest)
  const onFocus = arm(focusHold)
  el.addEventListener('pointerenter', onPointer)
  el.addEventListener('pointerleave', disarm)
  el.addEventListener('focusin', onFocus)
  el.addEventListener('focusout', disarm)
  return () => {
    disarm()
    el.removeEventListener('pointerenter', onPointer)
    el.removeEventListener('pointerleave', disarm)
    el.removeEventListener('focusin', onFocus)
    el.removeEventListener('focusout', disarm)
  }
}

// v-ahead="'/api/works/12'" on a title card.
const detach = new WeakMap<HTMLElement, () => void>()
const paths = new WeakMap<HTMLElement, string>()
export const vAhead: Directive<HTMLElement, string> = {
  mounted(el, binding) {
    paths.set(el, binding.value)
    detach.set(el, fetchAheadOn(el, () => paths.get(el) ?? binding.value))
  },
  updated(el, binding) {
    paths.set(el, binding.value)
  },
  unmounted(el) {
    detach.get(el)?.()
    detach.delete(el)
  },
}
