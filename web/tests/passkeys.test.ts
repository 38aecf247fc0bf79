import { describe, expect, it } from 'vitest'
import { creationOptions, fromB64url, requestOptions, toB64url } from '../src/lib/passkeys'

// The server sends byte values as unpadded base64url text; navigator.credentials takes bytes.
describe('passkey options', () => {
  it('decode and encode base64url of every length, the URL alphabet included', () => {
    for (const bytes of [[], [0], [0xfb], [0xfb, 0xff], [0xfb, 0xff, 0xbf], [1, 2, 3, 4, 250, 251, 252, 253, 254, 255]]) {
      const text = toB64url(new Uint8Array(bytes))
      expect(text).not.toMatch(/[+/=]/)
      expect([...new Uint8Array(fromB64url(text))]).toEqual(bytes)
    }
    expect(toB64url(new Uint8Array([0xfb, 0xff]))).toBe('-_8')
  })

  it('turn the byte members of both ceremonies into bytes and leave the rest', () => {
    const c = creationOptions({
      challenge: 'AQID',
      rp: { id: 'brindel.test', name: 'Brindel' },
      user: { id: 'AAAAAAAAAAc', name: 'pia', displayName: 'Pia' },
      pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
      excludeCredentials: [{ type: 'public-key', id: '-_8', transports: ['internal'] }],
    })
    expect([...new Uint8Array(c.challenge as ArrayBuffer)]).toEqual([1, 2, 3])
    expect([...new Uint8Array(c.user.id as ArrayBuffer)]).toEqual([0, 0, 0, 0, 0, 0, 0, 7])
    expect([...new Uint8Array(c.excludeCredentials![0].id as ArrayBuffer)]).toEqual([0xfb, 0xff])
    expect(c.excludeCredentials![0].transports).toEqual(['internal'])
    expect(c.rp.id).toBe('brindel.test')
    const r = requestOptions({ challenge: 'AQID', rpId: 'brindel.test', userVerification: 'preferred' })
    expect(r.allowCredentials).toEqual([])
    expect(r.rpId).toBe('brindel.test')
  })
})
