#include "server/acquire/detail/watchfeed.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "db/read.h"
#include "db/tx.h"
#include "meta/parse.h"
#include "server/acquire/seams.h"
#include "server/acquire/watch.h"
#include "server/core/app.h"
#include "server/ident/metasettings.h"
#include "server/jobs/model.h"

namespace brindel::server {

namespace {

constexpr int64_t kMissKept = 604800;    // 7 days: a name found to be nothing is asked again after

// The rules of the feeds by the kind they judge, in the order of their ids.
std::map<std::string, std::vector<WatchRule>> feedRules(App& app) {
  std::map<std::string, std::vector<WatchRule>> out;
  for (const WatchRule& r : watchRules(app, true)) {
    if (r.byTaste()) continue;
    for (const std::string& k : r.kinds()) out[k].push_back(r);
  }
  return out;
}

// A stored name's answer is usable: a found id of any age, a 0 for 7 days.
bool usableName(int64_t id, int64_t at, int64_t now) { return id > 0 || at >= now - kMissKept; }

// The single search result whose name or original name equals the normalised title; 0 for
// none or several.
int64_t singleEqual(const std::vector<meta::SearchResult>& results, const std::string& want) {
  int64_t found = 0;
  int n = 0;
  for (const auto& r : results) {
    if (meta::normalize(r.displayTitle()) != want && meta::normalize(r.original()) != want) continue;
    found = r.id;
    ++n;
  }
  return n == 1 ? found : 0;
}

// The first search result of the year whose title or original title equals the normalised
// title; 0 for none.
int64_t firstEqualOfYear(const std::vector<meta::SearchResult>& results, const std::string& want, int64_t year) {
  for (const auto& r : results)
    if (r.year() == year && (meta::normalize(r.displayTitle()) == want || meta::normalize(r.original()) == want))
      return r.id;
  return 0;
}

// The indexer's own ids first: its TMDB id, else TMDB's find by its IMDb id (film or series
// by `tv`). 0 when neither gives one.
int64_t itemID(const base::Context& ctx, meta::TMDB& tmdb, const TorznabItem& item, bool tv) {
  if (item.tmdb > 0) return item.tmdb;
  if (!validIMDb(item.imdb)) return 0;
  auto found = tmdb.find(ctx, item.imdb, "imdb_id");
  if (!found) return 0;
  const int64_t id = tv ? found->second : found->first;
  return id > 0 ? id : 0;
}

using TitleKey = std::pair<std::string, int64_t>;  // kind, TMDB id

// The titles judged within the last 7 days.
std::set<TitleKey> judgedLately(App& app) {
  std::set<TitleKey> out;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT kind, tmdb_id FROM watch_judged WHERE at >= ?",
                                jobNow(app) - kJudgedKept)) {
    TitleKey k;
    if (r.scan(k.first, k.second)) out.insert(std::move(k));
  }
  return out;
}

// Of the titles, those in the library or asked for (inLibrary), in one read.
std::set<TitleKey> inLibraryOf(App& app, const std::vector<TitleKey>& titles) {
  std::set<TitleKey> out;
  std::vector<int64_t> ids;
  for (const auto& t : titles) ids.push_back(t.second);
  if (ids.empty()) return out;
  static const std::string sql =
      std::string("SELECT w.kind, w.tmdb_id FROM works w WHERE w.tmdb_id IN (SELECT value FROM json_each(?)) AND ") +
      kInLibrary;
  for (db::Rows& r : db::rowsOf(*app.db, sql, db::jsonString(ids))) {
    TitleKey k;
    if (r.scan(k.first, k.second)) out.insert(std::move(k));
  }
  return out;
}

// A feed item read: its kind and TMDB id (0: none).
struct FeedTitle {
  const TorznabItem* item = nullptr;
  TitleKey title;
};

// Judges one title of the feeds by every rule of its kind that has no match for it yet, with
// one facts request at most. False when the facts could not be fetched.
bool judgeTitle(const base::Context& ctx, App& app, meta::TMDB& tmdb, std::string_view lang, std::string_view kind,
                int64_t id, const std::vector<WatchRule>& rules, const std::string& release) {
  std::optional<meta::Facts> f;
  for (const WatchRule& rule : rules) {
    if (hasMatch(app, rule.id, kind, id)) continue;
    if (!f) {
      auto got = facts(ctx, tmdb, kind, id, lang);
      if (!got) return false;
      f = std::move(*got);
    }
    (void)watchTake(ctx, app, kind, *f, rule, WatchFind{.via = "feed", .release = release});
  }
  return true;
}

}  // namespace

