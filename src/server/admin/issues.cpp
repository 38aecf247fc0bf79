// The issue kinds of the Maintenance page: each kind's rows, found by the queries here or
// taken from the finders of the rooms that own the matter, then the rows a deeper problem of
// the same media explains taken out (rootCauses).
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "db/read.h"
#include "db/tx.h"
#include "lang/lang.h"
#include "norm/chapters.h"
#include "server/admin/seams.h"
#include "server/admin/detail/maintenance.h"
#include "server/core/app.h"
#include "server/core/encodercaps.h"
#include "server/ident/showfiles.h"
#include "server/images/chapters.h"
#include "server/library/copies.h"
#include "server/library/stores.h"
#include "server/pipeline/colors.h"
#include "server/pipeline/media.h"
#include "server/playback/medialabels.h"
#include "server/playback/records.h"
#include "server/playback/stems.h"
#include "server/subs/external.h"
#include "server/subs/opensubtitles.h"
#include "server/subs/tracklang.h"
#include "server/subs/tracks.h"

namespace brindel::server {

namespace {

using Ids = std::vector<int64_t>;

// The media placed in a slot whose episode row belongs to a bonus, over `m`.
constexpr const char* kBonus =
    "EXISTS (SELECT 1 FROM placements p JOIN slots sl ON sl.id = p.slot_id JOIN works e ON e.id = sl.episode_id "
    "JOIN works b ON b.id = e.parent_id WHERE p.media_id = m.id AND b.kind = 'bonus')";
// A stem's info member read as a flag: absent counts as false.
constexpr const char* kNotForced = "COALESCE(json_extract(s.info, '$.forced'), 0) = 0";
// These SQL fragments name their tables by alias, so a query that pastes one in has to call media
// `m` or stems `s`.
constexpr const char* kNotForAudio = "COALESCE(json_extract(s.info, '$.for_audio'), 0) = 0";

bool has(const std::set<int64_t>& s, int64_t id) { return s.count(id) > 0; }

std::string heightLabel(int64_t height, const std::string& codec) {
  return fmt::format("{}p {}", height, codecLabel(codec));
}

// The media with a full text subtitle of their own.
std::set<int64_t> textSubtitled(App& app) {
  // Stems marked forced, for_audio or machine do not count. maintenanceIssues builds this set once
  // and hands it to missingSubs and chapters, where it feeds canTranslate and canName.
  auto ids = db::queryCol<int64_t>(*app.db, fmt::format("SELECT DISTINCT s.media_id FROM stems s WHERE s.kind = 'sub' "
                                                        "AND s.codec = 'vtt' AND {} AND {} AND "
                                                        "COALESCE(json_extract(s.info, '$.machine'), 0) = 0",
                                                        kNotForced, kNotForAudio));
  return {ids.begin(), ids.end()};
}

// A media has lost its file when no source_paths row carries its fingerprint. The order of the
// branches counts: a direct media has nothing else to play from, whatever its pass counts say, so
// it is tested first. An unfinished one, say 2 passes of 5, blocks as well. A finished one is
// listed only while inbox_done is 0.
void sourcesGone(App& app, MaintGroups& g) {
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT m.id, m.rel_path, m.delivery, m.passes_done, m.passes_total, m.inbox_done "
                                "FROM media m WHERE NOT EXISTS (SELECT 1 FROM source_paths sp WHERE sp.fp = m.fp) "
                                "ORDER BY m.id")) {
    MaintItem m;
    std::string delivery;
    int64_t done = 0, total = 0, inbox = 0;
    if (!r.scan(m.mediaID, m.relPath, delivery, done, total, inbox)) continue;
    if (delivery == "direct") {
      m.detail = "played as it is: unplayable without its file";
      g["source_missing_blocking"].push_back(std::move(m));
    } else if (done < total) {
      m.detail = fmt::format("stuck at pass {}/{}", done, total);
      g["source_missing_blocking"].push_back(std::move(m));
    } else if (inbox == 0) {
      m.detail = "normalized: still available";
      g["source_missing"].push_back(std::move(m));
    }
  }
}

