/*
 * Builds what the administration shows of the catalogue: the paged list of works, one work's full
 * page, its seasons with their files, and a short brief. The list goes from a filter to matching
 * ids in title order, kept for a short time, and only the ids of the requested page are then
 * turned into rows. A work's page starts from its row in works and is filled by separate readers,
 * each adding one part. The structs become JSON through the to_json overloads, and the routes at
 * the end only read parameters and hand over to these functions.
 */
#include "server/catalog/admin_works.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "base/text.h"
#include "db/collate.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/mux.h"
#include "lang/lang.h"
#include "server/accounts/users.h"
#include "server/catalog/cards.h"
#include "server/catalog/detail/cuts.h"
#include "server/catalog/detail/title.h"
#include "server/core/app.h"
#include "server/pipeline/media.h"
#include "server/core/memo.h"
#include "server/library/titlelabels.h"
#include "server/ident/metasettings.h"
#include "server/ident/shows.h"
#include "server/ident/tmdbimport.h"
#include "server/library/hooks.h"
#include "server/library/layouts.h"
#include "server/library/titleedits.h"
#include "server/library/titlerows.h"
#include "server/playback/context.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

// The address of TMDB's public website, where an episode's page is linked from.
constexpr const char* kTMDBSite = "https://www.themoviedb.org";
// How long the filed set and each filter's match list are kept. A match list is built on the filed
// set, which may already have some age by then, so a change to the files can take longer than one
// such span to show in the list.
constexpr auto kListKept = std::chrono::seconds(20);

// The ids as one JSON array, such as [3,7], for a single bound parameter that SQL opens with
// json_each. The statement text thus stays the same for any number of ids, and an empty list gives
// an empty set instead of a syntax error.
std::string ids(const std::vector<int64_t>& v) { return db::jsonString(v); }

// Whole seconds on the App's clock, the unit that boost_until is compared in.
int64_t nowUnix(App& app) {
  return std::chrono::duration_cast<std::chrono::seconds>(app.clock->now().time_since_epoch()).count();
}

}  // namespace

// ---- JSON ------------------------------------------------------------------------------------

