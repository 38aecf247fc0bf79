/*
 * Answers the administration's watch requests by turning them into calls on the rule functions, on
 * TMDB and on the database. The list of matches is built in two passes: the rows are written
 * straight to JSON text while the places that still need a label are noted, then the labels are
 * read together and spliced in. Sorting matches goes through matchesTo, so a state changes only
 * when the match is still in a state the action accepts. No state is kept here between requests.
 */
#include "server/acquire/watchapi.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/read.h"
#include "http/api.h"
#include "http/mux.h"
#include "lang/lang.h"
#include "meta/tmdb.h"
#include "server/accounts/users.h"
#include "server/acquire/journal.h"
#include "server/acquire/watch.h"
#include "server/acquire/detail/watchpast.h"
#include "server/core/app.h"
#include "server/library/titlelabels.h"
#include "server/ident/metasettings.h"
#include "server/playback/context.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

// The cap on a people search's answer: TMDB's order is kept and the results past the eighth are
// dropped.
constexpr size_t kPeopleAnswered = 8;

// Whether a series genre stands for film genres (its like is offered among them already).
bool hasFilmCounterpart(int64_t seriesGenre) {
  // A series genre may stand in the table more than once, so the first hit settles it: 10759 is
  // paired with both 28 and 12.
  for (const auto& [series, film] : kSeriesToFilmGenre)
    if (series == seriesGenre) return true;
  return false;
}

// Per rule, per state, the number of its listed matches.
std::map<int64_t, std::map<std::string, int64_t>> matchCounts(App& app) {
  std::map<int64_t, std::map<std::string, int64_t>> out;
  // The same condition as the list of matches, so a rule's counts agree with the rows the
  // administrator can open. A state without listed matches gives no row and so has no entry, not a
  // 0.
  for (db::Rows& r : db::rowsOf(*app.db, std::string("SELECT m.rule_id, m.state, COUNT(*) FROM watch_matches m WHERE ") +
                                             listedMatches() + " GROUP BY m.rule_id, m.state")) {
    int64_t rule = 0, n = 0;
    std::string state;
    if (r.get(0, rule) && r.get(1, state) && r.get(2, n)) out[rule][state] = n;
  }
  return out;
}

base::Result<base::Json> rulesList(App& app) {
  auto counts = matchCounts(app);
  base::Json list = base::Json::array();
  // Disabled rules are included, since the administrator must be able to see and enable them
  // again.
  for (auto& rule : watchRules(app, false)) {
    if (auto it = counts.find(rule.id); it != counts.end()) rule.counts = std::move(it->second);
    // Only an automatic rule spends a cap; for the others `used` and `until` stay 0.
    if (rule.mode == "auto") {
      const auto use = capUse(app, rule);
      rule.used = use.used;
      rule.until = use.until;
    }
    list.push_back(rule);
  }
  return base::Json{{"rules", std::move(list)}};
}

// The rule is looked up among all rules, so the past can be searched with a disabled one too. An
// id that no rule has answers not found.
base::Result<base::Json> searchPast(App& app, http::Request& r) {
  const int64_t id = http::pathID(r, "id");
  for (const auto& rule : watchRules(app, false)) {
    if (rule.id != id) continue;
    const auto user = currentUser(r);
    // The search ends its pages even when the page that asked is closed.
    auto found = watchPast(app.ctx, app, user ? user->name : "", rule);
    if (!found) return base::fail(found.error());
    return base::Json{{"found", *found}};
  }
  return base::fail(http::errNotFound());
}

// Out-of-range paging is corrected instead of refused: offset -5 becomes 0 and limit 0 becomes 1.
// The state is taken as sent, so an unknown one simply matches no row. `all` is on for any
// non-empty value, "0" included.
MatchesAsk askOf(const http::Request& r) {
  MatchesAsk ask;
  if (auto s = r.query("state"); s && !s->empty()) ask.state = *s;
  ask.rule = http::queryInt(r, "rule", 0);
  ask.offset = std::max<int64_t>(http::queryInt(r, "offset", 0), 0);
  ask.limit = std::max<int64_t>(http::queryInt(r, "limit", 100), 1);
  ask.all = !r.query("all").value_or("").empty();
  return ask;
}