bool validIMDb(std::string_view id) {
  if (id.size() < 9 || id.substr(0, 2) != "tt") return false;
  return std::all_of(id.begin() + 2, id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string feedKind(const TorznabItem& item, const release::Release& rel) {
  if (!rel.seasons.empty() || !rel.episodes.empty() || !rel.absolute.empty() || !rel.daily.empty()) return "series";
  if (std::any_of(item.cats.begin(), item.cats.end(), [](int c) { return c >= 5000 && c <= 5999; })) return "series";
  return "movie";
}

WatchNames::WatchNames(App& app) : app_(app), now_(jobNow(app)) {
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT key, tmdb_id, at FROM watch_names")) {
    std::string key;
    int64_t id = 0, at = 0;
    if (r.scan(key, id, at)) rows_.emplace(std::move(key), std::make_pair(id, at));
  }
}

std::pair<int64_t, bool> WatchNames::find(const std::string& key) const {
  auto it = rows_.find(key);
  if (it == rows_.end() || !usableName(it->second.first, it->second.second, now_)) return {0, false};
  return {it->second.first, true};
}

void WatchNames::store(const std::string& key, int64_t id) {
  db::bestEffort(
      app_.db->exec("INSERT OR REPLACE INTO watch_names(key, tmdb_id, at) VALUES (?, ?, ?)", key, id, now_));
  rows_[key] = {id, now_};
}

std::pair<int64_t, bool> watchName(App& app, std::string_view key) {
  int64_t id = 0, at = 0;
  if (app.db->queryRow("SELECT tmdb_id, at FROM watch_names WHERE key = ?", key).scan(id, at) &&
      usableName(id, at, jobNow(app)))
    return {id, true};
  return {0, false};
}

int64_t watchSeries(const base::Context& ctx, WatchNames& names, meta::TMDB& tmdb, std::string_view lang,
                    const TorznabItem& item, const release::Release& rel) {
  if (item.tmdb > 0 || validIMDb(item.imdb))
    if (int64_t id = itemID(ctx, tmdb, item, true)) return id;
  if (rel.title.empty()) return 0;
  const std::string want = meta::normalize(rel.title);
  const std::string key = fmt::format("tv {} {}", want, rel.year);
  if (auto [id, ok] = names.find(key); ok) return id;
  auto found = tmdb.searchPage(ctx, true, rel.title, int(rel.year), lang, 1);
  if (!found) return 0;
  const int64_t id = singleEqual(*found, want);
  names.store(key, id);
  return id;
}

int64_t watchFilm(const base::Context& ctx, WatchNames& names, meta::TMDB& tmdb, std::string_view lang,
                  const TorznabItem& item, const release::Release& rel) {
  if (item.tmdb > 0 || validIMDb(item.imdb))
    if (int64_t id = itemID(ctx, tmdb, item, false)) return id;
  if (rel.title.empty() || rel.year == 0) return 0;
  const std::string want = meta::normalize(rel.title);
  const std::string key = fmt::format("{} {}", want, rel.year);
  if (auto [id, ok] = names.find(key); ok) return id;
  auto found = tmdb.searchPage(ctx, false, rel.title, int(rel.year), lang, 1);
  if (!found) return 0;
  const int64_t id = firstEqualOfYear(*found, want, rel.year);
  names.store(key, id);
  return id;
}

bool watchFeedRules(App& app) {
  auto rules = watchRules(app, true);
  return std::any_of(rules.begin(), rules.end(), [](const WatchRule& r) { return !r.byTaste(); });
}

void watchFeed(const base::Context& ctx, App& app, const std::vector<TorznabItem>& items) {
  const auto groups = feedRules(app);
  if (groups.empty()) return;
  auto tmdb = tmdbOf(app).client();
  if (!tmdb) return;
  const std::string lang = watchLang(app);
  // Every item read and its title found first (the names cache read once), then the library
  // and the judged titles asked once for them all.
  WatchNames names(app);
  std::vector<FeedTitle> read;
  read.reserve(items.size());
  for (const TorznabItem& item : items) {
    if (ctx.done()) return;
    const release::Release rel = release::parse(item.title);
    std::string kind = feedKind(item, rel);
    if (!groups.count(kind)) continue;
    const int64_t id = kind == "series" ? watchSeries(ctx, names, *tmdb, lang, item, rel)
                                        : watchFilm(ctx, names, *tmdb, lang, item, rel);
    if (id != 0) read.push_back({&item, {std::move(kind), id}});
  }
  std::vector<TitleKey> titles;
  titles.reserve(read.size());
  for (const FeedTitle& f : read) titles.push_back(f.title);
  const std::set<TitleKey> library = inLibraryOf(app, titles);
  const std::set<TitleKey> judged = judgedLately(app);
  std::set<TitleKey> seen;
  for (const FeedTitle& f : read) {
    if (ctx.done()) return;
    if (seen.count(f.title) || library.count(f.title)) continue;
    seen.insert(f.title);
    if (judged.count(f.title)) continue;
    const auto& [kind, id] = f.title;
    if (!judgeTitle(ctx, app, *tmdb, lang, kind, id, groups.at(kind), f.item->title)) continue;
    db::bestEffort(app.db->exec("INSERT OR REPLACE INTO watch_judged(kind, tmdb_id, at) VALUES (?, ?, ?)", kind, id,
                                jobNow(app)));
  }
}

}  // namespace brindel::server
