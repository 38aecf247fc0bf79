/*
 * Keeps the watch rules and decides what becomes of a title found for one of them.
 * WatchRule::judge holds the title's TMDB facts against the rule, and watchTake records the
 * outcome in watch_matches, where a match starts as waiting (too few votes) or proposed and
 * becomes wanted when an automatic rule has room under its cap. The use of a cap is not stored:
 * capUse works it out from the wanted rows of the last 30 days. watchTake holds the lock of the
 * match while it takes the lock of the rule's cap, so code needing both must take them in that
 * order. watchRecheck sends waiting matches through watchTake again with fresh facts.
 */
#include "server/acquire/watch.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "base/text.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/events.h"
#include "meta/parse.h"
#include "console/console.h"
#include "server/acquire/detail/log.h"
#include "server/acquire/detail/state.h"
#include "server/acquire/journal.h"
#include "server/acquire/detail/take.h"
#include "server/acquire/detail/tracked.h"
#include "server/core/app.h"
#include "server/library/titlelabels.h"
#include "server/ident/metasettings.h"
#include "server/jobs/model.h"

namespace brindel::server {

namespace {


constexpr int64_t kCapWindow = 2592000;        // 30 days: the span of an automatic rule's cap
constexpr int64_t kWaitLimit = 2592000;        // 30 days: how long a match waits for votes
constexpr int64_t kNamesKept = 7776000;        // 90 days: a found name's life

// A rule's member when present and not null; a value of another type throws, which the
// request reader answers 400 "invalid request: …".
template <class T>
void ruleMember(const base::Json& j, std::string_view key, const char* what, T& field) {
  const base::Json* v = base::findMember(j, key, base::Names::AnyCase);
  if (!v || v->is_null()) return;
  if (!base::readValue(*v, field)) throw std::invalid_argument(fmt::format("{} must be {}", key, what));
}

// The rule's people: objects with `id` and `name` (either may be missing).
std::vector<meta::Named> peopleOf(const base::Json& v) {
  if (!v.is_array()) throw std::invalid_argument("people must be a list of people");
  std::vector<meta::Named> out;
  for (const auto& e : v) {
    if (!e.is_object()) throw std::invalid_argument("people must be a list of people");
    meta::Named n;
    ruleMember(e, "id", "a number", n.id);
    ruleMember(e, "name", "a text", n.name);
    out.push_back(std::move(n));
  }
  return out;
}

// A JSON column's list, left empty when the text does not decode (the server writes only
// valid JSON there).
template <class T>
void decodeList(const std::string& text, std::vector<T>& out) {
  auto j = base::parseJSON(text);
  if (!j || !j->is_array()) return;
  for (const auto& e : *j) {
    T x{};
    // An element of another type is skipped, and the rest of the list is still kept.
    if (base::readValue(e, x)) out.push_back(std::move(x));
  }
}

base::Json peopleJSON(const std::vector<meta::Named>& people) {
  base::Json out = base::Json::array();
  for (const auto& p : people) out.push_back(base::Json{{"id", p.id}, {"name", p.name}});
  return out;
}

// The rule's values brought into what the table holds.
base::Result<void> correctRule(WatchRule& r) {
  r.name = std::string(base::trimSpace(r.name));
  if (r.name.empty()) return std::unexpected(http::errStatus(400, "a rule has a name"));
  if (r.mode != "auto") r.mode = "propose";
  if (r.kind != "series" && r.kind != "both") r.kind = "movie";
  // The taste "profiles" needs at least one profile, otherwise the rule loses its taste. The next
  // line then clears profiles under any other taste, so a stored list of profiles always goes with
  // the taste "profiles".
  if (r.taste != "all" && !(r.taste == "profiles" && !r.profiles.empty())) r.taste = "";
  if (r.taste != "profiles") r.profiles.clear();
  r.cap = std::clamp<int64_t>(r.cap, 1, 100);
  if (!(r.minRating >= 0)) r.minRating = 0;  // NaN too
  r.minRating = std::min(r.minRating, 10.0);
  r.minVotes = std::max<int64_t>(r.minVotes, 0);
  return {};
}

}  // namespace

// ---- rules ----

std::vector<std::string> WatchRule::kinds() const {
  if (kind == "both") return {"movie", "series"};
  return {kind};
}

// The rule's genres plus their counterparts for the kind being judged, since TMDB numbers some
// film and series genres differently. The loop runs over genres and not over out, so a counterpart
// is not translated again. The result is sorted and without duplicates, which judge's binary
// search relies on.
std::vector<int64_t> WatchRule::genresFor(std::string_view as) const {
  std::vector<int64_t> out = genres;
  const auto& table = as == "series" ? kFilmToSeriesGenre : kSeriesToFilmGenre;
  for (int64_t g : genres)
    for (const auto& [from, to] : table)
      if (from == g) out.push_back(to);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A bound of 0 or less is open. An unknown year (0) passes only when both bounds are open: with
// yearFrom 1990 it fails as too early, and with yearTo alone the test for 0 refuses it.
bool WatchRule::yearFits(int year) const {
  if (yearFrom > 0 && year < yearFrom) return false;
  return yearTo <= 0 || (year != 0 && year <= yearTo);
}

// Returns the first criterion the title fails, or an empty string when it fits. The order matters
// to callers: "votes" is returned only once genre, people, year and language have passed, so
// watchTake can let such a title wait for votes, while the other verdicts refuse it. Empty lists
// in the rule set no condition.
std::string WatchRule::judge(std::string_view as, const meta::Facts& f) const {
  if (!genres.empty()) {
    const std::vector<int64_t> wanted = genresFor(as);
    auto fits = [&](int64_t g) { return std::binary_search(wanted.begin(), wanted.end(), g); };
    // The facts can carry genres as bare ids or as named entries, and one fitting genre in either
    // list is enough.
    bool any = std::any_of(f.genre_ids.begin(), f.genre_ids.end(), fits) ||
               std::any_of(f.genres.begin(), f.genres.end(), [&](const meta::Named& g) { return fits(g.id); });
    if (!any) return "genre";
  }
  if (!people.empty()) {
    // One of the rule's people is enough. Any cast credit counts, but a crew credit counts only
    // for a director or creator, so a film that the person merely produced does not fit.
    auto found = [&](const meta::Named& p) {
      for (const auto& c : f.credits.cast)
        if (isPerson(p, c)) return true;
      for (const auto& c : f.credits.crew)
        if ((c.job == "Director" || c.job == "Creator") && isPerson(p, c)) return true;
      return false;
    };
    if (!std::any_of(people.begin(), people.end(), found)) return "people";
  }
  if (!yearFits(f.year())) return "year";
  if (!langs.empty() && std::find(langs.begin(), langs.end(), f.original_language) == langs.end()) return "language";
  // Votes are looked at only when a rating is asked for. At least one vote is then required even
  // with minVotes 0: with minRating 7, a title nobody has voted on gives "votes" and may wait,
  // where its average of 0 would have given "rating" and refused it.
  if (minRating > 0) {
    if (f.vote_count < std::max<int64_t>(minVotes, 1)) return "votes";
    if (f.vote_average < minRating) return "rating";
  }
  return "";
}

namespace {
constexpr base::Fields kWatchRule{
    base::field("id", &WatchRule::id),
    base::field("name", &WatchRule::name),
    base::field("kind", &WatchRule::kind),
    base::field("taste", &WatchRule::taste),
    base::field("profiles", &WatchRule::profiles),
    base::field("genres", &WatchRule::genres),
    base::field<peopleJSON>("people", &WatchRule::people),
    base::field("min_rating", &WatchRule::minRating),
    base::field("min_votes", &WatchRule::minVotes),
    base::field("year_from", &WatchRule::yearFrom),
    base::field("year_to", &WatchRule::yearTo),
    base::field("langs", &WatchRule::langs),
    base::field("mode", &WatchRule::mode),
    base::field("cap", &WatchRule::cap),
    base::field("enabled", &WatchRule::enabled),
    base::omitEmpty("counts", &WatchRule::counts),
    base::omitEmpty("used", &WatchRule::used),
    base::omitEmpty("until", &WatchRule::until)};
}  // namespace

void to_json(base::Json& j, const WatchRule& r) { kWatchRule.write(j, r); }

// Members that are absent or null leave r as it was, so a fresh WatchRule supplies the defaults.
// The computed members counts, used and until are written out but not read back, so a client
// cannot set them.
void from_json(const base::Json& j, WatchRule& r) {
  if (!j.is_object()) throw std::invalid_argument("the body must be a JSON object");
  ruleMember(j, "id", "a number", r.id);
  ruleMember(j, "name", "a text", r.name);
  ruleMember(j, "kind", "a text", r.kind);
  ruleMember(j, "taste", "a text", r.taste);
  ruleMember(j, "profiles", "a list of numbers", r.profiles);
  ruleMember(j, "genres", "a list of numbers", r.genres);
  if (const base::Json* v = base::findMember(j, "people", base::Names::AnyCase); v && !v->is_null())
    r.people = peopleOf(*v);
  ruleMember(j, "min_rating", "a number", r.minRating);
  ruleMember(j, "min_votes", "a number", r.minVotes);
  ruleMember(j, "year_from", "a number", r.yearFrom);
  ruleMember(j, "year_to", "a number", r.yearTo);
  ruleMember(j, "langs", "a list of texts", r.langs);
  ruleMember(j, "mode", "a text", r.mode);
  ruleMember(j, "cap", "a number", r.cap);
  ruleMember(j, "enabled", "true or false", r.enabled);
}

std::vector<WatchRule> watchRules(App& app, bool enabledOnly) {
  std::string sql =
      "SELECT id, name, kind, taste, profiles, genres, people, min_rating, min_votes, year_from, year_to, langs, "
      "mode, cap, enabled FROM watch_rules";
  if (enabledOnly) sql += " WHERE enabled = 1";
  sql += " ORDER BY id";
  std::vector<WatchRule> out;
  for (db::Rows& row : db::rowsOf(*app.db, sql)) {
    WatchRule r;
    std::string profiles, genres, people, langs;
    // The variables must stay in the order of the SELECT's columns. The four list columns arrive
    // as JSON text and are decoded below; a row that does not scan is left out.
    if (!row.scan(r.id, r.name, r.kind, r.taste, profiles, genres, people, r.minRating, r.minVotes, r.yearFrom,
                  r.yearTo, langs, r.mode, r.cap, r.enabled))
      continue;
    decodeList(profiles, r.profiles);
    decodeList(genres, r.genres);
    decodeList(langs, r.langs);
    if (auto j = base::parseJSON(people)) {
      try {
        r.people = peopleOf(*j);
      } catch (const std::exception&) {
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// An id of 0 inserts a rule and returns its new id; any other id updates that row. The id inside
// the rule, which may come from a request's body, is not used. The rule is corrected first, so
// every path through here stores values within correctRule's ranges.
base::Result<int64_t> saveWatchRule(App& app, WatchRule r, int64_t id) {
  if (auto ok = correctRule(r); !ok) return std::unexpected(ok.error());
  const std::string profiles = db::jsonString(r.profiles), genres = db::jsonString(r.genres),
                    people = base::dumpJSON(peopleJSON(r.people)), langs = db::jsonString(r.langs);
  if (id == 0) {
    auto ins = app.db->exec(
        "INSERT INTO watch_rules(name, kind, genres, people, min_rating, min_votes, year_from, year_to, langs, mode, "
        "cap, enabled, created_at, taste, profiles) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        r.name, r.kind, genres, people, r.minRating, r.minVotes, r.yearFrom, r.yearTo, langs, r.mode, r.cap, r.enabled,
        jobNow(app), r.taste, profiles);
    if (!ins) return std::unexpected(ins.error());
    id = ins->lastInsertId;
  } else {
    auto up = app.db->exec(
        "UPDATE watch_rules SET name = ?, kind = ?, genres = ?, people = ?, min_rating = ?, min_votes = ?, "
        "year_from = ?, year_to = ?, langs = ?, mode = ?, cap = ?, enabled = ?, taste = ?, profiles = ? WHERE id = ?",
        r.name, r.kind, genres, people, r.minRating, r.minVotes, r.yearFrom, r.yearTo, langs, r.mode, r.cap, r.enabled,
        r.taste, profiles, id);
    if (!up) return std::unexpected(up.error());
  }
  // Clears the table for all rules, not just this one, so that nothing recorded there before the
  // change outlives it. A failure here does not fail the save, which is already done.
  db::bestEffort(app.db->exec("DELETE FROM watch_judged"));
  return id;
}

base::Result<base::Json> saveWatchRule(App& app, http::Request& req, int64_t id) {
  WatchRule r;
  if (auto ok = http::readJSON(req, r); !ok) return std::unexpected(ok.error());
  auto saved = saveWatchRule(app, std::move(r), id);
  if (!saved) return std::unexpected(saved.error());
  return base::Json{{"id", *saved}};
}

// ---- judging's helpers ----

bool isPerson(const meta::Named& person, const meta::Cast& credit) {
  // A known id decides alone, so a namesake with another id is not taken for the person. Names are
  // compared, in normalized form, only when the rule has no id.
  if (person.id != 0) return credit.id == person.id;
  return meta::normalize(credit.name) == meta::normalize(person.name);
}

// People without an id are searched by name, and the first result whose normalized name is equal
// is taken. Someone whose search fails or finds no equal name is left out, so the result can be
// shorter than people and its positions do not correspond to theirs.
std::vector<int64_t> personIDs(const base::Context& ctx, meta::TMDB& tmdb, const std::vector<meta::Named>& people,
                               std::string_view lang) {
  std::vector<int64_t> out;
  for (const auto& p : people) {
    if (p.id != 0) {
      out.push_back(p.id);
      continue;
    }
    auto found = tmdb.searchPerson(ctx, p.name, lang);
    if (!found) continue;
    const std::string want = meta::normalize(p.name);
    auto it = std::find_if(found->begin(), found->end(),
                           [&](const meta::Person& c) { return meta::normalize(c.name) == want; });
    if (it != found->end()) out.push_back(it->id);
  }
  return out;
}

// kInLibrary is a condition on the alias w, which the query must therefore give to works. A failed
// query reads the same as no row: not in the library.
bool inLibrary(App& app, std::string_view kind, int64_t tmdbID) {
  static const std::string sql =
      std::string("SELECT 1 FROM works w WHERE w.tmdb_id = ? AND w.kind = ? AND ") + kInLibrary + " LIMIT 1";
  int64_t one = 0;
  return bool(app.db->queryRow(sql, tmdbID, kind).scan(one));
}

// A condition for queries that call watch_matches m. It hides proposals whose title has since come
// into the library, without changing their rows; matches in other states stay listed.
const std::string& listedMatches() {
  static const std::string sql =
      std::string("NOT (m.state = 'proposed' AND EXISTS (SELECT 1 FROM works w WHERE w.kind = m.kind AND "
                  "w.tmdb_id = m.tmdb_id AND ") +
      kInLibrary + "))";
  return sql;
}

// True for a match in any state, not only for one still proposed or wanted.
bool hasMatch(App& app, int64_t rule, std::string_view kind, int64_t tmdbID) {
  int64_t one = 0;
  return bool(app.db
                  ->queryRow("SELECT 1 FROM watch_matches WHERE rule_id = ? AND kind = ? AND tmdb_id = ?", rule, kind,
                             tmdbID)
                  .scan(one));
}

base::Result<meta::Facts> facts(const base::Context& ctx, meta::TMDB& tmdb, std::string_view kind, int64_t tmdbID,
                                std::string_view lang) {
  if (kind == "series") return tmdb.tvFacts(ctx, tmdbID, lang);
  return tmdb.movieFacts(ctx, tmdbID, lang);
}

std::string watchLang(App& app) { return mainLang(app); }

// ---- matches ----

base::Result<int64_t> matchesTo(db::Execer& ex, int64_t now, MatchState target, bool byRule,
                                std::span<const MatchState> from, std::string_view where, db::Args args) {
  // The first four parameters are taken here, so placeholders in where start at ?5, in the order
  // of args. wanted_at is set on the move to wanted and otherwise kept, while by_rule falls back
  // to 0 unless a rule does the wanting; a match that is moved elsewhere thus stops counting
  // against the cap.
  std::string sql =
      "UPDATE watch_matches SET state = ?1, "
      "wanted_at = CASE WHEN ?1 = 'wanted' THEN ?2 ELSE wanted_at END, "
      "by_rule = CASE WHEN ?1 = 'wanted' AND ?3 THEN 1 ELSE 0 END "
      "WHERE EXISTS (SELECT 1 FROM json_each(?4) WHERE value = state)";
  if (!where.empty()) {
    // The parentheses keep an OR inside where from escaping the condition on the state.
    sql += " AND (";
    sql += where;
    sql += ")";
  }
  // The source states travel as one JSON parameter that json_each unfolds, so the SQL stays the
  // same for any number of them. With an empty list no row matches.
  const std::string sources = db::jsonString(std::vector<std::string>(from.begin(), from.end()));
  std::vector<db::Value> all = {db::Value(target), db::Value(now), db::Value(byRule), db::Value(sources)};
  all.insert(all.end(), args.begin(), args.end());
  auto r = ex.execArgs(sql, db::Args(all.data(), all.size()));
  if (!r) return std::unexpected(r.error());
  return r->rowsAffected;
}

base::Result<int64_t> matchesToArgs(App& app, MatchState target, bool byRule, std::span<const MatchState> from,
                                    std::string_view where, db::Args args) {
  return matchesTo(*app.db, jobNow(app), target, byRule, from, where, args);
}


// What a title costs against a rule's cap: a series counts as four films, so a cap of 10 holds two
// series and two films.
int64_t capWeight(std::string_view kind) { return kind == "series" ? 4 : 1; }

// Only what the rule itself wanted counts; a match wanted by hand has by_rule 0. The window
// slides, so each title gives its weight back 30 days after it was wanted.
CapUse capUse(App& app, const WatchRule& rule) {
  const int64_t now = jobNow(app);
  std::vector<Took> took;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT kind, wanted_at FROM watch_matches WHERE rule_id = ? AND state = 'wanted' "
                                "AND by_rule = 1 AND wanted_at >= ? ORDER BY wanted_at, tmdb_id",
                                rule.id, now - kCapWindow)) {
    std::string kind;
    Took t;
    if (r.scan(kind, t.at)) took.push_back({capWeight(kind), t.at});
  }
  CapUse use;
  for (const Took& t : took) use.used += t.weight;
  // Finds when the rule next has room for a film, letting the oldest titles expire first. With a
  // cap of 5, a series wanted on day 1 and a film on day 3 use 5; a film more would make 6, so the
  // series is dropped, leaving 1, and until becomes day 31. When there is room already, until is
  // left unset.
  int64_t left = use.used;
  for (const Took& t : took) {
    if (left + 1 <= rule.cap) break;
    left -= t.weight;
    use.until = t.at + kCapWindow;
  }
  return use;
}

// With a cap of 10 and 7 used, a film still fits (8) but a series does not (11). The answer holds
// only as long as nobody else wants for the rule, hence the lock in wantUnderCap.
bool watchUnderCap(App& app, std::string_view kind, const WatchRule& rule) {
  return rule.cap >= capUse(app, rule).used + capWeight(kind);
}

base::Result<int64_t> watchWant(const base::Context& ctx, App& app, std::string_view kind, int64_t tmdbID,
                                const WatchRule& rule) {
  // The work is created before the match is moved, so when addWanted fails the match stays
  // proposed and a later find can try again.
  auto work = addWanted(ctx, app, kind, tmdbID);
  if (!work) return std::unexpected(work.error());
  std::string title;
  (void)app.db->queryRow("SELECT title FROM watch_matches WHERE rule_id = ? AND kind = ? AND tmdb_id = ?", rule.id,
                         kind, tmdbID)
      .scan(title);
  trackingLog().infof("{}: wanted by the Ravudu's rule {}", logShown(title), base::quote(rule.name));
  // Passing true for byRule makes the title count in capUse. Only a proposed match moves.
  auto moved = matchesTo(app, "wanted", true, {"proposed"}, "rule_id = ?5 AND kind = ?6 AND tmdb_id = ?7", rule.id,
                         kind, tmdbID);
  if (!moved) return std::unexpected(moved.error());
  return *work;
}

namespace {

// Records the match of a take: a new one whole, an existing one only its rating and
// votes, and its state when it waited. The resulting state.
base::Result<std::string> recordMatch(App& app, std::string_view kind, const meta::Facts& f, const WatchRule& rule,
                                      const WatchFind& find, std::string_view state) {
  // A user or seed of 0 is stored as NULL, which watchSeeds relies on to skip matches that have no
  // seed.
  std::optional<int64_t> user, seed;
  if (find.user != 0) user = find.user;
  if (find.seed != 0) seed = find.seed;
  std::string stored;
  // On a conflict the time of the first find stays, so rechecking a waiting match does not prolong
  // its 30 days. Only a waiting match takes the new state: a proposed one does not fall back to
  // waiting, and a wanted one stays wanted. RETURNING gives the state really stored, which may
  // differ from the one passed in.
  auto r = app.db
               ->queryRow("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, year, poster, rating, votes, state, "
                          "via, release, user_id, seed_id, likeness, at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
                          "ON CONFLICT(rule_id, kind, tmdb_id) DO UPDATE SET rating = excluded.rating, "
                          "votes = excluded.votes, state = CASE WHEN watch_matches.state = 'waiting' "
                          "THEN excluded.state ELSE watch_matches.state END RETURNING state",
                          rule.id, kind, f.id, f.title, int64_t(f.year()), f.poster_path, f.vote_average, f.vote_count,
                          state, find.via, find.release, user, seed, find.likeness, jobNow(app))
               .scan(stored);
  if (!r) return std::unexpected(r.error());
  return stored;
}

// The want of a take by an automatic rule with room: the check of the cap and the
// want are one step under the rule's cap lock. The work wanted, or 0.
int64_t wantUnderCap(const base::Context& ctx, App& app, std::string_view kind, int64_t tmdbID, const WatchRule& rule) {
  // Without the lock, two finds for a rule with room for one film could both see that room and
  // both want. The lock is per rule, so different rules do not wait for each other.
  auto held = acquireOf(app).watchCaps.lock("watchcap:" + std::to_string(rule.id));
  if (!watchUnderCap(app, kind, rule)) return 0;
  auto work = watchWant(ctx, app, kind, tmdbID, rule);
  if (!work) {
    db::bestEffort(work.error());
    // A failure looks like a full cap to watchTake, which then goes on with the match as proposed.
    return 0;
  }
  return *work;
}

void journalFound(App& app, const meta::Facts& f, const WatchRule& rule, const WatchFind& find,
                  std::string_view state, int64_t work) {
  AcqFound found{.title = f.title,
                 .year = f.year(),
                 .rule = rule.name,
                 .via = find.via,
                 .release = find.release,
                 .state = std::string(state)};
  // The profile, the seed's title and the likeness are journalled only for a find that came from a
  // seed.
  if (find.seed != 0) {
    found.profile = profileName(app, find.user);
    auto labels = workTitles(app, {find.seed}, "");
    found.seed = labels[find.seed];
    found.like = find.likeness;
  }
  acqLog(app, "found", work, true, base::Json(found));
}

}  // namespace

// Returns the verdict when the rule refuses the title, in which case nothing is recorded, "error"
// when recording fails, and otherwise the match's state. A title lacking only votes is recorded as
// waiting.
std::string watchTake(const base::Context& ctx, App& app, std::string_view kind, const meta::Facts& f,
                      const WatchRule& rule, const WatchFind& find) {
  const std::string verdict = rule.judge(kind, f);
  if (!verdict.empty() && verdict != "votes") return verdict;
  const std::string fresh = verdict == "votes" ? "waiting" : "proposed";
  // Held to the end, so two finds of the same title for the same rule cannot both see it as new
  // and journal or want it twice.
  auto held = acquireOf(app).watchTakes.lock(fmt::format("{}:{}:{}", rule.id, kind, f.id));
  std::string before;
  (void)app.db->queryRow("SELECT state FROM watch_matches WHERE rule_id = ? AND kind = ? AND tmdb_id = ?", rule.id,
                         kind, f.id)
      .scan(before);
  auto recorded = recordMatch(app, kind, f, rule, find, fresh);
  if (!recorded) {
    db::bestEffort(recorded.error());
    return "error";
  }
  std::string state = *recorded;
  if (app.events) app.events->publish("watch");
  const bool past = find.via == "past";
  int64_t work = 0;
  // Tests the stored state, not the fresh one: a match left proposed because the cap was full is
  // tried again at its next find, while one already wanted is not. Finds via "past" are only
  // recorded, neither wanted nor journalled.
  if (state == "proposed" && rule.mode == "auto" && !past) {
    work = wantUnderCap(ctx, app, kind, f.id, rule);
    if (work != 0) state = "wanted";
  }
  // Finding a title again is journalled only when its state has changed, for example from waiting
  // to proposed; one that stays proposed adds no entry.
  if (!past && state != before) journalFound(app, f, rule, find, state, work);
  return state;
}

namespace {

// A waiting match as the upkeep reads it.
struct Waiting {
  int64_t rule = 0;
  std::string kind;
  int64_t tmdbID = 0;
  WatchFind find;
};

void dropMatch(App& app, const Waiting& w) {
  db::bestEffort(app.db->exec("DELETE FROM watch_matches WHERE rule_id = ? AND kind = ? AND tmdb_id = ?", w.rule,
                              w.kind, w.tmdbID));
}

}  // namespace

// Deletes outdated rows, then judges the waiting matches again. Those that now fit or still lack
// only votes go through watchTake, and those that fail another criterion or have reached the
// library are dropped.
void watchRecheck(App& app) {
  const int64_t now = jobNow(app);
  db::bestEffort(app.db->exec("DELETE FROM watch_names WHERE at < ?", now - kNamesKept));
  db::bestEffort(app.db->exec("DELETE FROM watch_judged WHERE at < ?", now - kJudgedKept));
  auto tmdb = tmdbOf(app).client();
  if (!tmdb) return;
  // Comes after the check for a TMDB client, so matches do not run out of time during a pass that
  // could not look up their votes.
  db::bestEffort(app.db->exec("DELETE FROM watch_matches WHERE state = 'waiting' AND at < ?", now - kWaitLimit));

  std::map<int64_t, WatchRule> rules;
  for (auto& r : watchRules(app, true)) rules.emplace(r.id, std::move(r));
  // The rows are collected first because the loop below asks TMDB and changes the same table.
  std::vector<Waiting> waiting;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT rule_id, kind, tmdb_id, via, COALESCE(user_id, 0), COALESCE(seed_id, 0), "
                                "likeness FROM watch_matches WHERE state = 'waiting'")) {
    Waiting w;
    if (r.scan(w.rule, w.kind, w.tmdbID, w.find.via, w.find.user, w.find.seed, w.find.likeness))
      waiting.push_back(std::move(w));
  }
  const std::string lang = watchLang(app);
  for (const Waiting& w : waiting) {
    if (app.ctx.done()) return;
    auto rule = rules.find(w.rule);
    // Only enabled rules were loaded, so the matches of a disabled one are left as they are until
    // they reach the waiting limit.
    if (rule == rules.end()) continue;
    if (inLibrary(app, w.kind, w.tmdbID)) {
      dropMatch(app, w);
      continue;
    }
    auto f = facts(app.ctx, *tmdb, w.kind, w.tmdbID, lang);
    // Facts that cannot be fetched say nothing about the title, so its match stays for the next
    // pass.
    if (!f) continue;
    const std::string verdict = rule->second.judge(w.kind, *f);
    // Judged here as well as in watchTake because watchTake only returns a refusal and does not
    // delete the match.
    if (verdict.empty() || verdict == "votes")
      (void)watchTake(app.ctx, app, w.kind, *f, rule->second, w.find);
    else
      dropMatch(app, w);
  }
}

std::map<int64_t, WatchSeed> watchSeeds(App& app, const std::vector<int64_t>& works) {
  std::map<int64_t, WatchSeed> out;
  if (works.empty()) return out;
  // Oldest first, so that a title's latest wanted match is the one kept.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT w.id, COALESCE(m.user_id, 0), m.seed_id FROM works w JOIN watch_matches m "
                                "ON m.tmdb_id = w.tmdb_id AND m.kind = w.kind "
                                "WHERE w.id IN (SELECT value FROM json_each(?)) AND m.state = 'wanted' "
                                "AND m.seed_id IS NOT NULL ORDER BY COALESCE(m.wanted_at, m.at), m.rule_id",
                                db::jsonString(works))) {
    int64_t work = 0, user = 0;
    WatchSeed s;
    if (!r.scan(work, user, s.seed)) continue;
    s.user = profileName(app, user);
    // Assigning overwrites the seed of an earlier row, which is how the order of the query selects
    // the latest match; inserting without overwriting would keep the oldest.
    out[work] = std::move(s);
  }
  return out;
}

}  // namespace brindel::server
