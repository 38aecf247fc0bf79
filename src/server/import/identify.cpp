// Identification by Jellyfin's ids: the hint of an item, the stored hints of files, and the
// list of files whose identification those ids would set or change.
#include <charconv>
#include <set>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/tx.h"
#include "meta/tmdb.h"
#include "server/core/app.h"
#include "server/ident/attach.h"
#include "server/ident/episodes.h"
#include "server/ident/films.h"
#include "server/ident/identify.h"
#include "server/ident/matching.h"
#include "server/ident/metasettings.h"
#include "server/ident/tmdbimport.h"
#include "server/import/detail/state.h"
#include "server/import/detail/import.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace jf_identify {

// Accepts only text that is a decimal number from end to end: "603" gives 603, while "", "603x"
// and a value too large for int64_t give 0. Callers read 0 as "no usable id".
int64_t number(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// A TMDB id from another id: for an IMDb id the library first, then TMDB's find (kind
// "movie" or "series"); 0 when none is found or TMDB fails.
int64_t tmdbFrom(const base::Context& ctx, App& app, meta::TMDB& tmdb, std::string_view kind, std::string_view id,
                 std::string_view source) {
  if (id.empty()) return 0;
  // Only IMDb ids are looked up in the library, which spares a request to TMDB; a TVDB id goes
  // straight to TMDB's find.
  if (source == "imdb_id") {
    int64_t t = 0;
    if (app.db->queryRow("SELECT tmdb_id FROM works WHERE kind = ? AND imdb_id = ? AND tmdb_id > 0 LIMIT 1", kind, id)
            .scan(t) &&
        t > 0)
      return t;
  }
  auto found = tmdb.find(ctx, id, source);
  // A failed request and an unknown id both come back as 0, so jfPlace simply goes on to its next
  // id or refuses.
  if (!found) return 0;
  return kind == "movie" ? found->first : found->second;
}

// The numbers of the cut's episode of that TMDB id.
std::optional<std::pair<int64_t, int64_t>> numbersOf(App& app, int64_t cut, int64_t tmdbID) {
  // Null numbers are read as 0, so an empty result means that the cut has no row with this id, not
  // that the row lacks numbers.
  int64_t season = 0, episode = 0;
  if (!app.db->queryRow("SELECT COALESCE(season, 0), COALESCE(episode, 0) FROM works WHERE cut_id = ? AND "
                        "kind = 'episode' AND tmdb_id = ? LIMIT 1", cut, tmdbID)
           .scan(season, episode))
    return std::nullopt;
  return std::pair{season, episode};
}

// The identify job's use of a hint: the file's rows taken first (a refused hint is not tried
// again), then the file placed by it.
JellyfinOutcome hintedPlace(const base::Context& ctx, App& app, const IdentMedia& m, std::string_view edition) {
  JellyfinOutcome out;
  auto hint = jfHintFor(app, m.fp);
  if (!hint) return out;
  // Set before anything can fail, so the caller can tell a file without a hint from one whose hint
  // did not work out.
  out.had = true;
  out.label = hint->label;
  // The hint is already copied out at this point. The delete covers every path sharing this fp,
  // not just the one whose row jfHintFor happened to read.
  db::bestEffort(
      app.db->exec("DELETE FROM jellyfin_hints WHERE path IN (SELECT path FROM source_paths WHERE fp = ?)", m.fp));
  auto tmdb = tmdbOf(app).client();
  if (!tmdb) {
    out.slots = base::fail(base::Error("TMDB key not configured", base::ErrorKind::Invalid));
    return out;
  }
  out.slots = jfPlace(ctx, app, *tmdb, edition, *hint);
  return out;
}

}  // namespace jf_identify

using namespace jf_identify;

JfSeams& jfSeamsOf(App& app) { return import_detail::stateOf(app).seams; }

void import_detail::installImportIdentify(App& app) { identifyOf(app).seams.jellyfin = hintedPlace; }

