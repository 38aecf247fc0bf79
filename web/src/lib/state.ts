// What the page knows about the server and the signed-in user.
import { reactive } from 'vue'

export interface User {
  id: number
  username: string
  name?: string
  role: string
  ui_lang?: string
  account?: number
  profile?: boolean
  junior?: boolean
  world?: { id: number; name: string; style?: string }
  menu?: Partial<Record<'movies' | 'series' | 'collections' | 'favorites', boolean>>
  [k: string]: unknown
}

export interface Status {
  version?: string
  web?: string
  name?: string
  onboarded?: boolean
  has_users?: boolean
  user?: User | null
  choose_profile?: boolean
  profiling?: boolean
  usage?: boolean
  local?: boolean
  net?: string
  [k: string]: unknown
}

// The administrator's switch of the administration view, kept in the browser.
const adminViewKey = 'brindel.admin-view'
export function adminViewStored(): boolean {
  try {
    return localStorage.getItem(adminViewKey) !== '0'
  } catch {
    return true
  }
}

export const state = reactive({
  status: null as Status | null,
  user: null as User | null,
  reachable: true,
  connectionLost: false,
  adminView: adminViewStored(),
})

export function adminViewOn(): boolean {
  return state.adminView
}

export function setAdminView(on: boolean) {
  state.adminView = on
  try {
    if (on) localStorage.removeItem(adminViewKey)
    else localStorage.setItem(adminViewKey, '0')
  } catch {}
}