void leftOnDisk(App& app, MaintGroups& g) {
  std::vector<std::string> torrents;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT path, name FROM torrents WHERE path <> '' AND name <> ''")) {
    std::string path, name;
    if (r.scan(path, name)) torrents.push_back(path + "/" + name);
  }
  const auto roots = db::queryCol<std::string>(*app.db, "SELECT path FROM sources ORDER BY id");
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT sp.path, sp.size FROM source_paths sp WHERE NOT EXISTS "
                                         "(SELECT 1 FROM media m WHERE m.fp = sp.fp) ORDER BY sp.path")) {
    MaintItem m;
    if (!r.scan(m.relPath, m.size)) continue;
    const std::string& p = m.relPath;
    // A path belongs to a torrent when it is the torrent's own path or lies under it. The '/' test
    // keeps neighbours apart: "/dl/Show" covers "/dl/Show/a.mkv" but not "/dl/Show 2/a.mkv". The
    // size test comes first so that p[t.size()] stays in range.
    if (std::any_of(torrents.begin(), torrents.end(), [&](const std::string& t) {
          return p == t || (p.size() > t.size() && p.starts_with(t) && p[t.size()] == '/');
        }))
      continue;
    // A file that mayDelete refuses is still listed, only locked.
    m.locked = !mayDelete(p, roots);
    g["left_on_disk"].push_back(std::move(m));
  }
}

// Gives one row for a media however many obsolete stems it has. MIN skips nulls and picks the
// first profile in text order; the detail stays empty when none of the stems has a profile.
void obsolete(App& app, MaintGroups& g) {
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT m.id, m.rel_path, NOT EXISTS (SELECT 1 FROM source_paths sp WHERE sp.fp = m.fp), "
                                "(SELECT MIN(s.profile) FROM stems s WHERE s.media_id = m.id AND s.obsolete = 1) "
                                "FROM media m WHERE m.id IN (SELECT media_id FROM stems WHERE obsolete = 1) ORDER BY m.id")) {
    MaintItem m;
    std::optional<std::string> profile;
    if (!r.scan(m.mediaID, m.relPath, m.noSource, profile)) continue;
    m.detail = profile.value_or("");
    g["obsolete"].push_back(std::move(m));
  }
}

// Turns one row per stem into one item per media. The grouping compares only with the last item,
// so it needs the query's order by media_id; without it a media could appear twice. Stems at 84
// and 71 give one item with vmaf 71 and both labels in `weak`, while a stem at exactly 85 is not
// weak.
void weak(App& app, MaintGroups& g) {
  std::vector<MaintItem> rows;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT s.media_id, m.rel_path, s.height, s.codec, s.vmaf FROM stems s "
                                         "JOIN media m ON m.id = s.media_id WHERE s.vmaf IS NOT NULL AND s.vmaf < 85.0 "
                                         "ORDER BY s.media_id, s.height DESC, s.id")) {
    int64_t media = 0, height = 0;
    std::string rel, codec;
    double vmaf = 0;
    if (!r.scan(media, rel, height, codec, vmaf)) continue;
    if (rows.empty() || rows.back().mediaID != media) {
      MaintItem m;
      m.mediaID = media;
      m.relPath = std::move(rel);
      m.vmaf = vmaf;
      rows.push_back(std::move(m));
    }
    MaintItem& m = rows.back();
    m.vmaf = std::min(m.vmaf, vmaf);
    m.weak.push_back({heightLabel(height, codec), vmaf});
  }
  // Worst media first; the stable sort leaves equal scores in the order of media ids.
  std::stable_sort(rows.begin(), rows.end(), [](const MaintItem& a, const MaintItem& b) { return a.vmaf < b.vmaf; });
  if (!rows.empty()) g["qa"] = std::move(rows);
}

