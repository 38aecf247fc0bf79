// What the setup page shows of the server's answers: the hardware encoder the defaults will
// choose, and sizes in bytes as people read them.
import { formatValue } from './i18n'

// The hardware HEVC encoders in the order the server tries them.
const hevcHardware = ['hevc_videotoolbox', 'hevc_nvenc', 'hevc_qsv', 'hevc_amf', 'hevc_vaapi']

// The first of them that the capabilities list as working in 10 bits; empty when none.
export function hardwareEncoder(caps: { encoders10?: Record<string, boolean> } | null | undefined): string {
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
