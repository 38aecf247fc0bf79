/*
 * Answers the browse, search and person requests by first finding title ids in the database and
 * then turning them into cards with loadCards, which keeps the order of the ids. Browse lists are
 * read whole, kept for 15 seconds in a cache shared by request threads under a mutex, and cut into
 * pages afterwards. Searches and person pages go to the database each time. The title queries
 * carry a condition built for the user and admit playable titles only, so what one user finds can
 * differ from another's.
 */
#include "server/catalog/detail/browse.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/read.h"
#include "http/api.h"
#include "http/mux.h"
#include "lang/lang.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/catalog/cards.h"
#include "server/catalog/detail/state.h"
#include "server/core/app.h"
#include "server/ident/tmdbimport.h"
#include "server/library/sidecars.h"
#include "server/library/titlerows.h"
#include "server/playback/context.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

// The age counts from the read and a hit does not extend it: a list stored at second 100 is still
// used at 114 and read anew at 115. Changes to the library can therefore show up to 15 seconds
// late.
constexpr auto kBrowseKept = std::chrono::seconds(15);
constexpr int64_t kSearchTitles = 60;
constexpr int64_t kSearchPeople = 12;

// The condition and its arguments as one text of the cache key.
std::string keyOf(const db::Clause& c) {
  // Users whose conditions have equal text and arguments share a cached list. The letter before
  // each argument keeps types apart, integer 1 being "i1" and text "1" being "s1", and the
  // separator keeps neighbours from running together.
  std::string k = c.sql;
  for (const auto& a : c.args) {
    k += '\x1f';
    if (const auto* i = std::get_if<int64_t>(&a))
      k += "i" + std::to_string(*i);
    else if (const auto* d = std::get_if<double>(&a))
      k += "d" + base::floatV(*d);
    else
      k += "s" + std::get<std::string>(a);
  }
  return k;
}

// The result is one of four fixed texts, so the request's sort is compared but never becomes part
// of the SQL; an unknown sort means by title. The query has to name works w and localized l. Where
// the left join finds no localized row, l.title is NULL and the CASE falls to the work's own key.
std::string orderOf(const std::string& sort) {
  // The shown title (the localized one, else the original) in the UNICODE collation's order,
  // through the sort keys the title triggers keep (plain bytes, no collation at query time).
  const std::string shown = "CASE WHEN l.title <> '' THEN l.sort_key ELSE w.sort_key END";
  if (sort == "added") return "w.created_at DESC";
  if (sort == "rating") return "COALESCE(w.rating, 0) DESC, " + shown;
  if (sort == "year") return "w.year DESC, " + shown;
  return shown;
}

}  // namespace

std::shared_ptr<const std::vector<int64_t>> browseList(App& app, const User* u, const std::string& kind,
                                                       const std::string& sort) {
  const std::vector<std::string> langs = uiLangs(app, u);
  // Just the first language's base enters the join and the key, so viewers who differ in later
  // languages share the order.
  const std::string first = langs.empty() ? std::string() : lang::base(langs.front());
  const db::Clause cond = visibleClause(app, u, "w.id");
  // The database handle belongs to the key: a test App made at the same address reads anew.
  const std::string key = fmt::format("{}\x1e{}\x1e{}\x1e{}\x1e{}", static_cast<const void*>(app.db.get()), kind, sort,
                                      first, keyOf(cond));
  BrowseCache& cache = app.catalog->browse;
  {
    // The lock covers the lookup and is released before the query, so a slow read does not hold up
    // other requests. Two requests missing at once both read, and the later one's list replaces
    // the other.
    std::lock_guard lk(cache.mu);
    auto it = cache.lists.find(key);
    if (it != cache.lists.end() && app.clock->mono() - it->second.second < kBrowseKept) return it->second.first;
  }
  // The order follows the question marks: the join's language, the kind, then the condition's own
  // arguments.
  std::vector<db::Value> args{db::Value(first), db::Value(kind)};
  cond.appendTo(args);
  auto ids = std::make_shared<const std::vector<int64_t>>(db::queryCol<int64_t>(
      *app.db,
      "SELECT w.id FROM works w LEFT JOIN localized l ON l.work_id = w.id AND l.lang = ? "
      "WHERE w.kind = ? AND w.playable = 1 AND " +
          sqlOf(cond) + " ORDER BY " + orderOf(sort),
      db::Args(args)));
  std::lock_guard lk(cache.mu);
  const auto now = app.clock->mono();
  // Expired lists are dropped only when a new one is stored. Callers still holding one are
  // unaffected, since the shared pointer keeps it alive.
  std::erase_if(cache.lists, [now](const auto& e) { return now - e.second.second >= kBrowseKept; });
  cache.lists[key] = {ids, now};
  return ids;
}

std::vector<int64_t> browseIDs(App& app, const User* u, const std::string& kind, const std::string& sort,
                               int64_t offset, int64_t limit) {
  auto all = browseList(app, u, kind, sort);
  // The offset is checked before it moves the iterator, so a negative one or one past the end
  // gives an empty page. With 75 titles, offset 60 and limit 60, the last line yields the
  // remaining 15.
  if (offset < 0 || offset >= int64_t(all->size()) || limit <= 0) return {};
  const auto from = all->begin() + offset;
  return std::vector<int64_t>(from, from + std::min<int64_t>(limit, int64_t(all->size()) - offset));
}

