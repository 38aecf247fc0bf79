import { afterEach, describe, expect, it } from 'vitest'
import { ApiError } from '../src/lib/api'
import { certText, connectRefusal, connectText, httpsText, reachText, routerText } from '../src/lib/connect'
import { registerTable, setLanguage } from '../src/lib/i18n'
import fr from '../src/lang/fr-admin'

describe('remote access in words', () => {
  afterEach(() => setLanguage('en'))

  it('gives every sentence of the server about it words of the interface, numbers kept', () => {
    registerTable('fr', fr)
    setLanguage('fr')
    const cases: [string, string][] = [
      ['at least 3 characters', 'Au moins 3 caractères.'],
      ['reserved', 'Ce nom est réservé.'],
      ['this name is taken', 'Ce nom est déjà pris.'],
      ['port 7576 is taken on this machine', 'Le port 7576 est pris par un autre programme sur cette machine.'],
      ['Brindel Connect unreachable: connection refused', 'Le service de noms est injoignable\u00a0: connection refused'],
      ['Brindel Connect answered 502', 'Le service de noms a répondu par l’erreur 502.'],
      ['the name homer.on.example was given back, and another server has it now: choose another name',
        'homer.on.example a été rendu, et un autre serveur l’a maintenant\u00a0: choisissez un autre nom.'],
      ['Brindel cannot answer on port 443: address in use', 'Brindel ne peut pas répondre sur le port 443\u00a0: address in use'],
      ['the router refused (606 Action not authorized)', 'Le routeur a refusé (erreur 606 Action not authorized).'],
      ['no router answered (UPnP off, or Brindel in an isolated network)',
        'Aucun routeur n’a répondu (UPnP est désactivé, ou cette machine est sur un réseau isolé).'],
    ]
    for (const [sent, shown] of cases) expect(connectText(sent), sent).toBe(shown)
    // A sentence not known is shown as the server wrote it; a refusal of a route is read raw.
    expect(connectText('something new')).toBe('something new')
    expect(connectRefusal(new ApiError('whatever shown', 400, 'Brindel Connect is off'))).toBe('L’accès à distance est désactivé.')
  })

  it('says why built-in HTTPS does not serve: a certificate on its way, not obtained, or the listener', () => {
    const cases: [string, string][] = [
      ['certificate for media.test not obtained yet',
        'Built-in HTTPS is not serving yet: the certificate for media.test is being obtained.'],
      ['certificate for media.test not obtained: acme: http-01 challenge for media.test failed: connection refused',
        'Built-in HTTPS is not serving: no certificate for media.test could be obtained yet (acme: http-01 challenge for media.test failed: connection refused).'],
      ['listen tcp 127.0.0.1:443: address in use', 'Built-in HTTPS is not serving: listen tcp 127.0.0.1:443: address in use'],
    ]
    for (const [sent, shown] of cases) expect(httpsText(sent), sent).toBe(shown)
    registerTable('fr', fr)
    setLanguage('fr')
    expect(httpsText('certificate for media.test not obtained yet')).toBe(
      'Le HTTPS intégré ne fonctionne pas encore\u00a0: le certificat pour media.test est en cours d’obtention.')
  })

  it('shows each step’s outcome from the status', () => {
    expect(routerText({ on: true, zone: 'z', port: 7576, router: 'opened' })).toBe('Port 7576 is open on the router.')
    expect(routerText({ on: true, zone: 'z', port: 7576 })).toBe('Not run yet.')
    // A failed renewal beside a certificate still served says how long it lasts.
    expect(certText({ on: true, zone: 'z', cert: 'error', cert_until: 2e9 })).toMatch(/^Not renewed, valid until /)
    expect(certText({ on: true, zone: 'z', cert: 'error' })).toMatch(/^Not obtained yet/)
    expect(reachText({ address: '1.2.3.4', ok: true, certified: true })).toBe('Reached, with a valid certificate.')
    expect(reachText({ address: '1.2.3.4', ok: true })).toBe('Reached, but its certificate is not trusted yet.')
    expect(reachText({ address: '1.2.3.4', ok: false, error: 'the router does not give this port' }))
      .toBe('Not reached: The router gives the port to another device.')
  })
})
