// What the Films and Series pages of the acquisitions share: the list of one tab read from the
// server, the rows chosen in it ("Choose all" asks the server for every id the filter keeps,
// across pages), and the batch actions over them, whose queued task is followed through the
// event "task" until the page goes.
import { onMounted, onUnmounted, ref, type Ref } from 'vue'
import { get, post } from './api'
import { refusalOf } from './admin'
import { useChoice } from './choice'
import { subscribe } from './events'

// What a batch answered: counts by name ("task", "found", "looked_for", "queued", …).
export type BatchAnswer = Record<string, number>

export interface TrackingListOptions {
  // The list's route (GET answers the rows; with "&ids=1" the ids of all of them).
  path: string
  // The tab and filter, as the query string that follows the route's "?".
  query: Ref<string>
  // After every load (the Series page follows the series it has open).
  loaded?: () => void
  // After a batch and after each "task" event while a batch's task runs (a series' episodes).
  refresh?: () => Promise<void>
  // A batch lets go of the rows chosen (the Films page) or keeps them (the Series page).
  clearAfterBatch: boolean
  // Tells the page's owner that the lists' counts moved.
  changed: () => void
}

export function useTrackingList<Row>(o: TrackingListOptions) {
  const rows = ref([]) as Ref<Row[]>
  const ready = ref(false)
  const error = ref('')
  const result = ref('')
  const task = ref(0)
  const choice = useChoice<number>()

  async function load() {
    try {
      rows.value = await get<Row[]>(`${o.path}?${o.query.value}`)
      o.loaded?.()
      error.value = ''
    } catch (e) {
      error.value = refusalOf(e).text
    }
    ready.value = true
  }
  async function chooseAll() {
    try {
      choice.replace(await get<number[]>(`${o.path}?${o.query.value}&ids=1`))
    } catch (e) {
      error.value = refusalOf(e).text
    }
  }
  // One batch action; the answer's message (`done`) shown beside the buttons.
  async function batch(body: Record<string, unknown>, done: (out: BatchAnswer) => string) {
    result.value = ''
    try {
      const out = (await post<BatchAnswer | null>('/api/admin/tracking/batch', body)) ?? {}
      if (out.task) task.value = out.task
      result.value = done(out)
      if (o.clearAfterBatch) choice.clear()
      o.changed()
      await load()
      await o.refresh?.()
    } catch (e) {
      error.value = refusalOf(e).text
    }
  }

  let stop: (() => void) | undefined
  onMounted(() => {
    stop = subscribe((e) => {
      if (e.type !== 'task' || !task.value) return
      void load()
      void o.refresh?.()
    })
  })
  onUnmounted(() => stop?.())

  return { rows, ready, error, result, task, load, chooseAll, batch, ...choice }
}