void unmeasured(App& app, MaintGroups& g) {
  auto c = caps(app);
  // Without vmaf in the encoder capabilities nothing is listed as waiting for a measure.
  if (!c || !c->vmaf) return;
  std::vector<MaintItem> rows;
  // A media counts once its passes are all done without an error, and while no qa job for it is
  // queued or running; a failed qa job does not keep it out. The test passes_total > 0 is needed
  // because 0 of 0 would otherwise pass as done.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT s.media_id, m.rel_path, s.height, s.codec FROM stems s JOIN media m ON m.id = "
                                "s.media_id WHERE s.kind = 'video' AND s.vmaf IS NULL AND s.origin <> 'offline' AND "
                                "s.dynamic IN ('', 'sdr') AND COALESCE(m.norm_error, '') = '' AND m.passes_total > 0 "
                                "AND m.passes_done >= m.passes_total AND NOT EXISTS (SELECT 1 FROM jobs j WHERE "
                                "j.kind = 'qa' AND j.ref = m.id AND j.state IN ('queued', 'running')) "
                                "ORDER BY s.media_id, s.id")) {
    int64_t media = 0, height = 0;
    std::string rel, codec;
    if (!r.scan(media, rel, height, codec)) continue;
    if (rows.empty() || rows.back().mediaID != media) {
      MaintItem m;
      m.mediaID = media;
      m.relPath = std::move(rel);
      rows.push_back(std::move(m));
    } else {
      rows.back().detail += " · ";
    }
    rows.back().detail += heightLabel(height, codec);
  }
  if (!rows.empty()) g["unmeasured"] = std::move(rows);
}

// Asks once per wanted language and gathers the answers by media, so a media lacking both "en" and
// "fr" gives one item with both in langs. Audio in the language covers it as well as a subtitle
// does; forced subtitles and those made for an audio track do not.
void missingSubs(App& app, const std::set<int64_t>& text, MaintGroups& g) {
  std::map<int64_t, MaintItem> found;
  // A language tag "in L": L itself or L followed by "-".
  const std::string sql = fmt::format(
      "SELECT m.id, m.rel_path FROM media m WHERE m.passes_done >= 1 AND NOT {} "
      "AND NOT EXISTS (SELECT 1 FROM stems s WHERE s.media_id = m.id AND (s.lang = ?1 OR "
      "substr(s.lang, 1, length(?1) + 1) = ?1 || '-') AND (s.kind = 'audio' OR (s.kind = 'sub' AND {} AND {}))) "
      "AND NOT EXISTS (SELECT 1 FROM external_subs x WHERE x.fp = m.fp AND (x.lang = ?1 OR "
      "substr(x.lang, 1, length(?1) + 1) = ?1 || '-') AND x.forced = 0 AND x.audio IS NULL) ORDER BY m.id",
      kBonus, kNotForced, kNotForAudio);
  for (const std::string& l : subLangsWanted(app)) {
    // The one bound value serves every ?1 in the text. For "pt", the tags "pt" and "pt-BR" match,
    // but "ptx" does not.
    for (db::Rows& r : db::rowsOf(*app.db, sql, l)) {
      int64_t id = 0;
      std::string rel;
      if (!r.scan(id, rel)) continue;
      MaintItem& m = found[id];
      // operator[] makes an empty item when a media is first met, and a zero mediaID marks it as
      // still to be filled; later languages only add to langs.
      if (!m.mediaID) {
        m.mediaID = id;
        m.relPath = std::move(rel);
        m.canTranslate = has(text, id);
      }
      m.langs.push_back(l);
    }
  }
  if (found.empty()) return;
  auto& rows = g["missing_subs"];
  for (auto& [id, m] : found) rows.push_back(std::move(m));
}

// The fingerprint and relative path of each media of the JSON list, by id.
std::map<int64_t, std::pair<std::string, std::string>> mediaFiles(App& app, const std::string& list) {
  std::map<int64_t, std::pair<std::string, std::string>> out;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT id, fp, rel_path FROM media WHERE id IN (SELECT value FROM json_each(?))",
                                list)) {
    int64_t id = 0;
    std::string fp, rel;
    if (r.scan(id, fp, rel)) out[id] = {fp, rel};
  }
  return out;
}