namespace {
// Keys listed with field are written whatever their value; those with omitEmpty are left out when
// empty, so a reader must take a missing image or photo as none.
constexpr base::Fields kAdminCredit{
    base::field("id", &AdminCredit::id),
    base::field("person_id", &AdminCredit::personId),
    base::field("name", &AdminCredit::name),
    base::field("character", &AdminCredit::character),
    base::field("role", &AdminCredit::role),
    base::omitEmpty("audio_lang", &AdminCredit::audioLang),
    base::omitEmpty("image", &AdminCredit::image),
    base::omitEmpty("photo", &AdminCredit::photo)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const AdminCredit& c) { kAdminCredit.write(j, c); }

namespace {
constexpr base::Fields kAdminArt{
    base::field("id", &AdminArt::id),
    base::field("kind", &AdminArt::kind),
    base::field("lang", &AdminArt::lang),
    base::field("state", &AdminArt::state)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const AdminArt& a) { kAdminArt.write(j, a); }

namespace {
// cut, episode, season, lang and copy come from nullable columns read as 0 or "", so a bonus
// without one of them has no such key in its JSON.
constexpr base::Fields kAdminBonus{
    base::field("id", &AdminBonus::id),
    base::field("kind", &AdminBonus::kind),
    base::field("title", &AdminBonus::title),
    base::omitEmpty("cut", &AdminBonus::cut),
    base::omitEmpty("episode", &AdminBonus::episode),
    base::omitEmpty("season", &AdminBonus::season),
    base::omitEmpty("lang", &AdminBonus::lang),
    base::field("files", &AdminBonus::files),
    base::omitEmpty("copy", &AdminBonus::copy)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const AdminBonus& b) { kAdminBonus.write(j, b); }

// The cut is written by hand as a nested object with just four members. absolute and tmdb_url
// appear only when set, while numbers is an array even when the episode has no other numbering.
void to_json(nlohmann::ordered_json& j, const EpisodeAt& e) {
  j = nlohmann::ordered_json{
      {"series", e.series},
      {"series_title", e.seriesTitle},
      {"cut", {{"id", e.cut.id}, {"name", e.cut.name}, {"origin", e.cut.origin}, {"main", e.cut.main}}},
      {"season", e.season},
      {"number", e.number}};
  base::putOmitEmpty(j, "absolute", e.absolute);
  base::putOmitEmpty(j, "tmdb_url", e.tmdbUrl);
  auto& numbers = j["numbers"] = nlohmann::ordered_json::array();
  for (const auto& n : e.numbers) numbers.push_back({{"layout", n.layout}, {"label", n.label}, {"shown", n.shown}});
}

// Several of these members depend on where the file is placed: version, serves, chosen, part, from
// and to are filled by adminSeasons, and a media read on its own leaves them out.
void to_json(nlohmann::ordered_json& j, const AdminMedia& m) {
  j = nlohmann::ordered_json{{"id", m.id},
                             {"rel_path", m.relPath},
                             {"duration", m.duration},
                             {"height", m.height},
                             {"passes_done", m.passesDone},
                             {"passes_total", m.passesTotal},
                             {"norm_state", m.normState}};
  base::putOmitEmpty(j, "gone", m.gone);
  base::putOmitEmpty(j, "version", m.version);
  base::putOmitEmpty(j, "serves", m.serves);
  base::putOmitEmpty(j, "chosen", m.chosen);
  base::putOmitEmpty(j, "part", m.part);
  // Tested for presence and not for emptiness: a part that starts at 0 seconds must still be
  // written, and leaving out empty values would drop it.
  if (m.from) j["from"] = *m.from;
  if (m.to) j["to"] = *m.to;
  if (m.sourceDamage)
    j["source_damage"] = {{"readable", m.sourceDamage->readable}, {"duration", m.sourceDamage->duration}};
}

namespace {
constexpr base::Fields kAdminEpisode{
    base::field("id", &AdminEpisode::id),
    base::field("number", &AdminEpisode::number),
    base::field("title", &AdminEpisode::title),
    base::omitEmpty("air_date", &AdminEpisode::airDate),
    base::field("files", &AdminEpisode::files)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const AdminEpisode& e) { kAdminEpisode.write(j, e); }

namespace {
constexpr base::Fields kAdminSeason{
    base::field("id", &AdminSeason::id),
    base::field("number", &AdminSeason::number),
    base::field("name", &AdminSeason::name),
    base::field("episodes", &AdminSeason::episodes)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const AdminSeason& s) { kAdminSeason.write(j, s); }

// The order of the statements is the order of the keys, since ordered_json keeps insertion order.
// List rows and full pages share this writer: a list row has empty arrays for credits, artwork,
// cuts and bonuses because adminRows doesn't read them, not because the work has none.
void to_json(nlohmann::ordered_json& j, const AdminWork& w) {
  using J = nlohmann::ordered_json;
  // Starts from an explicit array so that an empty vector is written as [] and not as null; each
  // element goes through its own to_json.
  auto list = [](const auto& v) {
    J a = J::array();
    for (const auto& x : v) a.push_back(x);
    return a;
  };
  // An unset rating or age becomes null, which keeps it apart from a real 0.
  auto orNull = [](const auto& o) { return o ? J(*o) : J(); };
  j = J{{"id", w.id},
        {"kind", w.kind},
        {"title", w.title},
        {"original_title", w.original},
        {"year", w.year},
        {"original_lang", w.originalLang},
        {"air_date", w.airDate},
        {"runtime", w.runtime},
        {"studios", list(w.studios)},
        {"rating", orNull(w.rating)},
        {"tmdb_id", w.tmdb},
        {"imdb_id", w.imdb},
        {"meta_source", w.source},
        {"age", orNull(w.age)},
        {"eff_age", orNull(w.effAge)},
        {"ep_order", w.epOrder},
        {"ep_pattern", w.epPattern}};
  base::putOmitEmpty(j, "cut_count", w.cutCount);
  base::putOmitEmpty(j, "version_count", w.versionCount);
  j["audience"] = w.audience;
  j["boost"] = w.boost;
  base::putOmitEmpty(j, "boost_until", w.boostUntil);
  base::putOmitEmpty(j, "from", w.from);
  base::putOmitEmpty(j, "file_count", w.fileCount);
  base::putOmitEmpty(j, "play_media", w.playMedia);
  base::putOmitEmpty(j, "playable", w.playable);
  j["voice_langs"] = list(w.voiceLang);
  J loc = J::array();
  for (const auto& l : w.localized)
    loc.push_back({{"lang", l.lang}, {"title", l.title}, {"overview", l.overview}, {"tagline", l.tagline}});
  j["localized"] = std::move(loc);
  j["credits"] = list(w.credits);
  j["artwork"] = list(w.artwork);
  j["children"] = w.children;
  base::putOmitEmpty(j, "poster", w.poster);
  j["cuts"] = list(w.cuts);
  j["bonuses"] = list(w.bonuses);
  if (w.episode) j["episode"] = *w.episode;
  base::putOmitEmpty(j, "retake", w.retake);
  base::putOmitEmpty(j, "retake_error", w.retakeError);
}

// ---- A work's page ---------------------------------------------------------------------------

namespace {

// Text that is not a JSON array gives an empty list, and elements that are not strings are
// skipped, so a bad studios value never fails the whole page.
std::vector<std::string> decodeStudios(std::string_view text) {
  std::vector<std::string> out;
  auto j = base::parseJSON(text);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Reads the work's own row, the one part of the page whose failure is passed on: no row becomes a
// 404, any other database error goes up as it is. Nullable columns are scanned into optionals
// first and flattened to 0 or "" below.
base::Result<AdminWork> workRow(App& app, int64_t id) {
  AdminWork w;
  w.id = id;
  std::optional<int> year, runtime;
  std::optional<int64_t> tmdb, boostUntil;
  std::optional<std::string> imdb, audience, airDate;
  std::string studios;
  int64_t boosted = 0;
  // The first placeholder is the time in the select list and the second the id, so the arguments
  // must stay in that order. A boost counts only while it runs: with boost = 1 and boost_until =
  // 1000 it is on at 999 and off at 1000, and without an end it stays on. boost_until itself is
  // returned even when it has passed.
  auto row = app.db
                 ->queryRow("SELECT kind, original_title, year, tmdb_id, imdb_id, meta_source, age, eff_age, ep_order, "
                            "ep_pattern, audience, boost = 1 AND (boost_until IS NULL OR boost_until > ?), boost_until, "
                            "original_lang, air_date, runtime, COALESCE(studios, ''), rating, playable "
                            "FROM works WHERE id = ?",
                            nowUnix(app), id)
                 .scan(w.kind, w.original, year, tmdb, imdb, w.source, w.age, w.effAge, w.epOrder, w.epPattern,
                       audience, boosted, boostUntil, w.originalLang, airDate, runtime, studios, w.rating, w.playable);
  if (!row) {
    if (db::isNoRows(row.error())) return base::fail(http::errNotFound());
    return base::fail(row.error());
  }
  w.year = year.value_or(0);
  w.runtime = runtime.value_or(0);
  w.tmdb = tmdb.value_or(0);
  w.boostUntil = boostUntil.value_or(0);
  w.imdb = imdb.value_or("");
  w.audience = audience.value_or("");
  w.airDate = airDate.value_or("");
  w.boost = boosted != 0;
  w.studios = decodeStudios(studios);
  return w;
}

void readTexts(App& app, AdminWork& w) {
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT lang, title, overview, tagline FROM localized WHERE work_id = ? ORDER BY lang",
                                w.id)) {
    LocalizedText t;
    if (r.scan(t.lang, t.title, t.overview, t.tagline)) w.localized.push_back(std::move(t));
  }
}

// Credits without an audio language sort first, because IS NOT NULL gives 0 for them; those tied
// to a language follow, each group by position and then id.
void readCredits(App& app, AdminWork& w) {
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT c.id, c.person_id, p.name, c.character, c.role, COALESCE(c.audio_lang, ''), "
                                "COALESCE(c.image, 0), COALESCE(p.photo, 0) FROM credits c JOIN people p ON "
                                "p.id = c.person_id WHERE c.work_id = ? "
                                "ORDER BY c.audio_lang IS NOT NULL, c.position, c.id",
                                w.id)) {
    AdminCredit c;
    if (r.scan(c.id, c.personId, c.name, c.character, c.role, c.audioLang, c.image, c.photo))
      w.credits.push_back(std::move(c));
  }
}

// A stale picture is reported as ready, so the page never sees the state stale.
void readArtwork(App& app, AdminWork& w) {
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, kind, COALESCE(lang, ''), CASE state WHEN 'stale' THEN 'ready' ELSE state "
                                "END FROM artwork WHERE owner = 'work' AND owner_id = ? ORDER BY kind, position, id",
                                w.id)) {
    AdminArt a;
    if (r.scan(a.id, a.kind, a.lang, a.state)) w.artwork.push_back(std::move(a));
  }
}

// Looks at the newest retake job only. If that one is done or cancelled, both fields stay empty
// and their keys are left out, even when an older job had failed; any other state is shown
// together with its error.
void readRetake(App& app, AdminWork& w) {
  std::string state;
  std::optional<std::string> error;
  if (!app.db
           ->queryRow("SELECT state, error FROM jobs WHERE kind = 'retake' AND ref = ? ORDER BY id DESC LIMIT 1", w.id)
           .scan(state, error))
    return;
  if (state == "done" || state == "cancelled") return;
  w.retake = state;
  w.retakeError = error.value_or("");
}

}  // namespace