std::vector<Person> searchPeople(App& app, const std::string& text, const User* u) {
  // The condition applies to the credited title: a person is found only through at least one
  // playable title this user may see. EXISTS keeps someone with several credits to a single row.
  const db::Clause cond = visibleClause(app, u, "c.work_id");
  const std::string pattern = "%" + likeEscape(text) + "%";  // Values view their texts
  std::vector<db::Value> args{db::Value(pattern)};
  cond.appendTo(args);
  args.emplace_back(kSearchPeople);
  std::vector<Person> out;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT p.id, p.name, COALESCE(p.photo, 0) FROM people p WHERE p.name LIKE ? ESCAPE '\\' "
                                "AND EXISTS (SELECT 1 FROM credits c JOIN works w ON w.id = c.work_id "
                                "WHERE c.person_id = p.id AND w.kind IN ('movie', 'series') AND w.playable = 1 AND " +
                                    sqlOf(cond) + ") LIMIT ?",
                                db::Args(args))) {
    Person p;
    if (r.scan(p.id, p.name, p.photo)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<int64_t> searchTitles(App& app, const std::string& text, const User* u) {
  // This search takes its condition from explicitClause, where the other queries here use
  // visibleClause; the two are not interchangeable.
  const db::Clause cond = explicitClause(app, u, "w.id");
  const std::string expr = ftsQuery(text);  // Values view their texts
  std::vector<db::Value> args{db::Value(expr)};
  cond.appendTo(args);
  args.emplace_back(kSearchTitles);
  // Children's titles come after the rest, and within both groups the better match comes first, as
  // a lower rank is better. IS gives 0 for a missing audience, where = would give NULL and sort
  // those titles apart.
  return db::queryCol<int64_t>(*app.db,
                               "SELECT w.id FROM search JOIN works w ON w.id = search.rowid WHERE search MATCH ? "
                               "AND w.kind IN ('movie', 'series') AND w.playable = 1 AND " +
                                   sqlOf(cond) + " ORDER BY (w.audience IS 'kids'), search.rank LIMIT ?",
                               db::Args(args));
}

base::Result<nlohmann::ordered_json> personDetail(App& app, int64_t person, const User* u) {
  Person p;
  if (!app.db->queryRow("SELECT id, name, COALESCE(photo, 0) FROM people WHERE id = ?", person).scan(p.id, p.name,
                                                                                                       p.photo))
    return base::fail(http::errStatus(404, "not found"));
  const db::Clause cond = visibleClause(app, u, "c.work_id");
  std::vector<db::Value> args{db::Value(person)};
  cond.appendTo(args);
  // Grouping leaves one row for a title on which the person has several credits. The newest year
  // comes first, and the id settles ties.
  auto ids = db::queryCol<int64_t>(*app.db,
                                   "SELECT w.id FROM credits c JOIN works w ON w.id = c.work_id WHERE c.person_id = ? "
                                   "AND w.kind IN ('movie', 'series') AND w.playable = 1 AND " +
                                       sqlOf(cond) + " GROUP BY w.id ORDER BY MAX(w.year) DESC, w.id",
                                   db::Args(args));
  // A person none of whose titles this user may see gets the same 404 as an unknown id.
  if (ids.empty()) return base::fail(http::errStatus(404, "not found"));
  auto j = nlohmann::ordered_json::object();
  j["person"] = p;
  j["works"] = nlohmann::ordered_json::array();
  for (const Card& c : loadCards(app, ids, u)) j["works"].push_back(c);
  auto hashes = nlohmann::ordered_json::object();
  for (const auto& [id, h] : imageHashes(app, {p.photo})) hashes[std::to_string(id)] = h;
  j["hashes"] = std::move(hashes);
  return j;
}

void apiBrowse(App& app, http::Mux& mux) {
  App* a = &app;
  mux.route("GET /api/browse/{kind}", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              const std::string kind(r.pathValue("kind"));
              if (kind != "movie" && kind != "series") return base::fail(http::errStatus(404, "not found"));
              const auto u = currentUser(r);
              const std::string sort(r.query("sort").value_or(""));
              // Without a limit the page has 60 titles; 0 becomes 1 and 1000 becomes 200.
              const int64_t limit = std::clamp<int64_t>(http::queryInt(r, "limit", 60), 1, 200);
              const int64_t offset = http::queryInt(r, "offset", 0);
              const auto ids = browseIDs(*a, u.get(), kind, sort, offset, limit);
              base::Json out = base::Json::object();
              // The total counts the whole list and not the page. This call normally finds the
              // list browseIDs has just stored, so it costs no second query.
              out["total"] = browseList(*a, u.get(), kind, sort)->size();
              out["items"] = base::Json::array();
              for (const Card& c : loadCards(*a, ids, u.get())) out["items"].push_back(c);
              return out;
            })));
  mux.route("GET /api/search", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              const std::string raw = r.query("q").value_or("");
              const std::string q(base::trimSpace(raw));
              if (q.empty()) return base::Json::array();
              const auto u = currentUser(r);
              base::Json out = base::Json::object();
              out["works"] = base::Json::array();
              for (const Card& c : loadCards(*a, searchTitles(*a, q, u.get()), u.get())) out["works"].push_back(c);
              out["people"] = base::Json::array();
              for (const Person& p : searchPeople(*a, q, u.get())) out["people"].push_back(p);
              return out;
            })));
  mux.route("GET /api/people/{id}", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              // The temporary returned by currentUser lives until the end of this full statement,
              // which covers the call that uses its raw pointer.
              auto d = personDetail(*a, http::pathID(r, "id"), currentUser(r).get());
              if (!d) return base::fail(d.error());
              return base::Json(std::move(*d));
            })));
}

}  // namespace brindel::server