// Works in two steps: the query narrows the media down to those with more than one distinct track
// for the same base language and forced flag, then slotTwice decides on the full tracks. "en-US"
// and "en-GB" both reduce to "en", so together they make a candidate, not yet a row. In the track
// key, 't' and 'x' keep source track 3 apart from external subtitle 3, and stems of one source
// track share a key and count once.
void extraSubs(App& app, MaintGroups& g) {
  const Ids cands = db::queryCol<int64_t>(
      *app.db, fmt::format("SELECT DISTINCT media_id FROM (SELECT s.media_id, {} AS f, CASE WHEN instr(s.lang, '-') > 0 "
                           "THEN substr(s.lang, 1, instr(s.lang, '-') - 1) ELSE s.lang END AS b, CASE WHEN s.origin = "
                           "'source' THEN 't' || COALESCE(json_extract(s.info, '$.track'), s.id) ELSE 'x' || "
                           "COALESCE(s.ext_sub, s.id) END AS tr FROM stems s WHERE s.kind = 'sub' AND s.lang NOT IN "
                           "('', 'und') AND {}) GROUP BY media_id, f, b HAVING COUNT(DISTINCT tr) > 1 ORDER BY media_id",
                           "COALESCE(json_extract(s.info, '$.forced'), 0)", kNotForAudio));
  if (cands.empty()) return;
  // One query each fetches the stems and the external subtitles of all candidates. The external
  // ones are kept by fingerprint, not by media id, hence the lookup through m->second.first below.
  const std::string list = db::jsonString(cands);
  const auto media = mediaFiles(app, list);
  std::map<int64_t, std::vector<StemRow>> stems;
  for (StemRow& s : queryStems(app, "WHERE media_id IN (SELECT value FROM json_each(?)) AND kind = 'sub' "
                                    "ORDER BY media_id, pass, stems.id", list))
    stems[s.media].push_back(std::move(s));
  std::map<std::string, std::vector<ExtSub>> ext;
  for (ExtSub& x : externalSubsWhere(app, "fp IN (SELECT fp FROM media WHERE id IN (SELECT value FROM json_each(?)))",
                                     list))
    ext[x.fp].push_back(std::move(x));
  for (int64_t id : cands) {
    auto m = media.find(id);
    if (m == media.end()) continue;
    if (!slotTwice(subTracksFrom(stems[id], ext[m->second.first]))) continue;
    MaintItem item;
    item.mediaID = id;
    item.relPath = m->second.second;
    g["extra_subs"].push_back(std::move(item));
  }
}

// An unset seam counts as a model that is not ready.
bool modelReady(App& app, std::string_view use) {
  const auto& s = adminSeams(app);
  return s.modelReady && s.modelReady(app, use);
}

void pictureSubs(App& app, MaintGroups& g) {
  if (!modelReady(app, "ocr")) return;
  std::vector<MaintItem> rows;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT s.media_id, m.rel_path, s.lang FROM stems s JOIN media m ON m.id = "
                                         "s.media_id WHERE s.kind = 'sub' AND s.codec = 'img' AND s.origin = 'source' "
                                         "ORDER BY s.media_id, s.id")) {
    int64_t id = 0;
    std::string rel, l;
    if (!r.scan(id, rel, l)) continue;
    if (rows.empty() || rows.back().mediaID != id) {
      MaintItem m;
      m.mediaID = id;
      m.relPath = std::move(rel);
      rows.push_back(std::move(m));
    }
    auto& langs = rows.back().langs;
    // langs keeps each tag once, in the order of the stems; a stem with an empty tag adds none but
    // still leaves its media in the list.
    if (!l.empty() && std::find(langs.begin(), langs.end(), l) == langs.end()) langs.push_back(l);
  }
  if (!rows.empty()) g["picture_subs"] = std::move(rows);
}

