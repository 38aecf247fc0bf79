// What the page knows about the server and the signed-in user.
import { reactive } from 'vue'

export interface User {
  id: number
  username: string
  name?: string
  role: string
  ui_lang?: string
  account?: number
  profile?: number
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

export const state = reactive({
  status: null as Status | null,
  user: null as User | null,
  reachable: true,
})

export function adminViewOn(): boolean {
  try {
    return localStorage.getItem('brindel.admin-view') !== '0'
  } catch {
    return true
  }
}
