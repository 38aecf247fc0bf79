/*
 * Lists the films whose playing copy falls short of their quality profile and searches the
 * indexers for better releases. upgradeRows builds and orders the whole list from stored measures,
 * and upgradeList keeps it per user, so that paging and picking the best releases need not build
 * it again. What changes faster, such as a search's state or a running grab, is read afresh by
 * upgradePage for the rows of one page. The search route only queues "upsearch" jobs; jobUpsearch
 * later handles one film each, and the releases it keeps show up through upgradeReleases.
 */
#include "server/acquire/upgrades.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "db/collate.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/request.h"
#include "server/accounts/users.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/schedule.h"
#include "server/acquire/switch.h"
#include "server/acquire/detail/take.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/library/titlelabels.h"
#include "server/indexers/indexers.h"
#include "server/indexers/judge.h"
#include "server/indexers/quality.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/jobs/tasks.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

constexpr auto kListAge = std::chrono::minutes(5);
constexpr int64_t kUpgradePageRows = 100;

// A film whose playing copy can be measured, as the first read gives it, with the size of
// the copy's source file.
struct MeasurableFilm {
  int64_t id = 0;
  int64_t media = 0;
  int64_t year = 0;
  // Unset is passed on to the profile picker as it is, which then chooses for a film without a
  // profile of its own.
  std::optional<int64_t> profile;
  std::string original;
  int64_t size = 0;
};

std::vector<MeasurableFilm> filmCopies(App& app) {
  std::vector<MeasurableFilm> out;
  // The query orders by title: a film's first row is the one that differs from the last kept.
  for (db::Rows& r : db::rowsOf(*app.db,
                                kFilmCopiesQuery)) {
    MeasurableFilm f;
    if (!r.scan(f.id, f.media, f.year, f.profile, f.original, f.size)) continue;
    // Comparing with the last one kept is enough only while a film's rows come next to each other:
    // ids 5, 5, 8 keep the first 5 and the 8. A change to the query's order would let duplicates
    // through.
    if (out.empty() || out.back().id != f.id) out.push_back(std::move(f));
  }
  return out;
}

// The films with a kept release marked better, unrefused and ungrabbed.
std::set<int64_t> betterFound(App& app, const std::vector<int64_t>& ids) {
  // The ids travel as one JSON text that json_each unfolds, so the statement has a single
  // parameter however many films there are.
  auto found = db::queryCol<int64_t>(*app.db,
                                     "SELECT DISTINCT work_id FROM releases WHERE better = 1 AND refused = '[]' "
                                     "AND grab_id IS NULL AND work_id IN (SELECT value FROM json_each(?))",
                                     db::jsonString(ids));
  return {found.begin(), found.end()};
}

// Fills in the part of a row that is not kept with the list. It makes several queries per film,
// which is why it runs for the rows of a page and not for the whole list.
void fillPage(App& app, UpgradeRow& row) {
  std::string state, error;
  if (app.db->queryRow("SELECT state, COALESCE(error, '') FROM jobs WHERE kind = 'upsearch' AND ref = ? "
                       "ORDER BY id DESC LIMIT 1",
                       row.id)
          .scan(state, error)) {
    // Only the newest job counts, so an old failure disappears once a later search has ended well.
    // Any other state leaves search and error empty, and the JSON then omits them.
    if (state == "queued" || state == "running" || state == "failed") {
      row.search = state;
      row.error = error;
    }
  }
  (void)app.db->queryRow("SELECT COALESCE(MAX(last_at), 0) FROM tracking_searches WHERE work_id = ?", row.id)
      .scan(row.searched);
  (void)app.db->queryRow("SELECT state FROM grabs WHERE work_id = ? AND state IN ('downloading', 'checking', "
                         "'review') ORDER BY id DESC LIMIT 1",
                         row.id)
      .scan(row.grab);
  row.releases = upgradeReleases(app, row.id);
}