void unknownLang(App& app, MaintGroups& g) {
  auto unknown = unknownStems(app, "1");
  if (unknown.empty()) return;
  Ids ids;
  for (const auto& [id, stems] : unknown) ids.push_back(id);
  const std::string list = db::jsonString(ids);
  const auto media = mediaFiles(app, list);
  // The language of the title of each media's first placement, else of the title's parent.
  const auto works = mediaWorks(app, ids);
  Ids entries;
  for (const auto& [m, w] : works) entries.push_back(w);
  std::map<int64_t, std::string> titleLang;  // entry → language
  if (!entries.empty())
    titleLang = db::queryMap<int64_t, std::string>(
        *app.db,
        "SELECT e.id, COALESCE(NULLIF(t.original_lang, ''), p.original_lang, '') FROM works e JOIN cuts c ON c.id = "
        "e.cut_id JOIN works t ON t.id = c.title_id LEFT JOIN works p ON p.id = t.parent_id "
        "WHERE e.id IN (SELECT value FROM json_each(?))",
        db::jsonString(entries));
  for (const auto& [id, stems] : unknown) {
    auto m = media.find(id);
    if (m == media.end()) continue;
    // The file is probed only when one of the unknown stems is audio. If the probe fails,
    // langTracksOf gets a null pointer and the media can still be listed.
    std::optional<ff::Probe> probe;
    if (std::any_of(stems.begin(), stems.end(), [](const UnknownStem& s) { return s.kind == "audio"; }))
      if (auto p = mediaProbe(app, m->second.first)) probe = std::move(*p);
    auto tracks = langTracksOf(stems, probe ? &*probe : nullptr);
    if (tracks.empty()) continue;
    MaintItem item;
    item.mediaID = id;
    item.relPath = m->second.second;
    for (const LangTrack& t : tracks) item.tracks.push_back(base::Json(t));
    std::string l;
    if (auto w = works.find(id); w != works.end())
      if (auto t = titleLang.find(w->second); t != titleLang.end()) l = lang::normalize(t->second);
    // A title with no language, or one that normalizes to "und", leaves the row without a
    // suggestion.
    if (!l.empty() && l != "und") item.suggest.push_back(l);
    g["unknown_lang"].push_back(std::move(item));
  }
}

