import { nextTick } from 'vue'

// What the tests of components share: a stubbed server's JSON answer, and a wait until the
// component's requests and renders are done.
export function answer(v: unknown, status = 200) {
  return new Response(JSON.stringify(v), { status, headers: { 'Content-Type': 'application/json' } })
}

export async function settle() {
  for (let i = 0; i < 6; i++) {
    await Promise.resolve()
    await nextTick()
  }
  await new Promise((r) => setTimeout(r, 0))
  await nextTick()
}