// The row comes first, since its error ends the call and its kind decides which parts are read.
// The readers after it return no error: a part that can't be read stays empty and the rest of the
// page is still served.
base::Result<AdminWork> adminWork(App& app, int64_t id) {
  auto w = workRow(app, id);
  if (!w) return w;
  w->title = workTitles(app, {id}, "")[id];
  w->voiceLang = voiceLangs(app, id);
  readTexts(app, *w);
  readCredits(app, *w);
  readArtwork(app, *w);
  // Bonuses also hang on their title through parent_id, so the count names the kinds it wants;
  // otherwise a series with 2 seasons and 3 bonuses would show 5 children.
  if (w->kind == "series" || w->kind == "season") {
    int n = 0;
    if (app.db
            ->queryRow("SELECT COUNT(*) FROM works WHERE parent_id = ? AND kind IN ('season', 'episode')", id)
            .scan(n))
      w->children = n;
  }
  if (w->kind == "movie" || w->kind == "series" || w->kind == "bonus") {
    for (const AdminCut& c : adminCuts(app, id)) w->cuts.emplace_back(c);
    w->bonuses = adminBonuses(app, id);
  }
  if (w->kind == "episode") w->episode = episodeAt(app, id);
  readRetake(app, *w);
  return w;
}

// Collects language tags in falling order of interest: the audio tracks of the work's files, then
// its credits, then the metadata languages. The order of the calls to add is the order of the
// result, apart from the original language, which is moved at the end.
std::vector<std::string> voiceLangs(App& app, int64_t work) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Tags are compared after normalizing, and a repeated one keeps its first place. und
  // (undetermined) and zxx (no linguistic content) name no language to speak in and are dropped.
  auto add = [&](std::string_view tag) {
    std::string n = lang::normalize(tag);
    if (n.empty() || n == "und" || n == "zxx" || !seen.insert(n).second) return;
    out.push_back(std::move(n));
  };
  // The audio tracks of the files placed under the work, most files first.
  for (db::Rows& r : db::rowsOf(
           *app.db,
           "SELECT s.lang FROM stems s JOIN placements pl ON pl.media_id = s.media_id JOIN slots sl ON sl.id = pl.slot_id "
           "JOIN works e ON e.id = sl.episode_id LEFT JOIN cuts c ON c.id = e.cut_id "
           "WHERE s.kind = 'audio' AND s.obsolete = 0 AND s.lang <> '' AND "
           "(c.title_id = ?1 OR e.id = ?1 OR e.parent_id = ?1) "
           "GROUP BY s.lang ORDER BY COUNT(DISTINCT s.media_id) DESC, s.lang",
           work))
    add(r.text(0));
  // The languages for which credits are already stored, so that they are offered even when no file
  // has such a track.
  for (const auto& l : db::queryCol<std::string>(
           *app.db, "SELECT DISTINCT audio_lang FROM credits WHERE work_id = ? AND audio_lang IS NOT NULL", work))
    add(l);
  for (const auto& l : metaSettings(app).langs) add(l);
  std::string original;
  (void)app.db->queryRow("SELECT original_lang FROM works WHERE id = ?", work).scan(original);
  // Tags of the original language go behind all others, and the stable partition keeps the order
  // within both groups: with the original ja, the list ja, de, en becomes de, en, ja. The base is
  // compared, so regional forms move along with it.
  if (!original.empty()) {
    const std::string ob = lang::base(original);
    std::stable_partition(out.begin(), out.end(), [&](const std::string& l) { return lang::base(l) != ob; });
  }
  return out;
}

