/*
 * Keeps the acquisitions' journal in the table acq_log and serves it to the admin pages. Writers
 * fill a typed entry, its to_json shapes the data column, and acqLog inserts the row; a failed
 * write is handed to bestEffort and does not stop the caller. A search is journalled before its
 * take runs, and its row is then completed, kept or deleted by the outcome. Reading goes from the
 * newest id downwards, one page at a time, with filters built into the SQL and the titles' names
 * looked up once per page.
 */
#include "server/acquire/journal.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "base/text.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/request.h"
#include "lang/lang.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/library/titlelabels.h"
#include "server/indexers/indexers.h"
#include "server/indexers/judge.h"
#include "server/indexers/releases.h"
#include "server/indexers/wanted.h"
#include "server/jobs/model.h"
#include "server/library/sidecars.h"
#include "server/playback/context.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

constexpr int64_t kKeptFor = 90 * 24 * 3600;  // 7 776 000 s
constexpr int kJournalPageRows = 60;

// The kinds of each group of the page's filter.
const std::map<std::string, std::vector<std::string>, std::less<>>& kindGroups() {
  // The group "watch" is missing here because it cannot be told by kind alone: it also tests the
  // data of "wanted" entries.
  static const std::map<std::string, std::vector<std::string>, std::less<>> groups = {
      {"titles", {"wanted", "unwanted", "found", "past", "ignored", "proposed"}},
      {"searches", {"search", "indexer"}},
      {"downloads", {"grab", "grab_end", "torrent"}},
  };
  return groups;
}

// The group "watch": what the watch rules did, and the titles wanted through one of them.
constexpr std::string_view kWatchCondition =
    "(kind IN ('found', 'past', 'taste', 'ignored', 'proposed') OR "
    "(kind = 'wanted' AND json_type(data, '$.rule') IS NOT NULL))";

}  // namespace

int64_t acqLog(App& app, std::string_view kind, int64_t workID, bool automatic, const base::Json& value) {
  std::optional<int64_t> work;
  // Work id 0 means no title and is stored as NULL; acqLogPage turns it back into 0 when reading.
  if (workID != 0) work = workID;
  auto r = app.db->exec("INSERT INTO acq_log(at, kind, work_id, auto, data) VALUES (?, ?, ?, ?, ?)", jobNow(app),
                        kind, work, automatic ? 1 : 0, db::jsonString(value));
  if (!r) {
    db::bestEffort(r.error());
    // Callers can take 0 as "no row written".
    return 0;
  }
  return r->lastInsertId;
}

int64_t acqBy(App& app, std::string_view by, std::string_view kind, int64_t workID, const base::Json& value) {
  base::Json data = value;
  // An existing "by" in the value is overwritten. Data that is not an object has no place for the
  // name and is stored as it is. The entry counts as made by hand (auto 0), also when `by` is
  // empty.
  if (data.is_object() && !by.empty()) data["by"] = std::string(by);
  return acqLog(app, kind, workID, false, data);
}

// (2, 5) gives "S02E05", (2, 0) gives "S02" for a whole season, and (0, 5) gives "", since an
// episode without a season is not shown. Two digits are the least width: episode 112 becomes
// "E112".
std::string seCode(int64_t season, int64_t episode) {
  if (season <= 0) return "";
  if (episode <= 0) return fmt::format("S{:02}", season);
  return fmt::format("S{:02}E{:02}", season, episode);
}

namespace {
constexpr base::Fields kAcqTitle{
    base::field("title", &AcqTitle::title),
    base::omitEmpty("se", &AcqTitle::se)};
}  // namespace

void to_json(base::Json& j, const AcqTitle& t) { kAcqTitle.write(j, t); }

AcqTitle acqTitleOf(App& app, int64_t workID, int64_t season, int64_t episode) {
  AcqTitle t;
  // The lookup with [] gives an empty title when the work has no label.
  t.title = workTitles(app, {workID}, "")[workID];
  t.se = seCode(season, episode);
  return t;
}

namespace {
// "rule" has to stay out of the JSON when empty: the "watch" filter counts a "wanted" entry as a
// rule's doing as soon as $.rule exists, so an empty one would draw in titles wanted by hand.
constexpr base::Fields kAcqAdded{
    base::field("title", &AcqAdded::title),
    base::omitEmpty("rule", &AcqAdded::rule),
    base::omitEmpty("via", &AcqAdded::via),
    base::omitEmpty("release", &AcqAdded::release),
    base::omitEmpty("profile", &AcqAdded::profile),
    base::omitEmpty("seed", &AcqAdded::seed),
    base::omitEmpty("like", &AcqAdded::like)};
}  // namespace