// Turns a hint into the slots its file belongs in, importing the film or series from TMDB on the
// way. Ids are tried from the most direct to the least, and the first that yields a TMDB id wins.
// Any kind other than "movie" is handled as an episode. NotFound marks ids that lead nowhere;
// errors from the import or slot calls are passed on as they are.
base::Result<std::vector<int64_t>> jfPlace(const base::Context& ctx, App& app, meta::TMDB& tmdb,
                                           std::string_view edition, const JfHint& hint) {
  auto refuse = [](const char* msg) { return base::fail(base::Error(msg, base::ErrorKind::NotFound)); };
  if (hint.kind == "movie") {
    int64_t id = number(hint.tmdb);
    if (id == 0) id = tmdbFrom(ctx, app, tmdb, "movie", hint.imdb, "imdb_id");
    if (id == 0) return refuse("TMDB does not know it");
    auto title = importMovie(ctx, app, tmdb, id, false);
    if (!title) return base::fail(title.error());
    auto slot = filmSlot(app, *title, edition);
    if (!slot) return base::fail(slot.error());
    return std::vector<int64_t>{*slot};
  }
  int64_t id = number(hint.seriesTmdb);
  if (id == 0) id = tmdbFrom(ctx, app, tmdb, "series", hint.seriesImdb, "imdb_id");
  if (id == 0) id = tmdbFrom(ctx, app, tmdb, "series", hint.seriesTvdb, "tvdb_id");
  if (id == 0) return refuse("TMDB does not know its series");
  auto series = importSeries(ctx, app, tmdb, id, false);
  if (!series) return base::fail(series.error());
  const int64_t cut = tmdbCut(*app.db, *series);
  // The episode is found by its own TMDB id, not by Jellyfin's season and episode numbers, which
  // may follow another order.
  const int64_t episodeTmdb = number(hint.tmdb);
  auto numbers = numbersOf(app, cut, episodeTmdb);
  if (!numbers) {
    int64_t listed = 0;
    (void)app.db->queryRow("SELECT COUNT(*) FROM works WHERE cut_id = ? AND kind = 'episode' AND tmdb_id IS NOT NULL",
                           cut).scan(listed);
    // Episodes are fetched only when the cut has none with a TMDB id. If it already lists some, an
    // unknown id is refused below without a sync. The seam may be unset, and then the lookup is
    // not repeated.
    if (listed == 0)
      if (auto& sync = jfSeamsOf(app).syncEpisodes) {
        if (auto r = sync(ctx, app, tmdb, *series); !r) return base::fail(r.error());
        numbers = numbersOf(app, cut, episodeTmdb);
      }
  }
  if (!numbers) return refuse("TMDB lists no such episode");
  std::vector<std::pair<int64_t, int64_t>> further;
  // A file holding several episodes takes the numbers that follow the first: season 2, episode 5
  // with more = 2 adds (2, 6) and (2, 7).
  for (int64_t k = 1; k <= hint.more; ++k) further.emplace_back(numbers->first, numbers->second + k);
  return placeEpisode(ctx, app, &tmdb, *series, id, numbers->first, numbers->second, 0, further, edition, "");
}

// Applies what jfIdents reports: files in state "apply" are placed outright, those in "disagree"
// only if their item id is in take, and "tvdb" ones are left alone. A refused item adds an error
// and the rest go on.
JfIdentified jfIdentify(const base::Context& ctx, App& app, const JfRaw& raw, const std::vector<JfRule>& rules,
                        const std::set<std::string>& take) {
  JfIdentified out;
  auto tmdb = tmdbOf(app).client();
  if (!tmdb) {
    out.errors.push_back("identification: TMDB key not configured");
    return out;
  }
  const BrLib lib = loadLib(app);
  std::vector<FilePlace> places;
  for (const JfIdent& i : jfIdents(app, raw, lib, rules)) {
    if (i.state == "tvdb" || (i.state == "disagree" && !take.contains(i.item))) continue;
    auto item = raw.items.find(i.item);
    if (item == raw.items.end()) continue;
    // The usable flag is dropped because jfIdents lets an item reach this point only with the ids
    // that jfHintOf asks for.
    const JfHint hint = jfHintOf(raw, item->second).first;
    auto slots = jfPlace(ctx, app, *tmdb, parsedOf(app, i.media).edition, hint);
    if (!slots) {
      out.errors.push_back(hint.label + ": " + slots.error().message());
      continue;
    }
    places.push_back({i.media, *slots});
  }
  // All places are attached in one call after the loop; if it fails, placed is not set and the
  // error is reported for the whole batch.
  if (auto r = attachSlots(app, places); !r) {
    out.errors.push_back("identification: " + r.error().message());
    return out;
  }
  out.placed = int64_t(places.size());
  return out;
}

