import { describe, expect, it } from 'vitest'
import { router } from '../src/router'
import { adminNavigation, currentEntry } from '../src/lib/admin'

describe('administration addresses', () => {
  it('send the older paths to the sections that replaced them, and unknown ones to the status', async () => {
    const cases: [string, string][] = [
      ['/admin/status', '/admin'],
      ['/admin/sources', '/admin/settings?tab=storage#sources'],
      ['/admin/stores', '/admin/settings?tab=storage#stores'],
      ['/admin/backups', '/admin/settings?tab=storage'],
      ['/admin/profiles', '/admin/settings?tab=encoding#profiles'],
      ['/admin/workers', '/admin/settings?tab=encoding#workers'],
      ['/admin/not-a-page', '/admin'],
      ['/admin/', '/admin'],
    ]
    for (const [from, to] of cases) {
      const r = router.resolve(from)
      const final = r.matched.at(-1)?.redirect
      const where = final ? router.resolve(typeof final === 'function' ? (final as any)(r) : (final as any)) : r
      expect(where.fullPath, from).toBe(to)
    }
  })

  it('lists only entries whose page exists', () => {
    const entries = adminNavigation().flatMap((g) => g.entries)
    for (const e of entries) {
      const r = router.resolve(e.to)
      expect(r.matched.at(-1)?.redirect, e.to).toBeUndefined()
      expect(r.matched.length, e.to).toBeGreaterThan(1)
    }
    expect(adminNavigation().map((g) => g.group)).toEqual(['Status', 'Library', 'Users', 'Activity', 'Settings'])
    // while acquisitions are on, their group stands before the settings
    expect(adminNavigation({ acquisitions: true }).map((g) => g.group)).toEqual(['Status', 'Library', 'Users', 'Activity', 'Acquisitions', 'Settings'])
    for (const e of adminNavigation({ acquisitions: true }).flatMap((g) => g.entries)) {
      const r = router.resolve(e.to)
      expect(r.matched.at(-1)?.redirect, e.to).toBeUndefined()
    }
  })

  it('mark one entry as the page shown, also where entries share a path', () => {
    const entries = adminNavigation({ acquisitions: true, profiling: true }).flatMap((g) => g.entries)
    const cases: [string, string | null][] = [
      ['/admin', '/admin'],
      ['/admin/settings', '/admin/settings?tab=general'],
      ['/admin/settings?tab=general', '/admin/settings?tab=general'],
      ['/admin/settings?tab=general#name', '/admin/settings?tab=general'],
      ['/admin/settings?tab=general#acquisitions', '/admin/settings?tab=general#acquisitions'],
      ['/admin/settings?tab=network', '/admin/settings?tab=network'],
      ['/admin/settings?tab=storage#stores', '/admin/settings?tab=storage'],
      ['/admin/acquisitions?part=series', '/admin/acquisitions?part=series'],
      ['/admin/acquisitions?title=4', null],
      ['/admin/acquisitions-activity', '/admin/acquisitions-activity'],
      ['/admin/media/12', null],
    ]
    for (const [address, want] of cases) {
      const r = router.resolve(address)
      expect(currentEntry(entries, { path: r.path, query: r.query, hash: r.hash }), address).toBe(want)
    }
  })
})
