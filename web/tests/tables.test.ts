import { describe, expect, it } from 'vitest'
import { languages } from '../src/lib/i18n'

// Every text has its translation in every language, with the same placeholders.
const viewer = import.meta.glob<{ default: Record<string, unknown> }>('../src/lang/[a-z][a-z].ts', { eager: true })
const admin = import.meta.glob<{ default: Record<string, unknown> }>('../src/lang/[a-z][a-z]-admin.ts', { eager: true })

function placeholders(s: string): string[] {
  return [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
}

describe('language tables', () => {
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
        for (const k of keys) expect(placeholders(String(t.default[k])), `${code}: ${k}`).toEqual(placeholders(k))
      }
    })
  }
})