void to_json(base::Json& j, const AcqAdded& a) { kAcqAdded.write(j, a); }

namespace {
constexpr base::Fields kAcqFound{
    base::field("title", &AcqFound::title),
    base::omitEmpty("year", &AcqFound::year),
    base::field("rule", &AcqFound::rule),
    base::field("via", &AcqFound::via),
    base::omitEmpty("release", &AcqFound::release),
    base::field("state", &AcqFound::state),
    base::omitEmpty("profile", &AcqFound::profile),
    base::omitEmpty("seed", &AcqFound::seed),
    base::omitEmpty("like", &AcqFound::like)};
}  // namespace

void to_json(base::Json& j, const AcqFound& f) { kAcqFound.write(j, f); }

void to_json(base::Json& j, const AcqSearch& s) {
  // The title is written into the same object, so "title" and "se" stand beside the search's own
  // fields instead of under a nested key.
  to_json(j, s.title);
  j["reason"] = s.reason;
  j["via"] = s.via;
  j["results"] = s.results;
  j["fits"] = s.fits;
  base::putOmitEmpty(j, "unsure", s.unsure);
  base::putOmitEmpty(j, "taken", s.taken);
  if (!s.errors.empty()) {
    base::Json errors = base::Json::object();
    // Error texts go through shownIndexerText before they reach the stored data.
    for (const auto& [endpoint, text] : s.errors) errors[endpoint] = shownIndexerText(text);
    j["errors"] = std::move(errors);
  }
}

// Journals one search and, when something fits, runs the take; returns the name of the release
// taken, or "" when there was none. Of 5 candidates with 2 refused and 1 unsure, the entry says
// results 5, fits 2, unsure 1. Refused ones show only in the total, and unsure ones alone never
// start a take.
std::string acqSearched(App& app, std::string_view reason, std::string_view via, const std::vector<Candidate>& cs,
                        const std::map<std::string, std::string>& errors, const Wanted& w, bool keep,
                        const TakeAction& take) {
  AcqSearch s;
  s.reason = std::string(reason);
  s.via = std::string(via);
  s.errors = errors;
  s.results = static_cast<int64_t>(cs.size());
  for (const auto& c : cs) {
    if (!c.refused.empty()) continue;
    if (c.unsure) ++s.unsure;
    else ++s.fits;
  }
  const bool taking = take && s.fits > 0;
  // A search with nothing to take leaves no entry unless the caller asks to keep it.
  if (!taking && !keep) return "";
  auto [season, episode] = targetOf(w);
  s.title = acqTitleOf(app, w.work, season, episode);
  const bool automatic = via == "feed" || via == "search";
  // Written before the take, so that entries the take journals itself get higher ids and the
  // search reads as the earlier event.
  const int64_t id = acqLog(app, "search", w.work, automatic, s);
  if (!taking) return "";
  std::string name = take();
  if (!name.empty()) {
    // Only the key "taken" is added; the counts and errors written before the take stay.
    auto r = app.db->exec("UPDATE acq_log SET data = json_set(data, '$.taken', ?) WHERE id = ?", name, id);
    if (!r) db::bestEffort(r.error());
  } else if (!keep) {
    // The take came back empty-handed and the entry was written only for its sake, so it is
    // removed again.
    auto r = app.db->exec("DELETE FROM acq_log WHERE id = ?", id);
    if (!r) db::bestEffort(r.error());
  }
  return name;
}

int64_t unseen(App& app, const std::vector<Candidate>& cs, const Wanted& w) {
  if (cs.empty()) return 0;
  // The guids travel as one JSON array, so a single bound parameter serves a list of whatever
  // length.
  base::Json guids = base::Json::array();
  for (const auto& c : cs) guids.push_back(c.item.guid);
  auto [season, episode] = targetOf(w);
  int64_t known = 0;
  auto r = app.db->queryRow(
                     "SELECT COUNT(*) FROM releases WHERE work_id = ? AND season = ? AND episode = ? "
                     "AND guid IN (SELECT value FROM json_each(?))",
                     w.work, season, episode, db::jsonString(guids))
               .scan(known);
  if (!r) db::readFailed(r.error(), std::source_location::current());
  // With 10 candidates of which 7 are stored for this same title, season and episode, 3 are new. A
  // release stored for another target still counts as unseen here.
  return static_cast<int64_t>(cs.size()) - known;
}

void to_json(base::Json& j, const AcqGrab& g) {
  to_json(j, g.title);
  j["release"] = g.release;
  j["reason"] = g.reason;
  base::putOmitEmpty(j, "size", g.size);
  base::putOmitEmpty(j, "indexer", g.indexer);
}