// The stored form of a hint, read back by jfHintFromJSON, so the keys of the two must stay the
// same. Empty ids and a more of 0 are left out; kind and label are always written.
base::Json jfHintJSON(const JfHint& h) {
  base::Json j{{"kind", h.kind}};
  base::putOmitEmpty(j, "tmdb", h.tmdb);
  base::putOmitEmpty(j, "imdb", h.imdb);
  base::putOmitEmpty(j, "series_tmdb", h.seriesTmdb);
  base::putOmitEmpty(j, "series_imdb", h.seriesImdb);
  base::putOmitEmpty(j, "series_tvdb", h.seriesTvdb);
  if (h.more != 0) j["more"] = h.more;
  j["label"] = h.label;
  return j;
}

std::optional<JfHint> jfHintFromJSON(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  JfHint h;
  base::readMember(j, "kind", h.kind);
  base::readMember(j, "tmdb", h.tmdb);
  base::readMember(j, "imdb", h.imdb);
  base::readMember(j, "series_tmdb", h.seriesTmdb);
  base::readMember(j, "series_imdb", h.seriesImdb);
  base::readMember(j, "series_tvdb", h.seriesTvdb);
  base::readMember(j, "more", h.more);
  base::readMember(j, "label", h.label);
  return h;
}

// The flag tells whether the ids suffice for jfPlace: a film needs a TMDB or IMDb id, an episode
// its own TMDB id plus at least one id of its series. The label is filled in even when the flag is
// false.
std::pair<JfHint, bool> jfHintOf(const JfRaw& raw, const JfItem& item) {
  JfHint h{.kind = "movie", .tmdb = item.tmdb, .imdb = item.imdb, .label = jfTitle(item)};
  if (item.type == "Movie") return {h, !item.tmdb.empty() || !item.imdb.empty()};
  if (item.type != "Episode" || item.tmdb.empty()) return {h, false};
  auto s = raw.items.find(item.seriesID);
  if (s == raw.items.end()) return {h, false};
  h.kind = "episode";
  // The item's IMDb id names the episode here, and jfPlace finds an episode's series through the
  // series ids alone.
  h.imdb.clear();
  h.seriesTmdb = s->second.tmdb;
  h.seriesImdb = s->second.imdb;
  h.seriesTvdb = s->second.tvdb;
  // Episodes after the first: 5 to 7 gives 2. An end below the start, such as 0 when none is set,
  // gives 0.
  h.more = std::max(0, item.episodeEnd - item.episode);
  return {h, !h.seriesTmdb.empty() || !h.seriesImdb.empty() || !h.seriesTvdb.empty()};
}

// Empty when no path of this fp has a hint, and also when the stored text does not parse or is not
// an object.
std::optional<JfHint> jfHintFor(App& app, std::string_view fp) {
  std::string text;
  if (!app.db->queryRow("SELECT h.hint FROM jellyfin_hints h JOIN source_paths sp ON sp.path = h.path "
                          "WHERE sp.fp = ? LIMIT 1", fp).scan(text))
    return std::nullopt;
  auto j = base::parseJSON(text);
  if (!j) return std::nullopt;
  return jfHintFromJSON(*j);
}

base::Json jfIdentJSON(const JfIdent& i) {
  base::Json j{{"item", i.item}, {"media", i.media}, {"path", i.path}, {"kind", i.kind}, {"state", i.state}};
  base::putOmitEmpty(j, "brindel", i.brindel);
  j["jellyfin"] = i.jellyfin;
  base::putOmitEmpty(j, "differ", i.differ);
  base::putOmitEmpty(j, "series", i.series);
  return j;
}

