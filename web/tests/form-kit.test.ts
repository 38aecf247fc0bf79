import { type App, createApp, defineComponent, h, nextTick, ref } from 'vue'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { answer, settle } from './kit'
import DataTable from '../src/components/form/DataTable.vue'
import FilePicker from '../src/components/form/FilePicker.vue'
import FolderPicker from '../src/components/form/FolderPicker.vue'
import FormButton from '../src/components/form/FormButton.vue'
import FormField from '../src/components/form/FormField.vue'
import FormSelect from '../src/components/form/FormSelect.vue'

// The shared form components as the pages use them: what they draw and what they give back.
const apps: App[] = []
async function mount(render: () => ReturnType<typeof h>) {
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp(defineComponent({ render }))
  app.mount(el)
  apps.push(app)
  await settle()
  return el
}
afterEach(() => {
  apps.splice(0).forEach((a) => a.unmount())
  document.body.innerHTML = ''
  vi.unstubAllGlobals()
})

describe('FormButton', () => {
  it.each([
    ['idle', {}, false, false],
    ['disabled', { disabled: true }, true, false],
    ['busy', { busy: true }, true, true],
  ])('%s: pressed only when it may be', async (_, props, off, busy) => {
    const clicks = vi.fn()
    const el = await mount(() => h(FormButton, { ...props, onClick: clicks }, () => 'Save'))
    const b = el.querySelector('button')!
    b.click()
    expect(b.disabled).toBe(off)
    expect(b.getAttribute('aria-busy')).toBe(busy ? 'true' : null)
    expect(b.textContent?.trim()).toBe('Save')
    expect(clicks).toHaveBeenCalledTimes(off ? 0 : 1)
  })

  it('submits its form unless told to be a plain button', async () => {
    const submits = vi.fn()
    const el = await mount(() => h('form', { onSubmit: (e: Event) => { e.preventDefault(); submits() } }, [
      h(FormButton, { class: 'go' }, () => 'Go'),
      h(FormButton, { class: 'other', kind: 'secondary', type: 'button' }, () => 'Other'),
    ]))
    ;(el.querySelector('.other') as HTMLButtonElement).click()
    expect(submits).not.toHaveBeenCalled()
    ;(el.querySelector('.go') as HTMLButtonElement).click()
    expect(submits).toHaveBeenCalledTimes(1)
    expect(el.querySelector('.other')!.classList.contains('secondary')).toBe(true)
  })
})

describe('FormField', () => {
  it('names its control and shows the refusal in place of the hint', async () => {
    const error = ref('')
    const el = await mount(() => h(FormField, { label: 'Address', hint: 'http://…', error: error.value }, () => h('input', { name: 'url' })))
    const label = el.querySelector('label')!
    expect(label.contains(el.querySelector('input[name=url]'))).toBe(true)
    expect(label.textContent).toContain('http://…')
    error.value = "an indexer's address starts with http:// or https://"
    await nextTick()
    expect(el.querySelector('[role=alert]')?.textContent).toBe("an indexer's address starts with http:// or https://")
    expect(label.textContent).not.toContain('http://…')
  })
})

describe('FormSelect', () => {
  it('gives the chosen value, as a number with .number, from options or its slot', async () => {
    const kind = ref<string | number>('movie')
    const el = await mount(() => h(FormSelect, {
      modelValue: kind.value, 'onUpdate:modelValue': (v: unknown) => (kind.value = v as number), modelModifiers: { number: true },
      options: [{ value: 'movie', label: 'Film' }],
    }, () => h('option', { value: '3' }, 'Three')))
    const s = el.querySelector('select')!
    expect([...s.options].map((o) => o.textContent)).toEqual(['Film', 'Three'])
    s.value = '3'
    s.dispatchEvent(new Event('change'))
    expect(kind.value).toBe(3)
  })
})

