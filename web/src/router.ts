import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import { access } from './lib/access'
import { state } from './lib/state'
import { inApp } from './lib/native'
import { reloadOnce } from './lib/access'

export const page = (name: string) => () => import(`./pages/${name}.vue`)

// A section of a settings tab.
export function settingsAt(tab: string, section = '') {
  return { path: '/admin/settings', query: { tab }, hash: section ? '#' + section : '' }
}

const routes: RouteRecordRaw[] = [
  { path: '/', component: page('Home') },
  { path: '/login', component: page('Login'), meta: { public: true } },
  { path: '/invite/:token', component: page('Invite'), meta: { public: true } },
  { path: '/onboarding', component: page('Onboarding'), meta: { public: true } },
  { path: '/profiles', component: page('Profiles') },
  { path: '/me', component: page('Me') },
  { path: '/link', component: page('Link') },
  { path: '/watch/:id', component: page('Watch') },
  { path: '/work/:id', component: page('Work') },
  { path: '/favorites', component: page('Favorites') },
  { path: '/browse/:kind', component: page('Browse') },
  { path: '/search', component: page('Search') },
  { path: '/person/:id', component: page('Person') },
  { path: '/collections', component: page('Collections') },
  { path: '/collection/:id', component: page('Collection') },
  { path: '/group/:id', component: page('Collection') },
  { path: '/not-set-up', component: page('NotSetUp'), meta: { public: true } },
  { path: '/wanted', redirect: '/admin/acquisitions' },
  {
    path: '/admin',
    component: page('AdminLayout'),
    meta: { admin: true },
    children: [
      { path: '', component: page('AdminStatus') },
      { path: 'jobs', component: page('Jobs') },
      { path: 'identification', component: page('Identification') },
      { path: 'catalog', component: page('AdminCatalog') },
      { path: 'maintenance', component: page('AdminMaintenance') },
      { path: 'encoding', component: page('Jobs'), props: { kind: 'normalize' } },
      { path: 'incidents', component: page('AdminIncidents') },
      { path: 'journal', component: page('AdminJournal') },
      { path: 'profiling', component: page('AdminProfiling') },
      { path: 'acquisitions', component: page('AdminAcquisitions') },
      { path: 'acquisitions-activity', component: page('AdminAcqActivity') },
      { path: 'downloads', component: page('AdminTorrents') },
      { path: 'indexers', component: page('AdminIndexers') },
      { path: 'users', component: page('AdminUsers') },
      { path: 'collections', component: page('AdminCollections') },
      { path: 'worlds', component: page('AdminCollections'), props: { worlds: true } },
      { path: 'settings', component: page('AdminSettings') },
      { path: 'import', component: page('AdminImport') },
      { path: 'media', component: page('AdminMediaSearch') },
      { path: 'media/:id(\\d+)', component: page('AdminMediaDetail') },
      { path: 'download-profiles', component: page('AdminQuality') },
      { path: 'media/:id/colors', component: page('AdminMediaColors') },
      // Older addresses of pages that are now sections of another.
      { path: 'status', redirect: '/admin' },
      { path: 'sources', redirect: settingsAt('storage', 'sources') },
      { path: 'stores', redirect: settingsAt('storage', 'stores') },
      { path: 'backups', redirect: settingsAt('storage') },
      { path: 'profiles', redirect: settingsAt('encoding', 'profiles') },
      { path: 'workers', redirect: settingsAt('encoding', 'workers') },
      // A page not built (or mistyped) shows the status rather than a bare route word.
      { path: ':section(.*)', redirect: '/admin' },
    ],
  },
  { path: '/:rest(.*)*', component: page('Home') },
]

export const router = createRouter({ history: createWebHistory(), routes })

router.beforeEach((to) => {
  const st = state.status
  if (!st) return true
  const isAdmin = to.matched.some((r) => r.meta.admin)
  const target = access(
    { path: to.path, fullPath: to.fullPath, isPublic: to.matched.some((r) => r.meta.public), isAdmin },
    {
      inApp: inApp(),
      onboarded: !!st.onboarded,
      hasUsers: !!st.has_users,
      signedIn: !!state.user,
      chooseProfile: !!st.choose_profile,
      adminView: state.user?.role === 'admin' && state.adminView && !inApp(),
    },
  )
  if (target === null) return true
  if (target === 'not-set-up') return to.path === '/not-set-up' ? true : '/not-set-up'
  return target === to.fullPath ? true : target
})

// A build replaced under a running page: its modules are gone, reload.
router.onError((err) => {
  if (/Failed to fetch dynamically imported module|Importing a module script failed/.test(String(err))) reloadOnce()
})