void to_json(base::Json& j, const AcqGrabEnd& e) {
  to_json(j, e.title);
  j["release"] = e.release;
  j["state"] = e.state;
  base::putOmitEmpty(j, "detail", e.detail);
}

void indexerAnswered(App& app, Indexer& ix, const std::optional<base::Error>& failure) {
  // Read before the error is overwritten, since only a change is journalled: the first failure
  // gives an entry with "error", the first success after it one without. Further failures in
  // between just refresh the stored text.
  const bool wasFailing = !ix.error.empty();
  ix.error = failure ? shownIndexerText(withoutName(ix.name, failure->message())) : "";
  if (!wasFailing && failure) {
    acqLog(app, "indexer", 0, true, base::Json{{"indexer", ix.name}, {"error", ix.error}});
  } else if (wasFailing && !failure) {
    acqLog(app, "indexer", 0, true, base::Json{{"indexer", ix.name}});
  }
}

std::string profileName(App& app, int64_t userID) {
  std::string name, username;
  // An unreadable or missing user gives "", which leaves the profile out of the entry.
  if (!app.db->queryRow("SELECT name, username FROM users WHERE id = ?", userID).scan(name, username)) return "";
  return name.empty() ? username : name;
}

void acqTitles(App& app, std::string_view by, std::string_view kind, const std::vector<int64_t>& workIDs) {
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  // Repeated ids are dropped but the caller's order is kept, so entries appear in the order the
  // titles were given.
  for (int64_t id : workIDs)
    if (seen.insert(id).second) ids.push_back(id);
  if (ids.empty()) return;
  const auto labels = workTitles(app, ids, "");
  const auto labelOf = [&](int64_t id) {
    auto it = labels.find(id);
    return it == labels.end() ? std::string() : it->second;
  };
  for (int64_t id : ids) {
    AcqAdded a;
    a.title = labelOf(id);
    if (kind == "wanted") {
      int64_t seed = 0, user = 0;
      // The title is matched to its watch rule by kind and TMDB id, and only the most recently
      // wanted match is used. A title without such a match keeps these fields empty, and to_json
      // leaves them out.
      for (db::Rows& r : db::rowsOf(
               *app.db,
               "SELECT r.name, m.via, COALESCE(m.release, ''), m.likeness, COALESCE(m.seed_id, 0), "
               "COALESCE(m.user_id, 0) FROM watch_matches m JOIN watch_rules r ON r.id = m.rule_id "
               "JOIN works w ON w.kind = m.kind AND w.tmdb_id = m.tmdb_id "
               "WHERE w.id = ? AND m.state = 'wanted' ORDER BY m.wanted_at DESC LIMIT 1",
               id)) {
        r.get(0, a.rule);
        r.get(1, a.via);
        r.get(2, a.release);
        r.get(3, a.like);
        r.get(4, seed);
        r.get(5, user);
      }
      // The profile is named only together with a seed, so a match by a rule without one shows no
      // user.
      if (seed != 0) {
        a.profile = profileName(app, user);
        a.seed = workTitles(app, {seed}, "")[seed];
      }
    }
    acqBy(app, by, kind, id, base::Json(a));
  }
}

void acqPrune(App& app) {
  // An entry exactly 90 days old stays; one second older and it goes. The cutoff uses jobNow, the
  // same clock that stamped the entries.
  db::bestEffort(app.db->exec("DELETE FROM acq_log WHERE at < ?", jobNow(app) - kKeptFor));
}

namespace {
constexpr base::Fields kAcqEntry{
    base::field("id", &AcqEntry::id),
    base::field("at", &AcqEntry::at),
    base::field("kind", &AcqEntry::kind),
    base::field("auto", &AcqEntry::automatic),
    base::omitEmpty("work_id", &AcqEntry::work),
    base::omitEmpty("name", &AcqEntry::name),
    base::field("data", &AcqEntry::data)};
}  // namespace

void to_json(base::Json& j, const AcqEntry& e) { kAcqEntry.write(j, e); }

