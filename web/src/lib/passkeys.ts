// Passkeys in the browser: the server's options arrive in the standard's JSON form, with
// byte values as base64url text; navigator.credentials wants them as bytes, and its answer
// goes back in the same JSON form.
import { post } from './api'
import { deviceName } from './native'

export function fromB64url(s: string): ArrayBuffer {
  const b64 = s.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((s.length + 3) % 4)
  const bin = atob(b64)
  const out = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
  return out.buffer
}

export function toB64url(b: ArrayBuffer | ArrayBufferView | null | undefined): string {
  if (!b) return ''
  const bytes = b instanceof ArrayBuffer ? new Uint8Array(b) : new Uint8Array(b.buffer, b.byteOffset, b.byteLength)
  let bin = ''
  for (const x of bytes) bin += String.fromCharCode(x)
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

export function passkeysOffered(): boolean {
  return typeof window !== 'undefined' && typeof window.PublicKeyCredential === 'function' && !!navigator.credentials
}

// A byte member in the JSON form: base64url text where the browser wants bytes.
type Encoded<T, K extends keyof T> = Omit<T, K> & { [P in K]: string }
type DescriptorJSON = Encoded<PublicKeyCredentialDescriptor, 'id'>
export type CreationOptionsJSON = Omit<Encoded<PublicKeyCredentialCreationOptions, 'challenge'>, 'user' | 'excludeCredentials'> & {
  user: Encoded<PublicKeyCredentialUserEntity, 'id'>
  excludeCredentials?: DescriptorJSON[]
}
export type RequestOptionsJSON = Omit<Encoded<PublicKeyCredentialRequestOptions, 'challenge'>, 'allowCredentials'> & {
  allowCredentials?: DescriptorJSON[]
}
const descriptor = (c: DescriptorJSON): PublicKeyCredentialDescriptor => ({ ...c, id: fromB64url(c.id) })

// The creation options with their byte members decoded.
export function creationOptions(o: CreationOptionsJSON): PublicKeyCredentialCreationOptions {
  return {
    ...o,
    challenge: fromB64url(o.challenge),
    user: { ...o.user, id: fromB64url(o.user.id) },
    excludeCredentials: (o.excludeCredentials || []).map(descriptor),
  }
}

export function requestOptions(o: RequestOptionsJSON): PublicKeyCredentialRequestOptions {
  return {
    ...o,
    challenge: fromB64url(o.challenge),
    allowCredentials: (o.allowCredentials || []).map(descriptor),
  }
}

function credentialJSON(c: PublicKeyCredential): Record<string, unknown> {
  const r = c.response as AuthenticatorAttestationResponse & AuthenticatorAssertionResponse
  const response: Record<string, unknown> = { clientDataJSON: toB64url(r.clientDataJSON) }
  if ('attestationObject' in r && r.attestationObject) {
    response.attestationObject = toB64url(r.attestationObject)
    if (typeof r.getTransports === 'function') response.transports = r.getTransports()
  }
  if ('authenticatorData' in r && r.authenticatorData) {
    response.authenticatorData = toB64url(r.authenticatorData)
    response.signature = toB64url(r.signature)
    if (r.userHandle) response.userHandle = toB64url(r.userHandle)
  }
  return { id: c.id, rawId: toB64url(c.rawId), type: c.type, response, clientExtensionResults: {} }
}

// Registers a passkey of the signed-in account, named after this device.
export async function registerPasskey(name = deviceName()): Promise<void> {
  const begin = await post<{ key: string; options: { publicKey: CreationOptionsJSON } }>('/api/auth/passkey/register/begin')
  const cred = (await navigator.credentials.create({ publicKey: creationOptions(begin.options.publicKey) })) as PublicKeyCredential | null
  if (!cred) throw new Error('no passkey was made')
  await post(
    `/api/auth/passkey/register/finish?key=${encodeURIComponent(begin.key)}&name=${encodeURIComponent(name)}`,
    credentialJSON(cred),
  )
}

// Signs in with a passkey of this device, without a username.
export async function signInWithPasskey(): Promise<void> {
  const begin = await post<{ key: string; options: { publicKey: RequestOptionsJSON } }>('/api/auth/passkey/login/begin')
  const cred = (await navigator.credentials.get({ publicKey: requestOptions(begin.options.publicKey) })) as PublicKeyCredential | null
  if (!cred) throw new Error('no passkey was chosen')
  await post(`/api/auth/passkey/login/finish?key=${encodeURIComponent(begin.key)}`, credentialJSON(cred))
}
