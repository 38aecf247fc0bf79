// @ts-check
// Browser tests against the real server: starts the server program on a free loopback
// port with a fresh data folder, drives Debian's Chromium with playwright-core, and exits
// non-zero when a check fails.
//
// usage: node e2e/run.mjs <path of e2e_server> [shared | group or scenario …]
// Without names everything runs; "shared" runs only the checks on the first server; with the
// names of groups (media, catalog, admin, acquire, upkeep: see `groups`) or of scenarios
// only those run; "adminFigures" (the administration pages' paint times) only runs when named.
//
// The kit every scenario shares (starting a server, the browser, the helpers) is kit.mjs;
// the scenarios are in scenarios/, a file per part of the server they drive.
import { rmSync } from 'node:fs'
import { capsDir, dataDir, failures, launch } from './kit.mjs'
import { profiles, passkeys, pairing } from './scenarios/accounts.mjs'
import { acquisitionsSwitch, qualityProfiles, acquisitionsActivity, acquisitionsReleases, indexers, acquisitionsUpgrades, acquisitions,
  releaseWatch, adminTorrents } from './scenarios/acquire.mjs'
import { filling, administration, adminFigures, languageModels, openSubtitles, adminBackups, adminNetwork, adminConnect, adminProfiling,
  adminTraces } from './scenarios/admin.mjs'
import { viewerPages, suggestions, adminCatalog, adminCuts, adminImages, adminCollections } from './scenarios/catalog.mjs'
import { pipelineTitle, liveTitle, convertedSound, colorDialog, mediaSubtitles } from './scenarios/media.mjs'
import { firstRun, household, identification } from './scenarios/onboarding.mjs'
import { player } from './scenarios/playback.mjs'
import { firstServer } from './scenarios/shared.mjs'
import { usageSwitch, adminStatus, adminMaintenance, adminImport, adminBootstrap } from './scenarios/upkeep.mjs'

// The scenarios that start a server of their own, in the groups CTest runs side by side
// (tests/e2e/CMakeLists.txt registers one test per group). A new scenario joins a group.
/** @type {Record<string, import('./kit.mjs').Scenario[]>} */
const groups = {
  media: [pipelineTitle, liveTitle, convertedSound, colorDialog, mediaSubtitles],
  catalog: [firstRun, household, identification, viewerPages, suggestions, adminCatalog, adminCuts, adminImages, adminCollections],
  admin: [profiles, filling, administration, passkeys, languageModels, openSubtitles, pairing, adminBackups, adminNetwork, adminConnect, adminProfiling, adminTraces],
  acquire: [acquisitionsSwitch, qualityProfiles, acquisitionsActivity, acquisitionsReleases, indexers, acquisitionsUpgrades, acquisitions, releaseWatch, adminTorrents],
  upkeep: [usageSwitch, adminStatus, adminMaintenance, adminImport, adminBootstrap],
}

// Only the named scenarios or groups; "player" plays the fixture on a server of its own;
// "adminFigures" is a measurement, run by `make bench`, never by the suite.
/** @param {string[]} names */
async function some(names) {
  /** @type {Record<string, import('./kit.mjs').Scenario>} */
  const alone = { player, adminFigures, ...Object.fromEntries(Object.values(groups).flat().map((f) => [f.name, f])) }
  const unknown = names.filter((n) => !alone[n] && !groups[n])
  if (unknown.length) {
    throw new Error(`unknown scenarios ${unknown.join(', ')}; known: ${[...Object.keys(groups), ...Object.keys(alone)].join(', ')}`)
  }
  const chosen = names.flatMap((n) => groups[n] || [alone[n]])
  const browser = await launch()
  try {
    for (const scenario of chosen) await scenario(browser)
  } finally {
    await browser.close()
    rmSync(dataDir, { recursive: true, force: true })
    rmSync(capsDir, { recursive: true, force: true })
  }
  if (failures.length) {
    console.log(`${failures.length} browser checks failed`)
    process.exit(1)
  }
}

async function main() {
  const named = process.argv.slice(3)
  // "shared" alone: only the checks on the first server, without the scenarios that start a
  // server of their own (CTest runs those in groups beside it).
  const sharedOnly = named.length === 1 && named[0] === 'shared'
  if (named.length && !sharedOnly) return some(named)
  await firstServer(async (/** @type {import('./kit.mjs').Browser} */ browser) => {
    if (!sharedOnly) {
      for (const scenario of Object.values(groups).flat()) await scenario(browser)
    }
  })
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