AcqPage acqLogPage(App& app, const AcqLogAsk& ask, std::string_view lang) {
  std::string where;
  std::vector<db::Value> args;
  const auto add = [&](std::string_view cond) {
    where += where.empty() ? " WHERE " : " AND ";
    where += cond;
  };
  // Returns the numbered placeholder of the value just added, so the text may use one value
  // several times (the title pattern appears twice) and conditions can be added in whatever order.
  const auto param = [&](db::Value v) {
    args.push_back(std::move(v));
    return "?" + std::to_string(args.size());
  };
  const std::string q(base::trimSpace(ask.q));
  if (!q.empty()) {
    // The data is stored as JSON text, so the text is sought as JSON writes it ("&" escaped,
    // a quote after a backslash); titles are sought as they are.
    std::string inJSON;
    base::appendJSONString(inJSON, q);
    // The substr cuts off the quotes that JSON puts around the string, as the text sought may lie
    // in the middle of a value. likeEscape comes last, so it also covers the backslashes JSON
    // added.
    const std::string data = param("%" + likeEscape(std::string_view(inJSON).substr(1, inJSON.size() - 2)) + "%");
    const std::string title = param("%" + likeEscape(q) + "%");
    // The matching works are widened to their children, level by level, so that searching for a
    // series also finds entries filed under its seasons or episodes. UNION drops ids already
    // found, which also ends the recursion.
    add("(data LIKE " + data + " ESCAPE '\\' OR work_id IN (WITH RECURSIVE hit(id) AS (SELECT id FROM works WHERE "
        "original_title LIKE " + title + " ESCAPE '\\' UNION SELECT work_id FROM localized WHERE title LIKE " +
        title + " ESCAPE '\\' UNION SELECT w.id FROM works w JOIN hit ON w.parent_id = hit.id) SELECT id FROM hit))");
  }
  // The bound is an entry id, not an offset, so entries written between two requests do not shift
  // the next page. Values below 1 mean the newest page.
  if (ask.before >= 1) add("id < " + param(ask.before));
  // A group that is neither "watch" nor in the table adds no condition, so the page then shows all
  // kinds.
  if (ask.group == "watch") {
    add(kWatchCondition);
  } else if (auto g = kindGroups().find(ask.group); g != kindGroups().end()) {
    std::string in;
    for (const auto& kind : g->second) in += (in.empty() ? "" : ", ") + param(db::Value(std::string_view(kind)));
    add("kind IN (" + in + ")");
  }
  // Any other value, the empty one included, leaves both sorts in.
  if (ask.by == "admin") add("auto = 0");
  else if (ask.by == "auto") add("auto = 1");
  // One row beyond the page is asked for: with 61 rows found, 60 are shown and the last only sets
  // `more`.
  const std::string sql = "SELECT id, at, kind, auto, COALESCE(work_id, 0), data FROM acq_log" + where +
                          " ORDER BY id DESC LIMIT " + std::to_string(kJournalPageRows + 1);

  AcqPage page;
  for (db::Rows& r : db::rowsOf(*app.db, sql, db::Args(args))) {
    if (static_cast<int>(page.entries.size()) == kJournalPageRows) {
      page.more = true;
      break;
    }
    AcqEntry e;
    std::string data;
    int64_t automatic = 0;
    r.get(0, e.id);
    r.get(1, e.at);
    r.get(2, e.kind);
    r.get(3, automatic);
    r.get(4, e.work);
    r.get(5, data);
    e.automatic = automatic != 0;
    auto parsed = base::parseJSON(data);
    // Data that does not parse is shown as a plain JSON string, so one bad row does not cost the
    // page.
    e.data = parsed ? std::move(*parsed) : base::Json(data);
    page.entries.push_back(std::move(e));
  }
  std::vector<int64_t> works;
  for (const auto& e : page.entries)
    if (e.work != 0) works.push_back(e.work);
  // unique drops only neighbouring repeats, hence the sort before it. Entries themselves keep
  // their order.
  std::sort(works.begin(), works.end());
  works.erase(std::unique(works.begin(), works.end()), works.end());
  if (!works.empty()) {
    const auto names = workTitles(app, works, lang);
    // An entry whose title has no label keeps an empty name, which the JSON leaves out.
    for (auto& e : page.entries)
      if (auto it = names.find(e.work); it != names.end()) e.name = it->second;
  }
  return page;
}

void apiAcqLog(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/acquisitions/activity", [a](http::Request& r) -> base::Result<base::Json> {
    AcqLogAsk ask;
    ask.before = http::queryInt(r, "before", 0);
    ask.group = r.query("group").value_or("");
    ask.by = r.query("by").value_or("");
    ask.q = r.query("q").value_or("");
    auto user = currentUser(r);
    // Titles are labelled in the first of the asking user's interface languages. With none, the
    // empty language is passed, the one used for the names stored in the entries.
    const auto langs = uiLangs(*a, user.get());
    const std::string lang = langs.empty() ? std::string() : lang::base(langs.front());
    const AcqPage page = acqLogPage(*a, ask, lang);
    base::Json entries = base::Json::array();
    for (const auto& e : page.entries) entries.push_back(e);
    return base::Json{{"entries", std::move(entries)}, {"more", page.more}};
  });
}

}  // namespace brindel::server