struct BatchItem {
  int64_t rule = 0;
  std::string kind;
  int64_t tmdb = 0;
};

// Moves the items one by one, each in its own statement, so a failure is reported in `errors`
// while the items before and after it still move. The answer is a success even when some items
// failed.
base::Result<base::Json> sortMatches(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  if (!body->is_object()) return base::fail(http::errStatus(400, "invalid request: the body must be a JSON object"));
  std::string action;
  (void)base::readMember(*body, "action", action);
  std::vector<BatchItem> items;
  if (const auto it = body->find("items"); it != body->end() && it->is_array()) {
    for (const auto& v : *it) {
      BatchItem item;
      // Entries that are not objects are skipped without an error.
      if (!v.is_object()) continue;
      (void)base::readMember(v, "rule", item.rule);
      (void)base::readMember(v, "kind", item.kind);
      (void)base::readMember(v, "tmdb_id", item.tmdb);
      items.push_back(std::move(item));
    }
  }
  base::Json errors = base::Json::array();
  // Comes before the check of the action: an empty or missing list answers success whatever the
  // action says.
  if (items.empty()) return base::Json{{"errors", std::move(errors)}};
  if (action != "ignore" && action != "propose") return base::fail(http::errStatus(400, "unknown action"));
  const auto user = currentUser(r);
  const std::string by = user ? user->name : "";
  const MatchState target = action == "ignore" ? MatchState("ignored") : MatchState("proposed");
  for (const auto& item : items) {
    // Names for the journal only. They stay empty when the match or its rule is not found, and the
    // move below then finds nothing to move either.
    std::string title, rule;
    (void)app.db->queryRow("SELECT m.title, r.name FROM watch_matches m JOIN watch_rules r ON r.id = m.rule_id "
                           "WHERE m.rule_id = ? AND m.kind = ? AND m.tmdb_id = ?",
                           item.rule, item.kind, item.tmdb)
        .scan(title, rule);
    // The accepted starting states differ by action: ignoring takes proposed and waiting matches,
    // proposing takes ignored ones back. A wanted match is in neither list and stays wanted. The
    // condition's parameters start at ?5 because matchesTo uses the numbers before it.
    auto moved = action == "ignore"
                     ? matchesTo(app, target, false, {"proposed", "waiting"}, "rule_id = ?5 AND kind = ?6 AND tmdb_id = ?7",
                                 item.rule, item.kind, item.tmdb)
                     : matchesTo(app, target, false, {"ignored"}, "rule_id = ?5 AND kind = ?6 AND tmdb_id = ?7",
                                 item.rule, item.kind, item.tmdb);
    if (!moved) {
      errors.push_back(moved.error().message());
      continue;
    }
    // Nothing moved is no error: the match was already in another state. The journal then gets no
    // entry, so an item sent twice is journaled once.
    if (*moved > 0) acqBy(app, by, target, 0, base::Json{{"title", title}, {"rule", rule}});
  }
  return base::Json{{"errors", std::move(errors)}};
}

// "series" gives the series genres; any other kind, an empty one included, gives the film genres,
// and "both" adds to these the series genres that have no film counterpart.
base::Result<base::Json> genresOf(App& app, http::Request& r) {
  const auto tmdb = tmdbOf(app).client();
  if (!tmdb) return base::fail(errNoTMDBKey());
  const std::string kind = r.query("kind").value_or("");
  const std::string lang = watchLang(app);
  if (kind == "series") {
    auto tv = tmdb->tvGenres(r.ctx, lang);
    if (!tv) return base::fail(tv.error());
    return base::Json(*tv);
  }
  auto films = tmdb->movieGenres(r.ctx, lang);
  if (!films) return base::fail(films.error());
  base::Json out = *films;
  if (kind == "both") {
    auto tv = tmdb->tvGenres(r.ctx, lang);
    if (!tv) return base::fail(tv.error());
    // Guards against an id that both TMDB lists hold, which would otherwise be offered twice. With
    // the counterpart check, 10759 is left out because 28 and 12 stand for it; genresFor adds the
    // counterpart back when a series is judged.
    std::set<int64_t> listed;
    for (const auto& g : *films) listed.insert(g.id);
    for (const auto& g : *tv)
      if (!hasFilmCounterpart(g.id) && !listed.count(g.id)) out.push_back(g);
  }
  return out;
}