// Compares each film and episode of Jellyfin with the file it maps to. "apply" means the file has
// no work yet, "disagree" that its work differs from Jellyfin's ids, with differ naming the level,
// and "tvdb" that the episode has no usable TMDB id. Files that agree, or that cannot be compared,
// are left out.
std::vector<JfIdent> jfIdents(App& app, const JfRaw& raw, const BrLib& lib, const std::vector<JfRule>& rules) {
  db::DB& d = *app.db;
  std::unordered_map<int64_t, std::string> state;
  for (db::Rows& r : db::rowsOf(d, "SELECT id, ident_state FROM media")) state[r.int64(0)] = r.str(1);
  struct Ids {
    int64_t tmdb = 0;
    std::string imdb;
  };
  std::unordered_map<int64_t, Ids> ids;
  for (db::Rows& r : db::rowsOf(d, "SELECT id, COALESCE(tmdb_id, 0), COALESCE(imdb_id, '') FROM works "
                                   "WHERE kind IN ('movie', 'series')"))
    ids[r.int64(0)] = {r.int64(1), r.str(2)};
  // Inside this function the name hides the helper numbersOf that jfPlace uses.
  std::unordered_map<int64_t, std::pair<int, int>> numbersOf;  // TMDB-cut episode → (season, number)
  for (const auto& [k, e] : lib.episode) numbersOf[e] = {std::get<1>(k), std::get<2>(k)};
  std::map<std::pair<int64_t, int64_t>, std::pair<int, int>> byTmdb;  // (series, episode TMDB id) → numbers
  for (db::Rows& r : db::rowsOf(d, R"(
      SELECT c.title_id, e.tmdb_id, COALESCE(e.season, 0), COALESCE(e.episode, 0)
        FROM works e JOIN cuts c ON c.id = e.cut_id JOIN works t ON t.id = c.title_id AND t.kind = 'series'
       WHERE e.kind = 'episode' AND c.origin = 'tmdb' AND e.tmdb_id IS NOT NULL)"))
    byTmdb[{r.int64(0), r.int64(1)}] = {int(r.int64(2)), int(r.int64(3))};

  std::vector<JfIdent> out;
  // A file gets at most one entry, even if several Jellyfin items point to it: the first one
  // reported stands.
  std::set<int64_t> reported;
  for (const auto& [id, item] : raw.items) {
    if (item.type != "Movie" && item.type != "Episode") continue;
    BrLib::Found found;
    std::string path;
    // An item may have several paths; the first that maps to a library file under the rules
    // decides.
    for (const std::string& p : item.paths)
      if (found = lib.byPath(p, rules); found.found) {
        path = p;
        break;
      }
    if (!found.found) continue;
    const int64_t media = found.file.media, work = found.file.work;
    if (reported.contains(media)) continue;
    // A manual identification is never put up for change, whatever Jellyfin says.
    if (auto s = state.find(media); s != state.end() && s->second == "manual") continue;
    JfIdent rep{.item = id, .media = media, .path = path, .kind = "movie", .state = "apply", .jellyfin = jfTitle(item)};
    if (item.type == "Movie") {
      if (item.tmdb.empty() && item.imdb.empty()) continue;
      if (work != 0) {
        const Ids& ours = ids[work];
        // The TMDB id decides alone when Jellyfin has one; the IMDb id counts only without it. A
        // work missing from ids compares as TMDB id 0 and an empty IMDb id.
        const bool agree = !item.tmdb.empty() ? item.tmdb == std::to_string(ours.tmdb) : item.imdb == ours.imdb;
        if (agree) continue;
        rep.state = "disagree";
        rep.differ = "movie";
      }
    } else {
      auto s = raw.items.find(item.seriesID);
      if (s == raw.items.end()) continue;
      const JfItem& series = s->second;
      if (series.tmdb.empty() && series.imdb.empty() && series.tvdb.empty()) continue;
      rep.kind = "episode";
      rep.series = series.name;
      const int64_t epTmdb = number(item.tmdb);
      if (work != 0) {
        // The file already has a work, and without an episode id there is nothing to hold against
        // it.
        if (epTmdb == 0) continue;
        auto r = lib.root.find(work);
        const int64_t ourSeries = r == lib.root.end() ? 0 : r->second;
        const Ids& ours = ids[ourSeries];
        // With only a TVDB id the series cannot be compared, so it passes as agreeing and the
        // episode check below decides.
        const bool agree = !series.tmdb.empty()   ? series.tmdb == std::to_string(ours.tmdb)
                           : !series.imdb.empty() ? series.imdb == ours.imdb
                                                  : true;
        if (!agree) {
          rep.state = "disagree";
          rep.differ = "series";
        } else {
          auto e = byTmdb.find({ourSeries, epTmdb});
          // The library's TMDB cut does not list this episode for the series, so no difference can
          // be shown.
          if (e == byTmdb.end()) continue;
          auto n = numbersOf.find(work);
          const std::pair<int, int> have = n == numbersOf.end() ? std::pair{0, 0} : n->second;
          // Numbers are compared, not work ids: if Jellyfin's id stands for (1, 3) and the file
          // sits at (1, 4), they disagree. A work without known numbers counts as (0, 0).
          if (e->second == have) continue;
          rep.state = "disagree";
          rep.differ = "episode";
        }
      } else if (epTmdb == 0) {
        rep.state = "tvdb";
      }
    }
    reported.insert(media);
    out.push_back(std::move(rep));
  }
  return out;
}

}  // namespace brindel::server
