import { describe, expect, it } from 'vitest'
import { languages } from '../src/lib/i18n'

// Every text has its translation in every language, with the same placeholders.
const viewer = import.meta.glob<{ default: Record<string, unknown> }>('../src/lang/[a-z][a-z].ts', { eager: true })
const admin = import.meta.glob<{ default: Record<string, unknown> }>('../src/lang/[a-z][a-z]-admin.ts', { eager: true })

function placeholders(s: string): string[] {
  return [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
}

// The sources, to find every literal text they show.
const sources = import.meta.glob<string>(['../src/**/*.vue', '../src/**/*.ts', '!../src/lang/**'], {
  query: '?raw',
  import: 'default',
  eager: true,
})

function shownTexts(): Map<string, string> {
  const found = new Map<string, string>()
  for (const [file, text] of Object.entries(sources)) {
    for (const m of text.matchAll(/\bt\(\s*(?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)")/g)) {
      found.set((m[1] ?? m[2]).replace(/\\(.)/g, '$1'), file)
    }
  }
  return found
}

describe('language tables', () => {
  it('translate every text the sources show', () => {
    const texts = shownTexts()
    expect(texts.size).toBeGreaterThan(20)
    expect(texts.has('Admin view')).toBe(true)
    const codes = languages.map(([c]) => c).filter((c) => c !== 'en')
    for (const code of codes) {
      const known = { ...viewer[`../src/lang/${code}.ts`].default, ...admin[`../src/lang/${code}-admin.ts`].default }
      for (const [text, file] of texts) expect(known[text], `${code}: "${text}" (${file})`).toBeDefined()
    }
  })

  for (const [kind, tables] of [['viewer', viewer], ['admin', admin]] as const) {
    it(`${kind} tables cover the same texts in every language`, () => {
      const codes = languages.map(([c]) => c).filter((c) => c !== 'en')
      const suffix = kind === 'admin' ? '-admin' : ''
      const keys = Object.keys(tables[`../src/lang/fr${suffix}.ts`].default).sort()
      expect(keys.length).toBeGreaterThan(10)
      for (const code of codes) {
        const t = tables[`../src/lang/${code}${suffix}.ts`]
        expect(t, code).toBeDefined()
        expect(Object.keys(t.default).sort(), code).toEqual(keys)
        for (const k of keys) {
          const v = t.default[k]
          // a counted text: every plural form keeps the placeholders, and "other" is there
          const forms = typeof v === 'object' && v ? Object.values(v as Record<string, string>) : [String(v)]
          if (typeof v === 'object') expect((v as Record<string, string>).other, `${code}: ${k} has no "other"`).toBeDefined()
          for (const f of forms) expect(placeholders(f), `${code}: ${k}`).toEqual(placeholders(k))
        }
      }
    })
  }
})
