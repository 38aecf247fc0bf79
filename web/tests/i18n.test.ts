import { afterEach, describe, expect, it } from 'vitest'
import { formatValue, frenchSpaces, numberText, registerTable, setLanguage, t, translateError } from '../src/lib/i18n'
import { hoursText, sizeText } from '../src/lib/status'
import { deviceName } from '../src/lib/native'

describe('texts', () => {
  afterEach(() => setLanguage('en'))

  it('shows English keys without their context', () => {
    expect(t('verb|Play')).toBe('Play')
    expect(t('{n} files', { n: 3 })).toBe('3 files')
  })

  it('puts no-break spaces in French text', () => {
    expect(frenchSpaces('Titre : « Alien » !')).toBe('Titre\u00a0: «\u00a0Alien\u00a0»\u00a0!')
    setLanguage('fr')
    registerTable('fr', { 'Saved:': 'Enregistré :' })
    expect(t('Saved:')).toBe('Enregistré\u00a0:')
  })

  it('chooses plural forms and decimal commas by language', () => {
    registerTable('ru', { '{n} files': { one: '{n} файл', few: '{n} файла', many: '{n} файлов', other: '{n} файла' } })
    setLanguage('ru')
    expect(t('{n} files', { n: 1 })).toBe('1 файл')
    expect(t('{n} files', { n: 3 })).toBe('3 файла')
    expect(t('{n} files', { n: 5 })).toBe('5 файлов')
    expect(formatValue(1.5)).toBe('1,5')
    setLanguage('en')
    expect(formatValue(1.5)).toBe('1.5')
  })

  it('writes the numbers of sizes and hours in the language chosen', () => {
    const cases: [string, string, string, string][] = [
      // language, 4.3 GB, 0.1 hours, 12.35 with two decimals
      ['en', '4.3 GB', '0.1', '12.35'],
      ['de', '4,3 GB', '0,1', '12,35'],
      ['fr', '4,3 GB', '0,1', '12,35'],
      ['ja', '4.3 GB', '0.1', '12.35'],
    ]
    for (const [code, size, hours, two] of cases) {
      setLanguage(code)
      expect([sizeText(4.3e9), hoursText(360), numberText(12.345, 2)], code).toEqual([size, hours, two])
    }
  })

  it('turns coded server messages into sentences', () => {
    expect(translateError('audio_track:2')).toBe('The audio track 2 could not be read.')
    expect(translateError('access denied')).toBe('Access denied')
  })

  it('names the device from its user agent', () => {
    const cases: [string, string][] = [
      ['Mozilla/5.0 (Web0S; Linux/SmartTV) AppleWebKit/537.36', 'LG webOS'],
      ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0', 'Edge on Windows'],
      ['Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0', 'Firefox on Linux'],
      ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Mobile/15E148 Safari/604.1', 'Safari on iPhone'],
      ['curl/8.0', 'Browser'],
    ]
    for (const [ua, want] of cases) expect(deviceName(ua), ua).toBe(want)
  })
})