// The chapters of a media's row; none when the text does not read as a list of chapters.
std::vector<norm::Chapter> chaptersOf(const std::optional<std::string>& text) {
  std::vector<norm::Chapter> out;
  if (!text) return out;
  auto j = base::parseJSON(*text);
  if (!j || !j->is_array()) return out;
  // get throws on an element of the wrong shape, and the catch then drops the chapters already
  // read: a half-read list would have a misleading size, and chapters() relies on that size.
  try {
    for (const auto& c : *j) out.push_back(c.get<norm::Chapter>());
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

// A null column, text that does not parse, a value that is not an object and an object of the
// wrong shape all come out the same, as no names.
std::optional<ChapterNames> namesOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto j = base::parseJSON(*text);
  if (!j || j->is_null() || !j->is_object()) return std::nullopt;
  try {
    return j->get<ChapterNames>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Fills two groups from two queries: media whose chapters lack names, then media with at most one
// chapter. In both, canName needs a ready model as well as a text subtitle of the media's own.
void chapters(App& app, const std::set<int64_t>& text, MaintGroups& g) {
  const bool namer = modelReady(app, "chapters");
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT id, rel_path, chapters, chapter_names FROM media "
                                         "WHERE passes_done >= 1 AND substr(chapters, 1, 2) = '[{' ORDER BY id")) {
    MaintItem m;
    std::optional<std::string> chaps, names;
    if (!r.scan(m.mediaID, m.relPath, chaps, names)) continue;
    auto list = chaptersOf(chaps);
    auto rec = namesOf(names);
    // Names apply only while they name these chapters: as many starts, each within 0.5 s.
    if (rec && rec->starts.size() != list.size()) rec.reset();
    // rec is tested on each turn because reset() empties it, and starts[i] must not be read after
    // that. A recorded start of 120.4 against a chapter at 120.0 keeps the names; 120.6 drops them
    // all.
    for (size_t i = 0; rec && i < list.size(); ++i)
      if (std::abs(rec->starts[i] - list[i].start) > 0.5) rec.reset();
    if (!unnamedChapters(list, rec)) continue;
    m.canName = namer && has(text, m.mediaID);
    g["unnamed_chapters"].push_back(std::move(m));
  }
  for (db::Rows& r : db::rowsOf(*app.db, fmt::format("SELECT m.id, m.rel_path, m.chapters, m.chapter_names FROM media m "
                                                     "WHERE m.passes_done >= 1 AND m.duration >= 900 AND NOT {} "
                                                     "ORDER BY m.id",
                                                     kBonus))) {
    MaintItem m;
    std::optional<std::string> chaps, names;
    if (!r.scan(m.mediaID, m.relPath, chaps, names)) continue;
    // One chapter alone counts as none, and so does text that does not read as a list. A names
    // record with `made` set then keeps the media out.
    if (chaptersOf(chaps).size() > 1) continue;
    if (auto rec = namesOf(names); rec && rec->made) continue;
    m.canName = namer && has(text, m.mediaID);
    g["no_chapters"].push_back(std::move(m));
  }
}

// The relative paths of the media, by id.
std::map<int64_t, std::string> relPaths(App& app, const Ids& ids) {
  if (ids.empty()) return {};
  return db::queryMap<int64_t, std::string>(
      *app.db, "SELECT id, rel_path FROM media WHERE id IN (SELECT value FROM json_each(?))", db::jsonString(ids));
}

void sharperFrames(App& app, MaintGroups& g) {
  const auto& s = adminSeams(app);
  // Both seams are needed: one gives the titles, the other turns a title into a media. A title
  // that yields 0 is left out, as is a media with no path found; the rows keep the finder's order.
  if (!s.framesToRetake || !s.titleMedia) return;
  Ids media;
  for (int64_t w : s.framesToRetake(app))
    if (int64_t m = s.titleMedia(app, w)) media.push_back(m);
  const auto rel = relPaths(app, media);
  for (int64_t m : media)
    if (auto it = rel.find(m); it != rel.end()) g["sharper_frames"].push_back(MaintItem{.mediaID = m, .relPath = it->second});
}

// The copy of the first slot of an episode row of the title `w`'s main cut, the main version
// first: a film's main copy.
constexpr const char* kMainCopy =
    "(SELECT s.copy FROM cuts c JOIN versions v ON v.cut_id = c.id JOIN slots s ON s.version_id = v.id JOIN works e "
    "ON e.id = s.episode_id AND e.kind = 'episode' WHERE c.title_id = w.id AND c.main = 1 AND s.copy IS NOT NULL "
    "ORDER BY v.main DESC, v.position, v.id, s.id LIMIT 1)";

void noFrames(App& app, MaintGroups& g) {
  // The join on the main copy leaves out films that have none, and the last test keeps only films
  // whose copy has a 'trick' stem. Of several jobs, the one with the highest id speaks.
  for (db::Rows& r : db::rowsOf(
           *app.db,
           fmt::format("SELECT w.id, m.id, m.rel_path, (SELECT j.state || ':' || COALESCE(j.error, '') FROM jobs j "
                       "WHERE j.kind = 'autoframes' AND j.ref = w.id AND j.state IN ('queued', 'running', 'failed') "
                       "ORDER BY j.id DESC LIMIT 1) FROM works w JOIN media m ON m.id = {} WHERE w.kind = 'movie' AND "
                       "NOT EXISTS (SELECT 1 FROM artwork a WHERE a.owner = 'work' AND a.owner_id = w.id AND a.kind = "
                       "'frame') AND EXISTS (SELECT 1 FROM stems t WHERE t.media_id = m.id AND t.kind = 'trick') "
                       "ORDER BY w.id",
                       kMainCopy))) {
    MaintItem m;
    int64_t work = 0;
    std::optional<std::string> job;
    if (!r.scan(work, m.mediaID, m.relPath, job)) continue;
    if (job) {
      // Splitting at the first colon is enough, since none of the three states holds one:
      // "failed:exit 1: no space" gives the state "failed" and the detail "exit 1: no space".
      auto colon = job->find(':');
      std::string state = job->substr(0, colon);
      m.pending = state == "queued" || state == "running";
      if (state == "failed") m.detail = job->substr(colon + 1);
    }
    g["no_frames"].push_back(std::move(m));
  }
}

void noArt(App& app, MaintGroups& g) {
  const auto& s = adminSeams(app);
  // An unfinished EXISTS body: each use in the query adds its own test on a.kind after the last
  // AND. A stale picture still counts as present.
  constexpr const char* kArt = "SELECT 1 FROM artwork a WHERE a.owner = 'work' AND a.owner_id = w.id AND a.state IN "
                               "('ready', 'stale') AND ";
  std::vector<MaintItem> rows;
  // A film's media is its main copy, found here; a series' comes from the pictures' room.
  for (db::Rows& r : db::rowsOf(
           *app.db, fmt::format("SELECT w.id, w.kind = 'series', EXISTS ({0}a.kind = 'poster'), EXISTS ({0}a.kind IN "
                                "('backdrop', 'frame')), EXISTS (SELECT 1 FROM jobs j WHERE j.kind = 'autoframes' AND "
                                "j.ref = w.id AND j.state IN ('queued', 'running')), CASE WHEN w.kind = 'movie' THEN {1} "
                                "END FROM works w WHERE w.kind IN ('movie', 'series') AND w.playable = 1 ORDER BY w.id",
                                kArt, kMainCopy))) {
    MaintItem m;
    bool series = false, poster = false, backdrop = false;
    std::optional<int64_t> copy;
    if (!r.scan(m.workID, series, poster, backdrop, m.pending, copy) || (poster && backdrop)) continue;
    m.detail = !poster && !backdrop ? "No poster nor backdrop" : !poster ? "No poster" : "No backdrop";
    // A series gets 0 when the titleMedia seam is unset, as does a film without a main copy; a row
    // with no media is not listed.
    m.mediaID = series ? (s.titleMedia ? s.titleMedia(app, m.workID) : 0) : copy.value_or(0);
    if (m.mediaID) rows.push_back(std::move(m));
  }
  Ids media;
  for (const MaintItem& m : rows) media.push_back(m.mediaID);
  const auto rel = relPaths(app, media);
  for (MaintItem& m : rows)
    if (auto it = rel.find(m.mediaID); it != rel.end()) {
      m.relPath = it->second;
      g["no_art"].push_back(std::move(m));
    }
}

void storeCopies(App& app, MaintGroups& g) {
  // A media with a stem on an offline store is left out whole, even for its copies on stores that
  // are online. Otherwise each copy gives a row of its own, with the path of its store as the
  // detail.
  Ids offline;
  for (const auto& [id, online] : storesOnline(app))
    if (!online) offline.push_back(id);
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT m.id, m.rel_path, st.path, sc.size FROM store_copies sc JOIN media m ON m.fp = "
                                "sc.fp JOIN stores st ON st.id = sc.store_id WHERE NOT EXISTS (SELECT 1 FROM stems x "
                                "WHERE x.media_id = m.id AND x.store_id IN (SELECT value FROM json_each(?))) "
                                "ORDER BY m.id, st.position",
                                db::jsonString(offline))) {
    MaintItem m;
    if (r.scan(m.mediaID, m.relPath, m.detail, m.size)) g["store_copies"].push_back(std::move(m));
  }
}

