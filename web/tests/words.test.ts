import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, describe, expect, it } from 'vitest'
import { jobKindText, jobStateText, languages, setLanguage, stageText, translateError } from '../src/lib/i18n'
import { damagedWords, jobKindWords, jobStateWords, messageWords, reasonWords, stageWords, type Words } from '../src/lang/words'

// What the server can send as a code is read from the server's own sources, so that a code
// added there without its words fails here.
const server = join(__dirname, '..', '..', 'src', 'server')
function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : e.name.endsWith('.cpp') || e.name.endsWith('.h') ? [readFileSync(join(dir, e.name), 'utf8')] : [],
  )
}
const code = sources(server).join('\n')
const found = (re: RegExp) => new Set([...code.matchAll(re)].map((m) => m[1]))

// The kinds of the job system's table of log systems (jobSystem).
function systemKinds(): string[] {
  const model = readFileSync(join(server, 'jobs', 'model.cpp'), 'utf8')
  const table = model.slice(model.indexOf('systems = {'), model.indexOf('};', model.indexOf('systems = {')))
  return [...table.matchAll(/\{"([a-z]+)", "[a-z]+"\}/g)].map((m) => m[1])
}

const serverCodes = {
  // reason(error, text, "code", …) and the codes written straight into ident_error
  reasons: new Set([
    ...found(/\breason\([^;]*?"([a-z_]+)"\s*[,)]/g),
    ...found(/\bsetIdent\w*\([^;]*identState::failed,\s*"([a-z_]+)"/g),
  ]),
  // the kinds the job system knows (each has a log system) and every kind queued anywhere
  kinds: new Set([...systemKinds(), ...found(/\b\w*[qQ]ueued?\w*\(\s*[^,()"]+,\s*"([a-z]+)"/g)]),
  states: found(/inline constexpr std::string_view \w+ = "([a-z]+)";/g),
  stages: found(/jobs::progress\([^;]*?"([a-z]+)/g),
  // what a grab's detail holds: the codes of a judged file list, of the grabs' moves and of
  // their refusals (the title sheet and the Activity page show them)
  details: new Set([
    ...found(/\bv\.code = (?:fmt::format\()?"([a-z_]+)[:"]/g),
    ...found(/\bgrabTo\([^;]*?"[a-z]+",\s*"([a-z_]+)[:"]/g),
    ...found(/\brefuseGrab\([^;]*?"(?:failed|rejected)",\s*"([a-z_]+)[:"]/g),
  ]),
}

const codes = languages.map(([c]) => c)
function complete(what: string, table: Record<string, Words>, names: Iterable<string>) {
  for (const name of names) {
    const w = table[name]
    expect(w, `${what} "${name}" has no words`).toBeDefined()
    for (const c of codes) expect((w as Record<string, string>)[c]?.trim(), `${what} "${name}" in ${c}`).toBeTruthy()
    // the same arguments in every language
    const args = (s: string) => [...s.matchAll(/\{(\d+)\}/g)].map((m) => m[1]).sort().join()
    for (const c of codes) expect(args((w as Record<string, string>)[c]), `${what} "${name}" in ${c}`).toBe(args(w.en))
  }
}

describe('plain words of the server’s codes', () => {
  afterEach(() => setLanguage('en'))

  it('have a sentence in every language for every code the server sends', () => {
    // the scan itself finds codes of each sort
    expect(serverCodes.reasons).toContain('no_movie')
    expect(serverCodes.reasons).toContain('no_tmdb_key')
    expect(serverCodes.kinds).toContain('normalize')
    expect([...serverCodes.states].sort()).toEqual(['cancelled', 'done', 'failed', 'queued', 'running'])
    expect(serverCodes.stages).toContain('video')
    expect([...serverCodes.details].sort()).toEqual(expect.arrayContaining(['files_gone', 'grab_archive', 'grab_path', 'no_video', 'not_better', 'torrent_dead']))
    complete('reason', reasonWords, serverCodes.reasons)
    complete('grab detail', reasonWords, serverCodes.details)
    complete('job kind', jobKindWords, serverCodes.kinds)
    complete('job state', jobStateWords, serverCodes.states)
    complete('stage', stageWords, serverCodes.stages)
    complete('message', messageWords, Object.keys(messageWords))
    complete('damaged source', { source_damaged: damagedWords }, ['source_damaged'])
    complete('stage', stageWords, ['committed'])
  })

  it('turn codes and server sentences into the interface language', () => {
    const cases: [string, string, string][] = [
      // language, what the server sent, what is shown
      ['en', 'no_movie', 'No film on TMDB has this name.'],
      ['en', 'no_episode:2:7', 'TMDB lists no episode 7 in season 2.'],
      ['de', 'no_season:3:1', 'TMDB hat keine Staffel 3 dieser Serie.'],
      ['en', 'TMDB has no film 1002', 'TMDB has no film 1002.'],
      ['fr', 'TMDB has no series 1002', 'TMDB n’a pas de série 1002.'],
      ['en', 'audio_track:2', 'The audio track 2 could not be read.'],
      // a damaged source with its times, as clocks
      ['en', 'source_damaged:18:60', 'The file ends at 0:18 of 1:00.'],
      ['de', 'source_damaged:3725:7384', 'Die Datei endet bei 1:02:05 von 2:03:04.'],
      ['en', 'source_damaged', 'The source file is damaged.'],
      // a sentence the table does not have: as sent, with a capital letter
      ['en', 'the disk was gone', 'The disk was gone'],
      // a code the table does not have is never shown as the code
      ['en', 'some_new_reason:4', 'Some new reason'],
      // a grab's detail: its file name in place, whole even when it holds ":"
      ['en', 'grab_archive:Copper.2020.part1.rar', 'It brings Copper.2020.part1.rar: an archive or a program, not a video.'],
      ['de', 'grab_path:Show/../../etc:x/passwd', 'Seine Dateiliste führt aus seinem Ordner hinaus: Show/../../etc:x/passwd.'],
      ['ja', 'grab_file_episode:17:5', '含まれているのは第17話で、第5話ではありません。'],
      ['fr', 'removed by the administrator', 'retiré par l’administrateur'],
      // a failed check names its service once, then what failed
      ['en', 'check_failed:Bad e500:HTTP 500', 'The check failed: Bad e500: HTTP 500'],
      // a message with a colon that is no code: as sent
      ['en', "http://127.0.0.1:9/v1/models: Couldn't connect to server", "http://127.0.0.1:9/v1/models: Couldn't connect to server"],
      ['de', 'disk: no space left', 'Disk: no space left'],
    ]
    for (const [lang, sent, shown] of cases) {
      setLanguage(lang)
      expect(translateError(sent), `${lang}: ${sent}`).toBe(shown)
    }
  })

  it('name job kinds, states and stages', () => {
    setLanguage('ja')
    expect(jobKindText('normalize')).toBe('エンコード')
    expect(jobStateText('queued')).toBe('待機中')
    setLanguage('en')
    expect(stageText('checking:40%')).toBe('checking 40%')
    expect(stageText('vmaf:720p')).toBe('measuring quality at 720p')
    expect(jobKindText('newkind')).toBe('Newkind')
    setLanguage('fr')
    expect(stageText('adoption:3/9')).toBe('reprise 3/9')
  })
})
