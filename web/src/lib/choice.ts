// The rows chosen in an administrator's list (the Films and Series pages, the upgrades, a
// title's releases, the downloads): a set of ids that is replaced, never changed in place, so
// that everything reading `chosen` sees each change, with the few operations the lists share.
import { ref, type Ref } from 'vue'

export interface Choice<K> {
  chosen: Ref<Set<K>>
  // Chooses or lets go of one id; without `on` it flips.
  toggle: (id: K, on?: boolean) => void
  // Chooses or lets go of several ids at once (a whole season).
  setMany: (ids: Iterable<K>, on: boolean) => void
  // Chooses exactly these ids (the list's "Choose all").
  replace: (ids: Iterable<K>) => void
  // Keeps only the ids still present after a reload.
  keepOnly: (present: (id: K) => boolean) => void
  clear: () => void
  ids: () => K[]
}

export function useChoice<K>(): Choice<K> {
  const chosen = ref(new Set<K>()) as Ref<Set<K>>
  const setMany = (ids: Iterable<K>, on: boolean) => {
    const s = new Set(chosen.value)
    for (const id of ids) {
      if (on) s.add(id)
      else s.delete(id)
    }
    chosen.value = s
  }
  return {
    chosen,
    toggle: (id, on = !chosen.value.has(id)) => setMany([id], on),
    setMany,
    replace: (ids) => { chosen.value = new Set(ids) },
    keepOnly: (present) => { chosen.value = new Set([...chosen.value].filter(present)) },
    clear: () => { chosen.value = new Set() },
    ids: () => [...chosen.value],
  }
}