void failedAndUnidentified(App& app, MaintGroups& g) {
  for (db::Rows& r : db::rowsOf(
           *app.db,
           "SELECT m.id, m.rel_path, COALESCE(m.norm_error, ''), m.ident_error, m.series_hint IS NOT NULL, "
           "EXISTS (SELECT 1 FROM placements p WHERE p.media_id = m.id), EXISTS (SELECT 1 FROM jobs j WHERE j.ref = "
           "m.id AND j.kind IN ('probe', 'identify') AND j.state IN ('queued', 'running')), EXISTS (SELECT 1 FROM "
           "jobs j WHERE j.ref = m.id AND j.kind = 'identify' AND j.state IN ('queued', 'running')) FROM media m "
           "WHERE COALESCE(m.norm_error, '') <> '' OR NOT EXISTS (SELECT 1 FROM placements p WHERE p.media_id = m.id) "
           "ORDER BY m.id")) {
    MaintItem m;
    std::string normError;
    std::optional<std::string> identError;
    bool hint = false, placed = false, looking = false;
    if (!r.scan(m.mediaID, m.relPath, normError, identError, hint, placed, looking, m.pending)) continue;
    // A failed normalization wins over a missing placement, so a media lands in one of the two
    // groups at most. pending was read from the identify job, which says nothing about this
    // failure, hence the reset.
    if (!normError.empty()) {
      m.detail = normError;
      m.pending = false;
      g["norm_failed"].push_back(std::move(m));
    } else if (!placed && !hint && !(!identError && looking)) {
      // Reached when the media has neither a placement nor a series hint, and its first lookup is
      // not still under way. A waiting job hides the media only while there is no earlier error:
      // with ident_error set and an identify job queued, the row stays and pending is true.
      m.detail = identError.value_or("");
      g["unidentified"].push_back(std::move(m));
    }
  }
}