// The ids of a body's "ids" member, each once in their order.
base::Result<std::vector<int64_t>> bodyIDs(http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return std::unexpected(body.error());
  std::vector<int64_t> ids;
  // The conversion throws when "ids" is not a list of numbers; the catch turns that into a refusal
  // of the request. A missing or null "ids" is no error and gives an empty list.
  try {
    if (!body->is_object()) return base::fail(http::errStatus(400, "invalid request: the body must be a JSON object"));
    if (auto it = body->find("ids"); it != body->end() && !it->is_null()) ids = it->get<std::vector<int64_t>>();
  } catch (const std::exception& e) {
    return base::fail(http::jsonRefusal(e));
  }
  std::set<int64_t> seen;
  // insert reports false for an id seen before, so [7,3,7] becomes [7,3].
  std::erase_if(ids, [&](int64_t id) { return !seen.insert(id).second; });
  return ids;
}

base::Result<base::Json> listPage(App& app, http::Request& r) {
  auto user = currentUser(r);
  auto list = upgradeList(app, *user);
  // Asked for everything, the route answers with bare ids in the list's order and skips the
  // queries of fillPage.
  if (http::everyAsked(r)) {
    base::Json ids = base::Json::array();
    for (const UpgradeRow& row : *list) ids.push_back(row.id);
    return ids;
  }
  const int64_t n = static_cast<int64_t>(list->size());
  const int64_t offset = std::clamp<int64_t>(http::queryInt(r, "offset", 0), 0, n);
  int64_t limit = http::queryInt(r, "limit", kUpgradePageRows);
  if (limit <= 0) limit = 1;
  // Taking the smaller of limit and n - offset first keeps a huge limit from overflowing the sum.
  // With 250 rows, offset 200 and limit 100 end at 250; an offset of 300 is clamped to 250 and
  // gives an empty page.
  const int64_t end = offset + std::min(limit, n - offset);
  // The kept list is shared and const, so the page works on copies of its rows.
  auto page = upgradePage(app, std::vector<UpgradeRow>(list->begin() + offset, list->begin() + end));
  base::Json out = base::Json::array();
  for (const UpgradeRow& row : page) out.push_back(row);
  return out;
}

base::Result<base::Json> bestOf(App& app, http::Request& r) {
  auto ids = bodyIDs(r);
  if (!ids) return std::unexpected(ids.error());
  auto list = upgradeList(app, *currentUser(r));
  return base::Json(upgradeBest(app, *list, *ids));
}

base::Result<base::Json> searchAgain(App& app, http::Request& r) {
  auto ids = bodyIDs(r);
  if (!ids) return std::unexpected(ids.error());
  // The ids are already free of repeats here, so a film named twice counts once towards the limit.
  if (ids->size() > kMostUpgradeSearches)
    return base::fail(http::errStatus(400, fmt::format("search at most {} films at a time", kMostUpgradeSearches)));
  if (loadIndexers(app, true).empty()) return base::fail(http::errStatus(409, "add an indexer first"));
  App* a = &app;
  auto out = batchTask(
      app, "upsearch", 0, *ids,
      [a, &ids]() -> base::Result<int64_t> {
        auto queued = enqueueMany(*a, "upsearch", *ids, "", 1);
        if (!queued) return std::unexpected(queued.error());
        // The count reported is that of the films asked for, whatever enqueueMany returned.
        return static_cast<int64_t>(ids->size());
      },
      {"upsearch"});
  if (out.err) return base::fail(*out.err);
  // Comes after the jobs are queued; a poke before that would find nothing to start.
  app.jobs->pokeKind("upsearch");
  return base::Json{{"queued", out.count}, {"task", out.task}};
}