// The bonuses of a title, oldest first. files counts distinct media over all cuts and versions of
// the bonus, so a file placed twice counts once. copy is taken from the first slot with a copy in
// the main version of the main cut, and is 0 when there is none.
std::vector<AdminBonus> adminBonuses(App& app, int64_t title) {
  std::vector<AdminBonus> out;
  std::vector<int64_t> idsOf;
  for (db::Rows& r : db::rowsOf(
           *app.db,
           "SELECT b.id, COALESCE(b.bonus_kind, ''), COALESCE(b.bonus_cut, 0), COALESCE(b.bonus_episode, 0), "
           "COALESCE(b.bonus_season, 0), COALESCE(b.bonus_lang, ''), "
           "(SELECT COUNT(DISTINCT pl.media_id) FROM cuts c JOIN versions v ON v.cut_id = c.id JOIN slots sl ON "
           "sl.version_id = v.id JOIN placements pl ON pl.slot_id = sl.id WHERE c.title_id = b.id), "
           "COALESCE((SELECT sl.copy FROM cuts c JOIN versions v ON v.cut_id = c.id AND v.main = 1 JOIN slots sl ON "
           "sl.version_id = v.id WHERE c.title_id = b.id AND c.main = 1 AND sl.copy IS NOT NULL ORDER BY sl.id "
           "LIMIT 1), 0) "
           "FROM works b WHERE b.kind = 'bonus' AND b.parent_id = ? ORDER BY b.created_at, b.id",
           title)) {
    AdminBonus b;
    if (!r.scan(b.id, b.kind, b.cut, b.episode, b.season, b.lang, b.files, b.copy)) continue;
    // The ids are gathered so that one call fetches the titles of all bonuses, instead of one call
    // for each.
    idsOf.push_back(b.id);
    out.push_back(std::move(b));
  }
  if (out.empty()) return out;
  auto names = workTitles(app, idsOf, "");
  for (auto& b : out) b.title = names[b.id];
  return out;
}

// Places an episode within its series through its cut. Gives nothing when the id is not an
// episode, has no cut, or the cut's title is not a series; the joins and the kind tests decide
// that in one query.
std::optional<EpisodeAt> episodeAt(App& app, int64_t episode) {
  EpisodeAt e;
  int64_t tmdb = 0, main = 0;
  std::optional<int> season, number;
  std::optional<std::string> cutName;
  if (!app.db
           ->queryRow("SELECT e.season, e.episode, t.id, COALESCE(t.tmdb_id, 0), c.id, c.name, c.origin, c.main "
                      "FROM works e JOIN cuts c ON c.id = e.cut_id JOIN works t ON t.id = c.title_id "
                      "WHERE e.id = ? AND e.kind = 'episode' AND t.kind = 'series'",
                      episode)
           .scan(season, number, e.series, tmdb, e.cut.id, cutName, e.cut.origin, main))
    return std::nullopt;
  e.season = season.value_or(0);
  e.number = number.value_or(0);
  e.cut.name = cutName.value_or("");
  e.cut.main = main != 0;
  e.seriesTitle = workTitles(app, {e.series}, "")[e.series];
  // The link is built from the cut's own season and episode numbers, so it is made only for a cut
  // that comes from TMDB and a series with an id there.
  if (e.cut.origin == "tmdb" && tmdb > 0)
    e.tmdbUrl = fmt::format("{}/tv/{}/season/{}/episode/{}", kTMDBSite, tmdb, e.season, e.number);
  // The running number over the regular seasons, counted from the stored episodes; season 0 is not
  // counted. With 12 episodes in season 1, the third of season 2 gets 12 + 3 = 15. Episodes that
  // have no row are not counted, so a gap lowers the number. In season 1 nothing is given, as the
  // episode's own number already tells it.
  if (e.season > 1) {
    int n = 0;
    if (app.db
            ->queryRow("SELECT COUNT(*) FROM works WHERE cut_id = ? AND kind = 'episode' AND season > 0 AND "
                       "(season < ? OR (season = ? AND COALESCE(episode, 0) <= ?))",
                       e.cut.id, e.season, e.season, e.number)
            .scan(n))
      e.absolute = n;
  }
  const auto layouts = cutLayouts(app, e.cut.id);
  const auto shown = cutLayout(app, e.cut.id);
  // Starts at the second layout, so the first one is never listed here; layouts with a single part
  // are passed over too.
  for (size_t i = 1; layouts && i < layouts->size(); ++i) {
    const Layout& l = (*layouts)[i];
    if (l.parts == 1) continue;
    EpNumbers n;
    n.layout = l.name;
    // A layout without a table of its own keeps the cut's numbers. Otherwise the episode is looked
    // up: an entry from (2, 3) to (1, 15) gives S01E15. An episode missing from a filled table is
    // still listed, with an empty label.
    if (l.at.empty()) {
      n.label = fmt::format("S{:02}E{:02}", e.season, e.number);
    } else if (auto it = l.at.find({e.season, e.number}); it != l.at.end()) {
      n.label = fmt::format("S{:02}E{:02}", it->second.first, it->second.second);
    }
    n.shown = shown && shown->id == l.id;
    e.numbers.push_back(std::move(n));
  }
  return e;
}