base::Result<base::Json> peopleOf(App& app, http::Request& r) {
  const std::string q(base::trimSpace(r.query("q").value_or("")));
  // The length is counted in bytes after trimming. Too short a query answers an empty list before
  // the TMDB client is needed, so it succeeds even without a key.
  if (q.size() < 2) return base::Json::array();
  const auto tmdb = tmdbOf(app).client();
  if (!tmdb) return base::fail(errNoTMDBKey());
  auto found = tmdb->searchPerson(r.ctx, q, watchLang(app));
  if (!found) return base::fail(found.error());
  base::Json out = base::Json::array();
  for (size_t i = 0; i < found->size() && i < kPeopleAnswered; ++i) out.push_back((*found)[i]);
  return out;
}

}  // namespace

const std::string& watchMatchesSQL() {
  // Built once, at the first call. writeMatch reads the columns by position, so a change to the
  // SELECT's order must be made there too. The work id is a subquery with LIMIT 1 so that several
  // works of one title cannot repeat the match, and the sort runs down to the match's key to keep
  // pages stable.
  static const std::string sql =
      std::string(
          "SELECT m.rule_id, r.name, m.kind, m.tmdb_id, m.title, m.year, m.poster, m.rating, m.votes, m.state, m.via, "
          "m.release, m.at, COALESCE((SELECT w.id FROM works w WHERE w.kind = m.kind AND w.tmdb_id = m.tmdb_id "
          "ORDER BY w.id LIMIT 1), 0), COALESCE(NULLIF(u.name, ''), u.username, ''), COALESCE(m.seed_id, 0) "
          "FROM watch_matches m JOIN watch_rules r ON r.id = m.rule_id LEFT JOIN users u ON u.id = m.user_id "
          "WHERE m.state = ?1 AND (?2 = 0 OR m.rule_id = ?2) AND ") +
      listedMatches() + " ORDER BY m.at DESC, m.title, m.rule_id, m.kind, m.tmdb_id LIMIT ?3 OFFSET ?4";
  return sql;
}

namespace {

// Writes the match of the row, all but its "like" and the object's "}", and answers its seed's
// work id (0: none).
int64_t writeMatch(std::string& out, const db::Rows& r) {
  // The text columns are TEXT NOT NULL (or COALESCEd to ''): their views are what they hold.
  int64_t rule = 0, tmdb = 0, year = 0, votes = 0, at = 0, work = 0, seed = 0;
  double rating = 0;
  // The numbers are the column positions in watchMatchesSQL, counted from 0.
  r.get(0, rule);
  r.get(3, tmdb);
  r.get(5, year);
  r.get(7, rating);
  r.get(8, votes);
  r.get(12, at);
  r.get(13, work);
  r.get(15, seed);
  base::JSONObjectText o(out);
  o.num("rule", rule).str("rule_name", r.text(1)).str("kind", r.text(2)).num("tmdb_id", tmdb).str("title", r.text(4));
  if (year != 0) o.num("year", year);
  if (const auto poster = r.text(6); !poster.empty()) o.str("poster", poster);
  if (rating != 0) o.real("rating", rating);
  if (votes != 0) o.num("votes", votes);
  o.str("state", r.text(9)).str("via", r.text(10));
  if (const auto release = r.text(11); !release.empty()) o.str("release", release);
  o.num("at", at);
  if (work != 0) o.num("work_id", work);
  if (const auto forName = r.text(14); !forName.empty()) o.str("for", forName);
  // The seed goes back to the caller instead of into the text, because its label is not known yet.
  return seed;
}

// Where a match's "like" goes in the list's text, and the seed whose label it is.
struct LikeSpot {
  // The byte offset just before the match's closing brace.
  size_t at = 0;
  int64_t seed = 0;
};

// The list's text with each spot's "like" put in, for the seeds that have a label.
std::string withLikes(App& app, std::string text, const std::vector<LikeSpot>& spots, const std::string& lang) {
  std::vector<int64_t> seeds;
  seeds.reserve(spots.size());
  for (const auto& s : spots) seeds.push_back(s.seed);
  // Many matches may share a seed; sorting brings equal ones together, as std::unique needs, and
  // each label is then asked for once.
  std::sort(seeds.begin(), seeds.end());
  seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
  const auto labels = workTitles(app, seeds, lang);
  std::map<int64_t, std::string> members;  // seed → its `,"like":…` text
  for (const auto& [seed, label] : labels) {
    if (label.empty()) continue;
    // The leading comma is right because a match's object already holds other members, such as
    // "rule".
    std::string m = ",\"like\":";
    base::appendJSONString(m, label);
    members.emplace(seed, std::move(m));
  }
  if (members.empty()) return text;
  std::string out;
  size_t from = 0, grown = 0;
  for (const auto& s : spots)
    if (auto it = members.find(s.seed); it != members.end()) grown += it->second.size();
  out.reserve(text.size() + grown);
  // Relies on the spots being in ascending order, which they are because they were noted while the
  // text grew. For "[{a},{b}]" with spots at 3 and 7, it copies "[{a", a label, "},{b", a label,
  // and the rest "}]" after the loop. A spot without a label leaves `from` alone, so its text goes
  // along with the next piece.
  for (const auto& s : spots) {
    auto it = members.find(s.seed);
    if (it == members.end()) continue;
    out.append(text, from, s.at - from);
    out += it->second;
    from = s.at;
  }
  out.append(text, from);
  return out;
}

}  // namespace

