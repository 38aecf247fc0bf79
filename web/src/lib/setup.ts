// What the setup page and the storage settings show of the server's answers: the source folders
// and stores, the hardware encoder the defaults will choose, and sizes in bytes as people read
// them.
import { formatValue } from './i18n'

// A source folder as /api/admin/sources lists it.
export interface Source {
  id: number
  path: string
  mode: string
  enabled: boolean
  files: number
  bytes: number
  online: boolean
  watch: boolean
  ready: number
  pending: number
  failed: number
  checking: number
  read_only?: boolean
  unreadable?: number
}

// A store for encoded files as /api/admin/stores lists it.
export interface Store {
  id: number
  path: string
  enabled: boolean
  free: number
  total: number
  used: number
  full: boolean
  online: boolean
  active: boolean
  retiring?: boolean
  progress?: number
  retire_error?: string
}

// The encoder capabilities as /api/admin/caps answers them (the part the setup reads).
export interface EncoderCaps {
  encoders10?: Record<string, boolean>
}

// The hardware HEVC encoders in the order the server tries them.
const hevcHardware = ['hevc_videotoolbox', 'hevc_nvenc', 'hevc_qsv', 'hevc_amf', 'hevc_vaapi']

// The first of them that the capabilities list as working in 10 bits; empty when none.
export function hardwareEncoder(caps: EncoderCaps | null | undefined): string {
  const ten = caps?.encoders10 ?? {}
  return hevcHardware.find((e) => ten[e] === true) ?? ''
}

// 1 decimal from the gigabyte up ("1.5 TB", "120 GB", "3.2 GB"), whole units below.
export function sizeText(bytes: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB', 'PB']
  let v = Math.max(0, Number(bytes) || 0)
  let i = 0
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000
    i++
  }
  const shown = i >= 3 && v < 100 ? Math.round(v * 10) / 10 : Math.round(v)
  return `${formatValue(shown)} ${units[i]}`
}