// The members of a row in the answer. The omitEmpty ones are left out when empty or 0, while lacks
// and releases are always present. The row's better flag is not written.
constexpr base::Fields kUpgradeRow{
    base::field("id", &UpgradeRow::id),
    base::field("title", &UpgradeRow::title),
    base::omitEmpty("year", &UpgradeRow::year),
    base::omitEmpty("poster", &UpgradeRow::poster),
    base::field("media", &UpgradeRow::media),
    base::field("copy", &UpgradeRow::copy),
    base::field("size", &UpgradeRow::size),
    base::field("lacks", &UpgradeRow::lacks),
    base::omitEmpty("search", &UpgradeRow::search),
    base::omitEmpty("error", &UpgradeRow::error),
    base::omitEmpty("searched", &UpgradeRow::searched),
    base::omitEmpty("grab", &UpgradeRow::grab),
    base::field("releases", &UpgradeRow::releases)};
}  // namespace

void to_json(base::Json& j, const UpgradeRow& r) { kUpgradeRow.write(j, r); }

std::vector<UpgradeRow> upgradeRows(App& app, const User& user) {
  const std::vector<MeasurableFilm> films = filmCopies(app);
  std::vector<int64_t> media;
  media.reserve(films.size());
  for (const MeasurableFilm& f : films) media.push_back(f.media);
  // The kept measures shared, each copied once into its row.
  const SharedMeasures measured = sharedMeasures(app, media);
  auto pick = profilePicker(app);

  // The films that fall short, then their rows made once, in their order.
  struct Short {
    // Short points into films and measured instead of copying, so both must stay alive and
    // unchanged until the rows are made.
    const MeasurableFilm* film;
    const Measured* copy;
    std::vector<std::string> lacks;
  };
  std::vector<Short> shorts;
  shorts.reserve(films.size());
  for (const MeasurableFilm& f : films) {
    auto m = measured.find(f.media);
    // A film without a kept measure is left out: nothing can be said about its copy. One that
    // lacks nothing is dropped just below.
    if (m == measured.end()) continue;
    auto lacks = cutoffLacks(*m->second, pick(f.profile, "movie"), f.original);
    if (lacks.empty()) continue;
    shorts.push_back({&f, m->second.get(), std::move(lacks)});
  }
  std::vector<UpgradeRow> out;
  if (shorts.empty()) return out;

  std::vector<int64_t> ids;
  ids.reserve(shorts.size());
  for (const Short& s : shorts) ids.push_back(s.film->id);
  auto titles = workTitles(app, ids, "");
  const auto posters = cardPosters(app, ids, user);
  const auto better = betterFound(app, ids);
  // The order is decided on small keys (better first, then the title's UNICODE sort key).
  struct OrderKey {
    bool better;
    std::string title;
    size_t at;
  };
  std::vector<OrderKey> order;
  order.reserve(shorts.size());
  for (size_t i = 0; i < shorts.size(); ++i) {
    const int64_t id = shorts[i].film->id;
    const auto t = titles.find(id);
    order.push_back({better.contains(id), db::sortKey(t != titles.end() ? t->second : std::string()), i});
  }
  // A film with a better release found comes before one without, whatever their titles. Equal keys
  // keep the order of the films query, as the sort is stable.
  std::stable_sort(order.begin(), order.end(), [](const OrderKey& a, const OrderKey& b) {
    if (a.better != b.better) return a.better;
    return a.title < b.title;
  });
  out.reserve(shorts.size());
  for (const OrderKey& k : order) {
    // The lacks and the title are moved out, which works because each index occurs once in order
    // and filmCopies gives each film once.
    Short& s = shorts[k.at];
    const MeasurableFilm& f = *s.film;
    UpgradeRow& row = out.emplace_back();
    row.id = f.id;
    if (auto t = titles.find(f.id); t != titles.end()) row.title = std::move(t->second);
    row.year = f.year;
    if (auto p = posters.find(f.id); p != posters.end()) row.poster = p->second;
    row.media = f.media;
    row.copy = *s.copy;
    row.size = f.size;
    row.lacks = std::move(s.lacks);
    row.better = k.better;
  }
  return out;
}

