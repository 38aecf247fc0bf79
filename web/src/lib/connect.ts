// Remote access as the Network tab's card shows it: the status of GET /api/admin/connect, the
// words of the server's sentences about it (refusals of its routes, the errors of a pass), and
// what each step of the pass shows; and why built-in HTTPS does not serve.
import { ApiError } from './api'
import { locale, t } from './i18n'

export interface Reach { address: string; ok: boolean; certified?: boolean; error?: string }
export interface Published { name: string; fqdn: string; ipv4?: string; ipv6?: string; port?: number; updated?: number; recovery?: number }
export interface ConnectStatus {
  on: boolean
  name?: string
  fqdn?: string
  url?: string
  suggest?: string
  zone: string
  port?: number
  chosen?: boolean
  local?: string
  local_url?: string
  router?: string
  tried?: number[]
  router_error?: string
  address?: Published
  cert?: string
  cert_until?: number
  cert_error?: string
  probe?: { ipv4?: Reach; ipv6?: Reach }
  checked?: number
  busy?: string
  code?: string
  error?: string
}
export interface Availability { name: string; fqdn: string; available: boolean; reason?: string }

// The steps of a pass in their order.
export const passSteps = ['router', 'address', 'certificate', 'probe'] as const

// The server's sentences about remote access, by pattern, in the interface language.
const sentences: [RegExp, (m: RegExpMatchArray) => string][] = [
  [/^at least 3 characters$/, () => t('At least 3 characters.')],
  [/^32 characters at most$/, () => t('32 characters at most.')],
  [/^no hyphen at either end$/, () => t('No hyphen at either end.')],
  [/^no two hyphens in a row$/, () => t('No two hyphens in a row.')],
  [/^reserved$/, () => t('This name is reserved.')],
  [/^letters \(a-z\), digits and hyphens only$/, () => t('Letters (a-z), digits and hyphens only.')],
  [/^(?:this name is )?taken$/, () => t('This name is taken.')],
  [/^built-in HTTPS is on: set it to another mode first$/, () => t('Built-in HTTPS is on: choose another way to be reached first.')],
  [/^443, or a port from 1024 to 65535$/, () => t('443, or a port from 1024 to 65535.')],
  [/^port (\d+) is taken on this machine$/, (m) => t('Port {port} is taken by another program on this machine.', { port: m[1] })],
  [/^Brindel Connect is off$/, () => t('Remote access is off.')],
  [/^Brindel Connect unreachable: (.*)$/s, (m) => t('The naming service cannot be reached: {why}', { why: m[1] })],
  [/^Brindel Connect answered (\d+)$/, (m) => t('The naming service answered with the error {status}.', { status: m[1] })],
  [/^the name (\S+) was given back, and another server has it now: choose another name$/, (m) =>
    t('{name} was given back, and another server has it now: choose another name.', { name: m[1] })],
  [/^Brindel cannot answer on port (\d+): (.*)$/s, (m) => t('Brindel cannot answer on port {port}: {why}', { port: m[1], why: m[2] })],
  [/^no router answered/, () => t('No router answered (UPnP is off, or this machine is on an isolated network).')],
  [/^the router does not give this port$/, () => t('The router gives the port to another device.')],
  [/^the router refused \((\d+) ?(.*)\)$/, (m) => t('The router refused (error {code} {why}).', { code: m[1], why: m[2] })],
]

// A sentence of the server in words of the interface; one not known is shown as it is.
export function connectText(msg: string): string {
  for (const [re, words] of sentences) {
    const m = msg.match(re)
    if (m) return words(m)
  }
  return msg
}

// A refusal of a remote-access route in the interface's words.
export function connectRefusal(err: unknown): string {
  if (err instanceof ApiError) return err.status === 0 ? err.message : connectText(err.raw)
  return connectText(String((err as Error)?.message ?? err))
}

// Whether the card asks for the status again: while a pass runs.
export const polling = (s: ConnectStatus | null) => !!s?.busy

const when = (s: number) => new Date(s * 1000).toLocaleString(locale())

// What the router step shows.
export function routerText(s: ConnectStatus): string {
  switch (s.router) {
    case 'opened': return t('Port {port} is open on the router.', { port: s.port ?? 0 })
    case 'none': return t('No router answered: open port {port} on it by hand.', { port: s.port ?? 0 })
    case 'taken': return t('The router gives the port to another device.')
    case 'refused': return t('The router refused to open the port.')
    default: return t('Not run yet.')
  }
}

// What the certificate step shows.
export function certText(s: ConnectStatus): string {
  if (s.cert === 'ok') return t('Valid until {when}.', { when: when(s.cert_until ?? 0) })
  if (s.cert === 'error' && s.cert_until) return t('Not renewed, valid until {when}.', { when: when(s.cert_until) })
  if (s.cert === 'error') return t('Not obtained yet: a certificate of its own serves meanwhile.')
  return t('Not run yet.')
}

// One address family's outcome of the probe.
export function reachText(r: Reach): string {
  if (!r.ok) return r.error ? t('Not reached: {why}', { why: connectText(r.error) }) : t('Not reached.')
  return r.certified ? t('Reached, with a valid certificate.') : t('Reached, but its certificate is not trusted yet.')
}

export const timeText = when

// Why built-in HTTPS does not serve, from the network view's https_error: its certificate not
// obtained yet (with the authority's last error once a try failed), else the listener's error.
export function httpsText(error: string): string {
  const m = error.match(/^certificate for (\S+) not obtained(?: (yet)|: (.*))$/s)
  if (!m) return t('Built-in HTTPS is not serving: {why}', { why: error })
  if (m[2]) return t('Built-in HTTPS is not serving yet: the certificate for {domain} is being obtained.', { domain: m[1] })
  return t('Built-in HTTPS is not serving: no certificate for {domain} could be obtained yet ({why}).', { domain: m[1], why: m[3] })
}
