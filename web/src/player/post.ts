// Reports to the server (progress, incidents, track choices, profiles, usage): JSON with the
// client's header (a text body goes as it is), never an error shown. The answer, or null when the server is not reached.
export async function report(path: string, body: unknown, keepalive = false): Promise<Response | null> {
  try {
    return await fetch(path, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'X-Brindel': '1', 'Content-Type': 'application/json' },
      body: typeof body === 'string' ? body : JSON.stringify(body),
      keepalive,
    })
  } catch {
    return null
  }
}