// The condition is joined into the statement as text and must name the media table by its alias m;
// its values travel separately as bound arguments. An empty condition selects every media.
std::vector<AdminMedia> adminMediaOf(App& app, const db::Clause& where) {
  std::vector<AdminMedia> out;
  std::vector<db::Value> args;
  where.appendTo(args);
  // A media is gone when no source path has its fingerprint and it can't do without the source,
  // that is, when it is delivered directly or has no finished pass. An encoded media with one pass
  // done is therefore not gone after its source was removed.
  auto rows = app.db->queryArgs("SELECT m.id, m.rel_path, m.duration, m.height, m.passes_done, m.passes_total, " +
                                    normStateSQL("m") + ", COALESCE(m.source_damage, ''), "
                                "NOT EXISTS (SELECT 1 FROM source_paths sp WHERE sp.fp = m.fp) AND "
                                "NOT (m.delivery <> 'direct' AND m.passes_done >= 1) FROM media m WHERE " +
                                    (where.empty() ? std::string("1") : where.sql) + " ORDER BY m.id",
                                db::Args(args));
  // Failures are reported and not returned: the caller gets an empty list here, or the rows read
  // so far if the reading breaks off later.
  if (!rows) {
    db::readFailed(rows.error(), std::source_location::current());
    return out;
  }
  while (rows->next()) {
    AdminMedia m;
    std::string damage;
    int64_t gone = 0;
    if (!rows->scan(m.id, m.relPath, m.duration, m.height, m.passesDone, m.passesTotal, m.normState, damage, gone))
      continue;
    m.gone = gone != 0;
    // An empty column doesn't parse to an object, so sourceDamage stays unset for a media without
    // recorded damage.
    if (auto d = base::parseJSON(damage); d && d->is_object()) {
      SourceDamage sd;
      base::readMember(*d, "readable", sd.readable);
      base::readMember(*d, "duration", sd.duration);
      m.sourceDamage = sd;
    }
    out.push_back(std::move(m));
  }
  if (auto e = rows->err()) db::readFailed(*e, std::source_location::current());
  return out;
}

// Builds the tree of a cut in steps that depend on each other: seasons, episodes under them,
// placements, the facts of the placed media, then names. The maps hold indexes and not pointers,
// because the vectors grow while they are filled. Seasons may be removed only at the very end,
// since that shifts the indexes.
std::vector<AdminSeason> adminSeasons(App& app, int64_t cut, bool all) {
  std::vector<AdminSeason> seasons;
  std::map<int64_t, size_t> seasonAt;
  // Season 0 and seasons without a number sort behind the regular ones.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, COALESCE(season, 0) FROM works WHERE cut_id = ? AND kind = 'season' "
                                "ORDER BY COALESCE(season, 0) = 0, season, id",
                                cut)) {
    AdminSeason s;
    if (!r.scan(s.id, s.number)) continue;
    seasonAt[s.id] = seasons.size();
    seasons.push_back(std::move(s));
  }
  // Inside this function the name hides the function episodeAt.
  std::map<int64_t, std::pair<size_t, size_t>> episodeAt;  // episode → (season index, episode index)
  std::vector<int64_t> named;
  for (const auto& s : seasons) named.push_back(s.id);
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, parent_id, COALESCE(episode, 0), COALESCE(air_date, '') FROM works "
                                "WHERE cut_id = ? AND kind = 'episode' ORDER BY parent_id, COALESCE(episode, 0), id",
                                cut)) {
    AdminEpisode e;
    int64_t parent = 0;
    if (!r.scan(e.id, parent, e.number, e.airDate)) continue;
    auto it = seasonAt.find(parent);
    // An episode whose parent is not among the seasons read above has no place in the tree and is
    // left out, and its files with it.
    if (it == seasonAt.end()) continue;
    named.push_back(e.id);
    auto& eps = seasons[it->second].episodes;
    episodeAt[e.id] = {it->second, eps.size()};
    eps.push_back(std::move(e));
  }
  struct Placed {
    int64_t episode, media, version;
    bool serves, chosen;
    int part;
    std::optional<double> from, to;
  };
  std::vector<Placed> places;
  std::vector<int64_t> media;
  // The order of this query becomes the order of each episode's files: the main version first,
  // then the others by position, and within a version by part. A file serves when it belongs to
  // the copy its slot uses; a slot or file without a copy gives NULL, read here as 0. chosen
  // includes that test, so a chosen file always serves.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT sl.episode_id, pl.media_id, v.id, COALESCE(sl.copy = pl.copy, 0), "
                                "COALESCE(sl.copy = pl.copy, 0) AND sl.chosen = 1, pl.part, pl.from_s, pl.to_s "
                                "FROM versions v JOIN slots sl ON sl.version_id = v.id JOIN placements pl ON "
                                "pl.slot_id = sl.id WHERE v.cut_id = ? ORDER BY v.main DESC, v.position, pl.part, "
                                "pl.media_id",
                                cut)) {
    Placed p{};
    int64_t serves = 0, chosen = 0;
    if (!r.scan(p.episode, p.media, p.version, serves, chosen, p.part, p.from, p.to)) continue;
    p.serves = serves != 0;
    p.chosen = chosen != 0;
    media.push_back(p.media);
    places.push_back(p);
  }
  // Each media is read once, however many places it has; the repeated ids in the list do no harm
  // inside IN.
  std::map<int64_t, AdminMedia> facts;
  for (auto& m : adminMediaOf(app, {"m.id IN (SELECT value FROM json_each(?))", {ids(media)}}))
    facts[m.id] = std::move(m);
  for (const auto& p : places) {
    auto at = episodeAt.find(p.episode);
    auto f = facts.find(p.media);
    if (at == episodeAt.end() || f == facts.end()) continue;
    // A copy and not a move: one file can hold two episodes, and each place sets its own version,
    // part and time range on the shared facts.
    AdminMedia m = f->second;
    m.version = p.version;
    m.serves = p.serves;
    m.chosen = p.chosen;
    m.part = p.part;
    m.from = p.from;
    m.to = p.to;
    seasons[at->second.first].episodes[at->second.second].files.push_back(std::move(m));
  }
  // Names from the localized titles of the metadata languages.
  const auto texts = localized(app, named, "");
  const auto langs = metaSettings(app).langs;
  // Works without a localized text get an empty name, and it is left to the reader of the JSON to
  // show the number instead.
  auto nameOf = [&](int64_t id) -> std::string {
    auto it = texts.find(id);
    return it == texts.end() ? "" : localTitle(it->second, langs);
  };
  for (auto& s : seasons) {
    s.name = nameOf(s.id);
    for (auto& e : s.episodes) e.title = nameOf(e.id);
  }
  // Drops seasons in which no episode has a file, including those without any episode, for which
  // all_of is true. A season with one filed episode stays whole, with its empty episodes too.
  if (!all)
    std::erase_if(seasons, [](const AdminSeason& s) {
      return std::ranges::all_of(s.episodes, [](const AdminEpisode& e) { return e.files.empty(); });
    });
  return seasons;
}