std::shared_ptr<const std::vector<UpgradeRow>> upgradeList(App& app, const User& user) {
  App* a = &app;
  // The key holds the user's id because the posters are chosen for that user. The builder captures
  // the user by value, so it does not depend on the caller's reference.
  return keptFresh<std::vector<UpgradeRow>>(app, "upgrades " + std::to_string(user.id), kListAge,
                                            [a, user] { return upgradeRows(*a, user); });
}

std::vector<UpgradeRow> upgradePage(App& app, std::vector<UpgradeRow> rows) {
  for (UpgradeRow& r : rows) fillPage(app, r);
  return rows;
}

std::vector<ReleaseRow> upgradeReleases(App& app, int64_t title) {
  std::vector<ReleaseRow> out;
  bool marked = false;
  for (ReleaseRow& r : titleReleases(app, title)) {
    // Drops what cannot serve as an upgrade now: refused or excluded releases, those already in
    // the library or grabbed, and those otherCut picks out.
    if (!r.refused.empty() || r.excluded || r.inLibrary || !r.grab.empty() || otherCut(r.release)) continue;
    // Only the first remaining release with the better flag becomes best: flags no, yes, yes mark
    // the second alone. The choice thus follows the order titleReleases gives.
    r.best = !marked && r.better;
    marked = marked || r.best;
    out.push_back(std::move(r));
  }
  return out;
}

// Gives at most one release per film, in the order of the list and not of the ids asked. Ids that
// are not in the list, and films with no best release, add nothing.
std::vector<int64_t> upgradeBest(App& app, const std::vector<UpgradeRow>& list, const std::vector<int64_t>& ids) {
  const std::set<int64_t> asked(ids.begin(), ids.end());
  std::vector<int64_t> out;
  for (const UpgradeRow& row : list) {
    if (!asked.contains(row.id)) continue;
    for (const ReleaseRow& r : upgradeReleases(app, row.id))
      if (r.best) out.push_back(r.id);
  }
  return out;
}

base::Result<void> jobUpsearch(App& app, const base::Context& ctx, Job& job) {
  // A job queued before the acquisitions were turned off asks no indexer.
  if (!acqOn(app)) return base::fail(base::ErrorKind::Final, "The acquisitions are turned off in the settings.");
  auto w = wantedOf(app, job.ref, 0, 0);
  if (!w) return base::fail(base::ErrorKind::Final, "its title is gone");
  std::vector<Measured> copies;
  // reasonFor also fills copies, so it has to run before the target below is built from them.
  const std::string reason = reasonFor(app, *w, &copies);
  const Target t{.w = *w, .reason = reason, .copies = copies, .wants = wantsOf(app, w->work)};
  RoutedSearch found = searchRouted(app, ctx, {t});
  // The route holds a single target, so its candidates are at position 0; the subscript makes an
  // empty list when none came back.
  const std::vector<Candidate>& cs = found.candidates[0];
  keepReleases(app, reason, cs, copies, *w);
  acqSearched(app, reason, "now", cs, found.errors, *w, true);
  // Done before the errors are looked at, so the film's next search is scheduled even if this job
  // ends as failed.
  scheduleSearch(app, static_cast<int>(SearchMode::kUpgrade), *w);
  // The job fails only when nothing was found and some indexer gave an error. Results from one
  // indexer outweigh another's failure, and of several errors just the first is shown.
  if (cs.empty() && !found.errors.empty()) {
    const auto& [label, text] = *found.errors.begin();
    return base::failf("{}: {}", label, shownIndexerText(text));
  }
  return {};
}

void apiUpgrades(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/upgrades", [a](http::Request& r) { return listPage(*a, r); });
  adminRoute(mux, "POST /api/admin/upgrades/best", [a](http::Request& r) { return bestOf(*a, r); });
  adminRoute(mux, "POST /api/admin/upgrades/search", [a](http::Request& r) { return searchAgain(*a, r); });
}

}  // namespace brindel::server