std::string watchMatchesJSON(App& app, const MatchesAsk& ask, const std::string& lang) {
  std::string out = "[";
  std::vector<LikeSpot> spots;
  bool first = true;
  // A limit of -1 means no limit in SQLite, which takes an OFFSET only together with a LIMIT.
  for (db::Rows& r : db::rowsOf(*app.db, watchMatchesSQL(), ask.state, ask.rule, ask.all ? int64_t{-1} : ask.limit,
                                ask.all ? int64_t{0} : ask.offset)) {
    if (!first) out += ',';
    first = false;
    // The offset must be taken before the brace is added, or the label would land outside the
    // object.
    if (const int64_t seed = writeMatch(out, r); seed != 0) spots.push_back({out.size(), seed});
    out += '}';
  }
  out += ']';
  if (spots.empty()) return out;
  return withLikes(app, std::move(out), spots, lang);
}

void apiWatch(App& app, http::Mux& mux) {
  // The handlers copy this pointer and run long after this function has returned, so the App must
  // outlive the mux.
  App* a = &app;
  adminRoute(mux, "GET /api/admin/watch", [a](http::Request&) { return rulesList(*a); });
  adminRoute(mux, "POST /api/admin/watch/rules", [a](http::Request& r) { return saveWatchRule(*a, r, 0); });
  adminRoute(mux, "PUT /api/admin/watch/rules/{id}",
             [a](http::Request& r) { return saveWatchRule(*a, r, http::pathID(r, "id")); });
  adminRoute(mux, "DELETE /api/admin/watch/rules/{id}", [a](http::Request& r) -> base::Result<base::Json> {
    // An id that no rule has deletes nothing and still answers success.
    auto done = a->db->exec("DELETE FROM watch_rules WHERE id = ?", http::pathID(r, "id"));
    if (!done) return base::fail(done.error());
    return base::Json();
  });
  adminRoute(mux, "POST /api/admin/watch/rules/{id}/past", [a](http::Request& r) { return searchPast(*a, r); });
  // A text route, because the list is already JSON text and need not be built as a JSON value
  // first.
  adminTextRoute(mux, "GET /api/admin/watch/matches", [a](http::Request& r) -> base::Result<std::string> {
    const auto user = currentUser(r);
    const auto langs = uiLangs(*a, user.get());
    const std::string lang = langs.empty() ? std::string() : lang::base(langs.front());
    return watchMatchesJSON(*a, askOf(r), lang);
  });
  adminRoute(mux, "POST /api/admin/watch/matches/batch", [a](http::Request& r) { return sortMatches(*a, r); });
  adminRoute(mux, "GET /api/admin/watch/genres", [a](http::Request& r) { return genresOf(*a, r); });
  adminRoute(mux, "GET /api/admin/watch/people", [a](http::Request& r) { return peopleOf(*a, r); });
}

}  // namespace brindel::server