describe('DataTable', () => {
  const columns = ['Name', { label: 'Size', numeric: true }]
  const table = (rows: { id: number; name: string }[], loading = false) =>
    mount(() => h(DataTable<{ id: number; name: string }>, {
      rows, columns, empty: 'No download yet.', loading, rowKey: (r) => r.id, 'data-test': 'list',
      rowAttrs: (r) => ({ 'data-id': r.id }),
    }, {
      row: ({ row }: { row: { name: string } }) => [h('td', row.name), h('td', '1')],
      actions: ({ row }: { row: { id: number } }) => h('button', { 'data-act': row.id }, 'Remove'),
    }))

  it('draws a row per item with its actions last, the attributes on the table', async () => {
    const el = await table([{ id: 1, name: 'a' }, { id: 2, name: 'b' }])
    expect(el.querySelector('table')!.getAttribute('data-test')).toBe('list')
    expect([...el.querySelectorAll('th')].map((th) => th.textContent)).toEqual(['Name', 'Size', ''])
    expect(el.querySelector('th.numeric')?.textContent).toBe('Size')
    const rows = [...el.querySelectorAll('tbody tr')]
    expect(rows.map((r) => r.getAttribute('data-id'))).toEqual(['1', '2'])
    expect(rows[1].lastElementChild!.querySelector('button')?.getAttribute('data-act')).toBe('2')
    expect(el.querySelector('.empty')).toBeNull()
  })

  it.each([
    ['empty', false, true],
    ['still loading', true, false],
  ])('%s: no empty table, and the empty words only once known', async (_, loading, words) => {
    const el = await table([], loading)
    expect(el.querySelector('table')).toBeNull()
    expect(el.querySelector('.empty')?.textContent ?? '').toBe(words ? 'No download yet.' : '')
  })
})

describe('FilePicker and FolderPicker', () => {
  it('gives the files chosen, named by its words', async () => {
    const chosen = vi.fn()
    const el = await mount(() => h(FilePicker, { label: 'A .torrent file', accept: '.torrent', showName: true, onChosen: chosen }))
    const input = el.querySelector<HTMLInputElement>('input[type=file]')!
    expect(input.closest('label')?.textContent?.trim()).toBe('A .torrent file')
    const file = new File(['d4:infoe'], 'ubuntu.torrent')
    Object.defineProperty(input, 'files', { value: [file] })
    input.dispatchEvent(new Event('change'))
    await nextTick()
    expect(chosen).toHaveBeenCalledWith([file])
    expect(el.querySelector('.chosen')?.textContent).toBe('ubuntu.torrent')
  })

  it('takes the folder the browser shows, and what is typed', async () => {
    const folders: Record<string, { path: string; parent: string; dirs: string[] }> = {
      '/srv': { path: '/srv', parent: '/', dirs: ['films'] },
      '/srv/films': { path: '/srv/films', parent: '/srv', dirs: [] },
    }
    vi.stubGlobal('fetch', async (path: string) => answer(folders[decodeURIComponent(path.split('path=')[1])]))
    const folder = ref('')
    const el = await mount(() => h(FolderPicker, { modelValue: folder.value, 'onUpdate:modelValue': (v: string) => (folder.value = v),
      useLabel: 'Use this folder', label: 'Folder here' }))
    const input = el.querySelector<HTMLInputElement>('input[aria-label="Folder here"]')!
    input.value = '/srv'
    input.dispatchEvent(new Event('input'))
    expect(folder.value).toBe('/srv')
    ;(el.querySelector('[aria-expanded]') as HTMLButtonElement).click()
    await settle()
    expect(el.querySelector('.browser .path')?.textContent).toBe('/srv')
    ;(el.querySelector('.browser .dir') as HTMLButtonElement).click()
    await settle()
    ;(el.querySelector('.use-folder') as HTMLButtonElement).click()
    await settle()
    expect(folder.value).toBe('/srv/films')
    expect(input.value).toBe('/srv/films')
    expect(el.querySelector('.browser')).toBeNull()
  })
})
