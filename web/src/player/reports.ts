// Starts the page's reports that the server's status switches on: client profiling (with the
// playback traces a former page left unsent) and usage events.
import type { Router } from 'vue-router'
import { englishKey, lang } from '../lib/i18n'
import { deviceClass, hostKind } from './caps'
import { startClientProfiling } from './profile'
import { UsageRecorder, watchUsage } from './usage'


export function startProfiling(router: Router) {
  startClientProfiling((report) => {
    let begun = performance.now()
    router.beforeEach(() => {
      begun = performance.now()
    })
    router.afterEach((to) => requestAnimationFrame(() => report(to.path, performance.now() - begun)))
  })
}

export function startUsage(router: Router) {
  const rec = new UsageRecorder({ device: deviceClass(), host: hostKind(), lang: () => lang.value })
  watchUsage(rec, {
    path: () => router.currentRoute.value.fullPath,
    onRoute: (f) => router.afterEach(() => f()),
    english: englishKey,
  })
}