// The card of the title as this user gets it, widened by overview, tagline and runtime. When no
// card comes back the answer is 404. The languages are the user's, unlike in the administration's
// list.
base::Result<nlohmann::ordered_json> workBrief(App& app, int64_t title, const User* u) {
  auto cards = loadCards(app, {title}, u);
  if (cards.empty()) return base::fail(http::errNotFound());
  nlohmann::ordered_json j = cards.front();
  const auto langs = uiLangs(app, u);
  const auto texts = localized(app, {title}, "overview");
  if (auto it = texts.find(title); it != texts.end()) {
    const std::string overview = pickTexts(it->second, langs).second;
    // The card's overview is replaced, or removed if the picked one is empty. It stays only when
    // the title has no localized texts at all.
    j.erase("overview");
    if (!overview.empty()) j["overview"] = overview;
  }
  base::putOmitEmpty(j, "tagline", taglineOf(app, title, langs));
  int runtime = 0;
  (void)app.db->queryRow("SELECT COALESCE(runtime, 0) FROM works WHERE id = ?", title).scan(runtime);
  base::putOmitEmpty(j, "runtime", runtime);
  return j;
}

// ---- The list --------------------------------------------------------------------------------

namespace {

// The titles that have something on disk. A bonus counts for the title it belongs to, and a media
// not placed anywhere yet counts for the series it is hinted to, so that series is listed before
// its files are sorted in. UNION also removes the duplicates.
std::vector<int64_t> filedSet(App& app) {
  return db::queryCol<int64_t>(
      *app.db,
      "SELECT CASE t.kind WHEN 'bonus' THEN t.parent_id ELSE t.id END FROM placements pl JOIN slots sl ON "
      "sl.id = pl.slot_id JOIN versions v ON v.id = sl.version_id JOIN cuts c ON c.id = v.cut_id JOIN works t "
      "ON t.id = c.title_id "
      "UNION SELECT m.series_hint FROM media m WHERE m.series_hint IS NOT NULL AND NOT EXISTS "
      "(SELECT 1 FROM placements pl WHERE pl.media_id = m.id)");
}

// The key under which a filter's matches are kept. A zero byte separates the parts, so that a
// search text can't run into the kind: q "a" with kind "movie" and q "amovie" without a kind give
// different keys. A new filter member that changes the result must be added here, or two filters
// would share one list.
std::string matchKey(const CatalogFilter& f) {
  std::string k = "catalog ";
  for (const auto* part : {&f.q, &f.kind, &f.seen, &f.age}) {
    if (part != &f.q) k.push_back('\0');
    k += *part;
  }
  return k;
}

}  // namespace

// A condition for queries that name the works table w. The set is kept already written as JSON, so
// each use binds one string and doesn't run the joins again.
db::Clause filedIn(App& app) {
  auto set = keptFor<std::string>(app, "catalog filed", kListKept, [&app] { return ids(filedSet(app)); });
  return {"w.id IN (SELECT value FROM json_each(?))", {*set}};
}

// Finds all works that fit the filter, without paging. Filter values other than those tested below
// have no effect, so an unknown kind lists both movies and series. A failed read is returned as an
// error, never as a shortened list.
base::Result<CatalogMatches> catalogMatches(App& app, const CatalogFilter& f) {
  db::Clause where = db::Clause{"w.kind IN ('movie', 'series')", {}} && filedIn(app);
  const std::string q(base::trimSpace(f.q));
  if (!q.empty())
    where = where && db::Clause{"w.id IN (SELECT work_id FROM search WHERE search MATCH ?)", {ftsQuery(q)}};
  if (f.age == "unrated") where = where && db::Clause{"w.age IS NULL", {}};
  // The two choices overlap: a work for all appears under kids and under adults, while a work
  // without an audience appears only under adults.
  if (f.seen == "kids") where = where && db::Clause{"w.audience IN ('kids', 'all')", {}};
  if (f.seen == "adults") where = where && db::Clause{"(w.audience IS NULL OR w.audience <> 'kids')", {}};
  std::vector<db::Value> args;
  where.appendTo(args);
  auto rows = app.db->queryArgs("SELECT w.id, w.kind, w.original_title FROM works w WHERE " + where.sql,
                                db::Args(args));
  if (!rows) return base::fail(rows.error());
  CatalogMatches out;
  std::vector<int64_t> kept;
  std::map<int64_t, std::string> originals;
  const bool oneKind = f.kind == "movie" || f.kind == "series";
  while (rows->next()) {
    const int64_t id = rows->int64(0);
    const std::string kind = rows->str(1);
    // Counted before the kind is applied, so that the numbers of both kinds stay visible while one
    // is chosen: with 40 movies and 10 series, the filter series gives 10 ids but still counts 40
    // and 10.
    ++out.counts[kind];
    if (oneKind && kind != f.kind) continue;
    kept.push_back(id);
    originals[id] = rows->str(2);
  }
  if (auto e = rows->err()) return base::fail(*e);
  out.ids = catalogOrder(app, kept, originals);
  return out;
}

