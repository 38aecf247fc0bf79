// Browser tests against the real server: starts the server program on a free loopback
// port with a fresh data folder, drives Debian's Chromium with playwright-core, and exits
// non-zero when a check fails.
//
// usage: node e2e/run.mjs <path of e2e_server>
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { request } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'

const serverBin = process.argv[2]
const dataDir = mkdtempSync(join(tmpdir(), 'brindel-e2e-'))
const failures = []
const check = (ok, what) => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`)
  if (!ok) failures.push(what)
}

function startServer() {
  return new Promise((resolve, reject) => {
    const child = spawn(serverBin, [dataDir], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, BRINDEL_COLOR: 'never' } })
    let out = ''
    child.stdout.on('data', (d) => {
      out += d
      const m = out.match(/listening (\d+)/)
      if (m) resolve({ child, port: Number(m[1]) })
    })
    child.on('exit', (code) => reject(new Error(`server ended with ${code}`)))
  })
}

function fetchRaw(port, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path, headers }, (res) => {
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }))
    })
    req.on('error', reject)
    req.end()
  })
}

// API routes the first pages ask for whose subsystems are not part of this build yet.
const pending = ['/api/home', '/api/worlds']

async function main() {
  const { child, port } = await startServer()
  const base = `http://127.0.0.1:${port}`
  let browser
  try {
    // The page and a client route share one tag and revalidate with 304.
    const root = await fetchRaw(port, '/')
    const route = await fetchRaw(port, '/work/5')
    check(root.status === 200 && root.headers['cache-control'] === 'no-cache', '/ answers the page with no-cache')
    check(!!root.headers.etag && root.headers.etag === route.headers.etag, '/ and /work/5 share one ETag')
    const again = await fetchRaw(port, '/work/5', { 'If-None-Match': root.headers.etag })
    check(again.status === 304, 'revalidation answers 304')
    check(root.headers['content-security-policy']?.includes("script-src 'self' 'wasm-unsafe-eval'"), 'the page carries the CSP')

    // Hashed assets come precompressed and cached for a year.
    const entry = root.body.toString().match(/\/assets\/index-[A-Za-z0-9_-]+\.js/)?.[0]
    check(!!entry, 'the page names its entry script')
    const asset = await fetchRaw(port, entry, { 'Accept-Encoding': 'gzip, br' })
    check(asset.headers['content-encoding'] === 'br', 'an asset is served from its Brotli sibling')
    check(asset.headers['cache-control'] === 'public, max-age=31536000, immutable', 'assets are immutable for a year')
    const plain = await fetchRaw(port, entry)
    const br = asset.body.length
    console.log(`entry module: ${plain.body.length} bytes, ${br} bytes as Brotli`)

    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--disable-quic'],
    })
    const context = await browser.newContext()
    const page = await context.newPage()
    const errors = []
    page.on('console', (m) => {
      if (m.type() !== 'error') return
      const where = m.location()?.url || ''
      if (pending.some((p) => where.endsWith(p))) return
      errors.push(m.text())
    })
    page.on('pageerror', (e) => errors.push(String(e)))

    const t0 = Date.now()
    await page.goto(`${base}/login`)
    await page.waitForSelector('form input[autocomplete=username]', { timeout: 15000 })
    console.log(`first render of /login: ${Date.now() - t0} ms`)
    check(errors.length === 0, `the page loads under the CSP without console errors${errors.length ? ': ' + errors.join(' | ') : ''}`)

    // A server that is not set up sends every other page to the setup.
    await page.goto(`${base}/work/5`)
    await page.waitForURL(/\/onboarding$/, { timeout: 10000 })
    check(page.url().endsWith('/onboarding'), 'a server not set up sends pages to /onboarding')

    // An empty sign-in names what is missing.
    await page.goto(`${base}/login`)
    await page.click('form button')
    const msg = await page.textContent('.error')
    check(msg === 'Enter your username and password', 'an empty sign-in asks for the username and password')
  } finally {
    if (browser) await browser.close()
    child.stdin.end()
    await new Promise((r) => child.on('exit', r))
    rmSync(dataDir, { recursive: true, force: true })
  }
  if (failures.length) {
    console.log(`${failures.length} browser checks failed`)
    process.exit(1)
  }
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
