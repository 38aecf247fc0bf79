import { describe, expect, it } from 'vitest'
import { hardwareEncoder, sizeText } from '../src/lib/setup'
import { setLanguage } from '../src/lib/i18n'

describe('setup page helpers', () => {
  it('names the hardware HEVC encoder the server will choose', () => {
    const cases: [Record<string, boolean> | undefined, string][] = [
      [{ hevc_nvenc: false, hevc_qsv: true, hevc_vaapi: true }, 'hevc_qsv'],
      [{ libx265: true, h264_nvenc: true }, ''],
      [{ hevc_vaapi: true, hevc_videotoolbox: true }, 'hevc_videotoolbox'],
      [undefined, ''],
    ]
    for (const [ten, want] of cases) expect(hardwareEncoder(ten ? { encoders10: ten } : null)).toBe(want)
  })

  it('writes sizes with one decimal from the gigabyte up, in the language', () => {
    setLanguage('en')
    const cases: [number, string][] = [[0, '0 B'], [999, '999 B'], [1500000, '2 MB'], [3_240_000_000, '3.2 GB'],
      [250_000_000_000, '250 GB'], [1_500_000_000_000, '1.5 TB']]
    for (const [bytes, want] of cases) expect(sizeText(bytes)).toBe(want)
    setLanguage('fr')
    expect(sizeText(3_240_000_000)).toBe('3,2 GB')
    setLanguage('en')
  })
})