void incomplete(App& app, MaintGroups& g) {
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT id, rel_path, track_errors FROM media WHERE track_errors IS NOT NULL "
                                         "AND track_errors <> '' ORDER BY id")) {
    MaintItem m;
    std::string text;
    if (!r.scan(m.mediaID, m.relPath, text)) continue;
    // Passes in the order of their keys as text; a value that does not read still gives its row.
    auto j = base::parseJSON(text);
    if (j && j->is_object()) {
      // The map holds pointers into j, so j must stay unchanged until the lines are built. Keys
      // sort as text, so pass "10" comes before pass "2".
      std::map<std::string, const base::Json*> passes;
      for (auto it = j->begin(); it != j->end(); ++it) passes[it.key()] = &it.value();
      std::vector<std::string> lines;
      for (const auto& [pass, msgs] : passes) {
        if (msgs->is_array()) {
          for (const auto& e : *msgs)
            if (e.is_string()) lines.push_back(e.get<std::string>());
        } else if (msgs->is_string()) {
          lines.push_back(msgs->get<std::string>());
        }
      }
      m.detail = fmt::format("{}", fmt::join(lines, "\n"));
    } else {
      m.detail = text;
    }
    g["incomplete"].push_back(std::move(m));
  }
}

// Skips an empty list, so that no group is made for a kind with nothing to show.
void take(MaintGroups& g, const char* kind, std::vector<MaintItem> rows) {
  if (!rows.empty()) g[kind] = std::move(rows);
}

}  // namespace

// rootCauses has to come last: it reads the groups that sourcesGone and failedAndUnidentified
// fill, and thins out those of weak, unmeasured, obsolete and incomplete. One of these run after
// it would put rows back. A finder behind an unset seam is skipped.
MaintGroups maintenanceIssues(App& app) {
  MaintGroups g;
  const auto& s = adminSeams(app);
  const std::set<int64_t> text = textSubtitled(app);
  take(g, "duplicates", duplicates(app));
  sourcesGone(app, g);
  leftOnDisk(app, g);
  obsolete(app, g);
  weak(app, g);
  unmeasured(app, g);
  missingSubs(app, text, g);
  extraSubs(app, g);
  pictureSubs(app, g);
  unknownLang(app, g);
  chapters(app, text, g);
  if (s.transcodingUnavailable) take(g, "transcoding_unavailable", s.transcodingUnavailable(app));
  sharperFrames(app, g);
  noFrames(app, g);
  noArt(app, g);
  storeCopies(app, g);
  failedAndUnidentified(app, g);
  take(g, "episode_issues", episodeIssues(app));
  take(g, "unplaced", unplacedEpisodes(app));
  take(g, "colors", colorIssues(app));
  if (s.episodesWithoutPicture) take(g, "episode_pictures", s.episodesWithoutPicture(app));
  incomplete(app, g);
  rootCauses(app, g);
  return g;
}

// Collects the media ids of the deeper problems first, then removes rows. If media 7 has lost its
// file and also has a norm_failed and a qa row, it is in `missing`, so both of those go and its
// row in the source group stays. Groups not named here keep their rows.
void rootCauses(App& app, MaintGroups& g) {
  std::set<int64_t> missing, damaged, failed;
  for (const char* k : {"source_missing_blocking", "source_missing"})
    if (auto it = g.find(k); it != g.end())
      for (const MaintItem& m : it->second) missing.insert(m.mediaID);
  for (int64_t id : db::queryCol<int64_t>(*app.db, "SELECT id FROM media WHERE source_damage IS NOT NULL"))
    if (!has(missing, id)) damaged.insert(id);
  if (auto it = g.find("norm_failed"); it != g.end())
    for (const MaintItem& m : it->second) failed.insert(m.mediaID);
  auto drop = [&](const char* kind, bool withFailed) {
    auto it = g.find(kind);
    if (it == g.end()) return;
    std::erase_if(it->second, [&](const MaintItem& m) {
      return has(missing, m.mediaID) || has(damaged, m.mediaID) || (withFailed && has(failed, m.mediaID));
    });
  };
  // withFailed is false here, as a failed media would otherwise remove its own row; the four
  // groups after it give way to the failure too.
  drop("norm_failed", false);
  for (const char* k : {"incomplete", "qa", "unmeasured", "obsolete"}) drop(k, true);
  // The drops can empty a group; removing it keeps the rule that a kind present in g has rows.
  std::erase_if(g, [](const auto& kv) { return kv.second.empty(); });
}

}  // namespace brindel::server
