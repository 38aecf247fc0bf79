import { describe, expect, it } from 'vitest'
import { access, afterApiError, safeNext, type AccessFacts } from '../src/lib/access'

const base: AccessFacts = { inApp: false, onboarded: true, hasUsers: true, signedIn: true, chooseProfile: false, adminView: true }
const page = (path: string, more: Partial<{ isPublic: boolean; isAdmin: boolean; fullPath: string }> = {}) => ({
  path,
  fullPath: more.fullPath ?? path,
  isPublic: more.isPublic ?? false,
  isAdmin: more.isAdmin ?? false,
})

describe('router access rules', () => {
  it('follows the rules in their order', () => {
    const cases: [string, ReturnType<typeof page>, Partial<AccessFacts>, string | null][] = [
      ['app on a server not set up', page('/'), { inApp: true, onboarded: false }, 'not-set-up'],
      ['not set up, users, signed out', page('/'), { onboarded: false, signedIn: false }, '/login?next=%2Fonboarding'],
      ['not set up, on the sign-in page', page('/login', { isPublic: true }), { onboarded: false, signedIn: false }, null],
      ['not set up, no users', page('/work/3'), { onboarded: false, hasUsers: false, signedIn: false }, '/onboarding'],
      ['signed out', page('/work/3', { fullPath: '/work/3?x=1' }), { signedIn: false }, '/login?next=%2Fwork%2F3%3Fx%3D1'],
      ['public page signed out', page('/login', { isPublic: true }), { signedIn: false }, null],
      ['must choose a profile', page('/'), { chooseProfile: true }, '/profiles?next=%2F'],
      ['choosing, on the chooser', page('/profiles'), { chooseProfile: true }, null],
      ['administration without the view', page('/admin', { isAdmin: true }), { adminView: false }, '/'],
      ['administration with the view', page('/admin', { isAdmin: true }), {}, null],
    ]
    for (const [name, to, facts, want] of cases) expect(access(to, { ...base, ...facts }), name).toBe(want)
  })

  it('sends failed answers to the sign-in page or the profile chooser', () => {
    expect(afterApiError(401, 'sign in', '/api/home', '/')).toBe('/login?next=%2F')
    expect(afterApiError(409, 'choose a profile', '/api/home', '/work/2')).toBe('/profiles?next=%2Fwork%2F2')
    expect(afterApiError(409, 'choose a profile', '/api/profiles/select', '/profiles')).toBeNull()
    expect(afterApiError(401, 'wrong password', '/api/auth/login', '/login')).toBeNull()
    expect(afterApiError(404, 'not found', '/api/works/9', '/work/9')).toBeNull()
  })

  it('goes after sign-in only to a page of this site', () => {
    const cases: [unknown, string][] = [
      ['/work/3?x=1', '/work/3?x=1'],
      ['/onboarding', '/onboarding'],
      [undefined, '/'],
      [['/a', '/b'], '/'],
      ['https://elsewhere.example/', '/'],
      ['//elsewhere.example/x', '/'],
      ['/\\elsewhere.example', '/'],
      ['work/3', '/'],
    ]
    for (const [next, want] of cases) expect(safeNext(next), String(next)).toBe(want)
  })
})