// Sorts by the title a reader would see in the server's interface languages, and by the original
// title where none of them has one. The user passed is null, so the order doesn't depend on who
// asks and can be kept for everyone.
std::vector<int64_t> catalogOrder(App& app, const std::vector<int64_t>& idsIn,
                                  const std::map<int64_t, std::string>& originals) {
  std::map<std::string, size_t> rank;
  // Each base language gets its first position. A second tag with the same base changes nothing:
  // the bases de, de, en give de 0 and en 1.
  for (const auto& l : uiLangs(app, nullptr)) rank.try_emplace(lang::base(l), rank.size());
  struct Entry {
    int64_t id;
    std::string folded, lower, name;
  };
  std::map<int64_t, std::pair<size_t, std::string>> local;  // id → (language index, title)
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT work_id, lang, title FROM localized WHERE title <> '' AND work_id IN "
                                "(SELECT value FROM json_each(?))",
                                ids(idsIn))) {
    // The stored language is looked up as it is, without reducing it to its base, so only texts
    // stored under a base tag take part.
    auto it = rank.find(std::string(r.text(1)));
    if (it == rank.end()) continue;
    const int64_t id = r.int64(0);
    auto at = local.find(id);
    // A lower rank wins whatever the order of the rows.
    if (at == local.end() || it->second < at->second.first) local[id] = {it->second, r.str(2)};
  }
  std::vector<Entry> entries;
  entries.reserve(idsIn.size());
  for (int64_t id : idsIn) {
    std::string name;
    if (auto it = local.find(id); it != local.end()) {
      name = it->second.second;
    } else if (auto o = originals.find(id); o != originals.end()) {
      name = o->second;
    }
    // The braces evaluate from left to right, so both derived forms are made before name is moved
    // away.
    entries.push_back({id, db::fold(name), base::toLower(name), std::move(name)});
  }
  // The folded form decides; the lower-case form, the exact name and the id only break ties. With
  // the id as the last key two works never compare equal, which keeps pages from swapping works of
  // the same name between lists.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.folded, a.lower, a.name, a.id) < std::tie(b.folded, b.lower, b.name, b.id);
  });
  std::vector<int64_t> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// A short label for where a title's files lie: the directory they share, or else the last part of
// the first path. No paths give an empty label.
std::string sourceLabel(const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  if (paths.size() >= 2) {
    std::vector<std::string> dirs;
    for (const auto& p : paths) {
      auto slash = p.rfind('/');
      // A file at the top has no directory part and counts as lying in ".".
      dirs.push_back(slash == std::string::npos ? "." : p.substr(0, slash));
    }
    if (std::string common = commonDir(dirs); !common.empty()) return common;
  }
  std::string first = paths.front();
  if (first.empty()) return ".";
  while (first.size() > 1 && first.back() == '/') first.pop_back();
  if (first == "/") return "/";
  // Trailing slashes are gone by now, so "films/alien/" gives "alien" and not an empty name.
  auto slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

// Turns ids into list rows with a fixed number of queries, however long the page is. The cards set
// the rows and their order; the later queries only add to rows found in at, so an id without a
// card gets no row and a repeated id gets one.
std::vector<AdminWork> adminRows(App& app, const std::vector<int64_t>& idsIn) {
  std::vector<AdminWork> out;
  std::map<int64_t, size_t> at;
  for (Card& c : loadCards(app, idsIn, nullptr)) {
    if (at.contains(c.id)) continue;
    AdminWork w;
    w.id = c.id;
    w.kind = c.kind;
    w.title = c.title;
    w.year = c.year;
    w.poster = c.poster;
    at[w.id] = out.size();
    out.push_back(std::move(w));
  }
  if (out.empty()) return out;
  const std::string list = ids(idsIn);
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT c.title_id, COUNT(DISTINCT c.id), COUNT(v.id) FROM cuts c JOIN versions v ON "
                                "v.cut_id = c.id WHERE c.title_id IN (SELECT value FROM json_each(?)) GROUP BY "
                                "c.title_id",
                                list))
    if (auto it = at.find(r.int64(0)); it != at.end()) {
      out[it->second].cutCount = static_cast<int>(r.int64(1));
      out[it->second].versionCount = static_cast<int>(r.int64(2));
    }
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, age, eff_age, COALESCE(audience, ''), boost = 1 AND (boost_until IS NULL OR "
                                "boost_until > ?), COALESCE(boost_until, 0), rating FROM works WHERE id IN "
                                "(SELECT value FROM json_each(?))",
                                nowUnix(app), list)) {
    auto it = at.find(r.int64(0));
    if (it == at.end()) continue;
    AdminWork& w = out[it->second];
    // The id is scanned again only to keep the targets in step with the columns.
    int64_t boosted = 0, id = 0;
    (void)r.scan(id, w.age, w.effAge, w.audience, boosted, w.boostUntil, w.rating);
    w.boost = boosted != 0;
  }
  std::map<int64_t, std::set<int64_t>> seenMedia;
  std::map<int64_t, std::vector<std::string>> paths;
  // The order matters: the first row of each title names the media to play. Media with a finished
  // pass come first, then the main cut, the earliest episode with season 0 or none put behind as
  // 9999, the main version and the first part. Changing it changes what the play button of a row
  // starts.
  for (db::Rows& r : db::rowsOf(
           *app.db,
           "SELECT c.title_id, m.id, m.rel_path FROM cuts c JOIN versions v ON v.cut_id = c.id JOIN slots sl ON "
           "sl.version_id = v.id JOIN placements pl ON pl.slot_id = sl.id JOIN media m ON m.id = pl.media_id "
           "JOIN works e ON e.id = sl.episode_id WHERE c.title_id IN (SELECT value FROM json_each(?)) "
           "ORDER BY c.title_id, m.passes_done >= 1 DESC, c.main DESC, "
           "CASE WHEN e.season IS NULL OR e.season = 0 THEN 9999 ELSE e.season END, e.episode, v.main DESC, pl.part, "
           "m.rel_path",
           list)) {
    const int64_t title = r.int64(0), media = r.int64(1);
    auto it = at.find(title);
    // A file with several episodes appears in several rows but counts once.
    if (it == at.end() || !seenMedia[title].insert(media).second) continue;
    AdminWork& w = out[it->second];
    if (w.playMedia == 0) w.playMedia = media;
    paths[title].push_back(r.str(2));
  }
  for (auto& [title, p] : paths) {
    AdminWork& w = out[at[title]];
    w.fileCount = static_cast<int>(p.size());
    // The rows came in playing order; sorting makes the label independent of it when sourceLabel
    // falls back to the first path.
    std::sort(p.begin(), p.end());
    w.from = sourceLabel(p);
  }
  return out;
}

// Serves one page from the kept matches, so turning pages neither searches nor sorts again while
// they last. total is the number of works after all filters, counts the number by kind.
base::Result<AdminPage> adminWorks(App& app, const CatalogFilter& f, int64_t offset, int64_t limit) {
  // Holds either the matches or the error, because the kept value must be able to carry a failure
  // out of the function that makes it.
  struct Kept {
    std::optional<CatalogMatches> matches;
    std::optional<base::Error> error;
  };
  auto m = keptFor<Kept>(app, matchKey(f), kListKept, [&app, f] {
    auto r = catalogMatches(app, f);
    return r ? Kept{*r, std::nullopt} : Kept{std::nullopt, r.error()};
  });
  if (m->error) {
    forgetKept(app, {matchKey(f)});  // a failure is not kept for the next request
    return base::fail(*m->error);
  }
  if (!m->matches) return base::fail(base::Error("the list could not be made"));
  const auto& all = m->matches->ids;
  // Both values come from the request. The limit is held between 1 and 500 and the offset within
  // the list, so the iterators below stay in range: of 230 works, offset 200 with limit 100 gives
  // the last 30, and offset 900 gives an empty page with the right total.
  limit = std::clamp<int64_t>(limit, 1, 500);
  const auto size = static_cast<int64_t>(all.size());
  offset = std::clamp<int64_t>(offset, 0, size);
  const int64_t end = std::min(size, offset + limit);
  AdminPage page;
  page.items = adminRows(app, std::vector<int64_t>(all.begin() + offset, all.begin() + end));
  page.total = size;
  page.counts = m->matches->counts;
  return page;
}

// ---- Routes ----------------------------------------------------------------------------------

void apiCatalogAdmin(App& app, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  // The handlers run long after this function has returned, so they capture the pointer by value
  // and not a reference to a local.
  App* a = &app;
  // Missing parameters become empty strings, which filter nothing, so a bare request gives the
  // first 100 works of both kinds.
  adminRoute(mux, "GET /api/admin/works", [a](http::Request& r) -> Out {
    CatalogFilter f{r.query("q").value_or(""), r.query("kind").value_or(""), r.query("seen").value_or(""),
                    r.query("age").value_or("")};
    auto page = adminWorks(*a, f, http::queryInt(r, "offset", 0), http::queryInt(r, "limit", 100));
    if (!page) return base::fail(page.error());
    base::Json items = base::Json::array();
    for (const auto& w : page->items) items.push_back(w);
    return base::Json{{"items", std::move(items)}, {"total", page->total}, {"counts", page->counts}};
  });
  adminRoute(mux, "GET /api/admin/works/{id}", [a](http::Request& r) -> Out {
    auto w = adminWork(*a, http::pathID(r, "id"));
    if (!w) return base::fail(w.error());
    return base::Json(*w);
  });
  adminRoute(mux, "GET /api/admin/works/{id}/brief", [a](http::Request& r) -> Out {
    // u is held in a variable because workBrief gets only the bare pointer and uses it throughout
    // the call.
    auto u = currentUser(r);
    return workBrief(*a, http::pathID(r, "id"), u.get());
  });
  // The same brief, reached from a file: the media is first traced to its title, and 0 means that
  // it has none.
  adminRoute(mux, "GET /api/admin/media/{id}/brief", [a](http::Request& r) -> Out {
    const int64_t title = fileTitle(*a, http::pathID(r, "id"));
    if (title == 0) return base::fail(http::errNotFound());
    auto u = currentUser(r);
    return workBrief(*a, title, u.get());
  });
  apiTitleEdits(app, mux);
  apiUploads(app, mux);
}

}  // namespace brindel::server
