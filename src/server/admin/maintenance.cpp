// The Maintenance page's answer and its ids, from the groups kept in the memo cache.
#include "server/admin/detail/maintenance.h"

#include <set>
#include <unordered_map>

#include "base/text.h"
#include "db/tx.h"
#include "http/mux.h"
#include "server/accounts/users.h"
#include "server/admin/detail/admin.h"
#include "server/admin/detail/dashboard.h"
#include "server/admin/onboarding.h"
#include "server/admin/detail/backups_api.h"
#include "server/admin/detail/repairs.h"
#include "server/admin/routes.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/ident/showfiles.h"
#include "server/jobs/activity.h"
#include "server/library/copies.h"
#include "server/playback/records.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

// How long the groups and the count of wanted collections are kept.
constexpr auto kGroupsKept = std::chrono::seconds(30);
constexpr auto kEpisodesKept = std::chrono::seconds(300);
constexpr size_t kLines = 500;

// The kinds of a show text, split at every "," as received.
std::vector<std::string> kindsOf(const std::string& show) {
  // An empty text gives one empty kind, and "a,,b" gives "a", "" and "b". The callers test for an
  // empty show first, and a kind that names no group is skipped by their lookup.
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t comma = show.find(',', at);
    out.push_back(show.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

int64_t collectionsMissing(App& app) {
  auto& s = adminSeams(app);
  // Without the seam the answer is 0 and nothing is put into the memo cache, so a 0 is not kept
  // from before the seam was set.
  if (!s.collectionsMissing) return 0;
  App* a = &app;
  return *keptFresh<int64_t>(app, "wanted collections", kGroupsKept, [a] {
    auto& seams = adminSeams(*a);
    return seams.collectionsMissing ? seams.collectionsMissing(*a) : 0;
  });
}

}  // namespace

// The groups are shared between callers and const: copy a row before changing it.
std::shared_ptr<const MaintGroups> maintenanceKept(App& app) {
  App* a = &app;
  return keptFresh<MaintGroups>(app, "maintenance", kGroupsKept, [a] { return maintenanceIssues(*a); });
}

// Remakes the groups on request instead of taking the kept ones. The episode issues are asked for
// first, and only for what that call leaves in the memo cache, which is why its result is dropped.
// The remade groups go under the same key that maintenanceKept reads, so later callers get them
// too.
std::shared_ptr<const MaintGroups> maintenanceNow(App& app) {
  App* a = &app;
  (void)keptFor<std::vector<MaintItem>>(app, "maintenance episodes", kEpisodesKept,
                                        [a] { return findEpisodeIssues(*a); });
  return keptRemake<MaintGroups>(app, "maintenance", kGroupsKept, [a] { return maintenanceIssues(*a); });
}

// Limits what is shown to 500 lines. For duplicates a line is a work with all its copies, so works
// are counted instead of rows and more than 500 rows can come back. The special case needs show to
// be exactly "duplicates"; in a list of several kinds the plain cut applies.
std::vector<MaintItem> maintLines(std::string_view show, std::vector<MaintItem> rows) {
  if (show != "duplicates") {
    if (rows.size() > kLines) rows.resize(kLines);
    return rows;
  }
  std::set<int64_t> keys;
  std::vector<MaintItem> out;
  for (MaintItem& m : rows) {
    // A file without a work forms a line of its own. The minus sign keeps the two kinds of id
    // apart: work 12 has the key 12, file 12 without a work the key −12.
    int64_t key = m.workID ? m.workID : -m.mediaID;
    if (!keys.count(key)) {
      // Skips and does not stop, because a later row may still belong to a work that is already
      // counted.
      if (keys.size() >= kLines) continue;
      keys.insert(key);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Goes from files to their works and from the works to titles in two batch lookups. A file without
// a work, or whose work has no title entry, is missing from the result.
std::map<int64_t, TitleRef> maintRefs(App& app, const std::vector<int64_t>& media) {
  std::map<int64_t, TitleRef> out;
  if (media.empty()) return out;
  const auto works = mediaWorks(app, eachOnce(media));
  std::vector<int64_t> ids;
  for (const auto& [m, w] : works) ids.push_back(w);
  const auto refs = titlesPosters(app, eachOnce(ids));
  for (const auto& [m, w] : works)
    if (auto it = refs.find(w); it != refs.end()) out[m] = it->second;
  return out;
}

std::vector<MaintItem> withRefs(App& app, std::vector<MaintItem> rows) {
  // Null when the administration state is not set up; the titles are then read each time and not
  // kept.
  db::WriteKept<int64_t, std::optional<TitleRef>>* kept = app.setup && setupOf(app).admin ? &adminOf(app).refs : nullptr;
  const uint64_t gen = app.db->writeGeneration();  // before the reads: a write during them is not missed
  std::unordered_map<int64_t, std::optional<TitleRef>> refs;
  std::vector<int64_t> media;
  for (const MaintItem& m : rows) {
    if (!m.mediaID || refs.contains(m.mediaID)) continue;
    // Two levels of optional: an empty outer one means nothing is kept for this file, while an
    // empty inner one means it is known to have no title and need not be read again.
    if (auto k = kept ? kept->find(*app.db, gen, m.mediaID) : std::nullopt) refs.emplace(m.mediaID, std::move(*k));
    else media.push_back(m.mediaID);
  }
  if (!media.empty()) {
    auto read = maintRefs(app, media);
    for (int64_t id : media) {
      auto it = read.find(id);
      std::optional<TitleRef> r = it == read.end() ? std::nullopt : std::optional<TitleRef>(std::move(it->second));
      if (kept) kept->keep(*app.db, gen, id, r);
      refs.emplace(id, std::move(r));
    }
  }
  // Rows without a title keep the values they came with. For the others workID is overwritten with
  // the root of the title, so code that needs the row's original work has to run before this.
  for (MaintItem& m : rows) {
    if (!m.mediaID) continue;
    auto it = refs.find(m.mediaID);
    if (it == refs.end() || !it->second) continue;
    m.work = it->second->title;
    m.poster = it->second->poster;
    m.workID = it->second->root;
  }
  return rows;
}

base::Json maintenancePage(App& app, bool now, const std::string& show, int64_t user) {
  auto& seams = adminSeams(app);
  const auto groups = now ? maintenanceNow(app) : maintenanceKept(app);

  base::Json counts = base::Json::object();
  // Counted from the full groups, so a count can be larger than the number of items answered,
  // which maintLines cuts.
  for (const auto& [kind, rows] : *groups) counts[kind] = int64_t(rows.size());
  counts["collections_missing"] = collectionsMissing(app);
  // The member upgrades is absent when acquisitions are off, which differs from a 0.
  if (seams.acquisitionsOn && seams.acquisitionsOn(app))
    counts["upgrades"] = seams.upgrades ? seams.upgrades(app, user) : 0;
  int64_t unplaced = 0;
  if (auto it = groups->find("unplaced"); it != groups->end())
    for (const MaintItem& m : it->second)
      if (auto f = m.issues.find("files"); f != m.issues.end()) unplaced += f->second;
  // Replaces the number of rows set in the loop above by the number of files: two rows with 3 and
  // 4 files give 7. A row without a files entry adds nothing.
  counts["unplaced"] = unplaced;

  // The groups are shared: the rows answered are copies.
  std::vector<MaintItem> rows;
  if (!show.empty())
    for (const std::string& kind : kindsOf(show)) {
      auto it = groups->find(kind);
      if (it == groups->end()) continue;
      for (const MaintItem& m : it->second) {
        rows.push_back(m);
        // A row is marked with the kind it was asked for under, so that a mixed list can be told
        // apart.
        rows.back().kind = kind;
      }
    }
  // The cut comes first for two reasons: titles are looked up only for rows that are answered, and
  // the cut groups by the workID that withRefs then overwrites.
  rows = withRefs(app, maintLines(show, std::move(rows)));
  // Duplicates also get title and poster by workID, which reaches rows that have a work but no
  // file id, as withRefs skips those.
  if (show == "duplicates") {
    std::vector<int64_t> works;
    for (const MaintItem& m : rows)
      if (m.workID) works.push_back(m.workID);
    const auto refs = works.empty() ? std::map<int64_t, TitleRef>{} : titlesPosters(app, eachOnce(works));
    for (MaintItem& m : rows)
      if (auto it = refs.find(m.workID); m.workID && it != refs.end()) {
        m.title = it->second.title;
        m.poster = it->second.poster;
      }
  }
  // Asked row by row, and only for this one list and when speech recognition is ready, so other
  // lists do not pay for it.
  if (show == "missing_subs" && seams.sttReady && seams.canTranscribe && seams.sttReady(app))
    for (MaintItem& m : rows) m.canTranscribe = !seams.canTranscribe(app, m.mediaID).empty();

  const CatalogCounts cat = catalogCounts(app);
  base::Json items = base::Json::array();
  for (const MaintItem& m : rows) items.push_back(m);
  base::Json notes = base::Json::array();
  for (const AttentionNote& n : attentionNow(app)) notes.push_back(n);
  const auto feed = activityFeed(app);
  return base::Json{{"counts", std::move(counts)}, {"show", show},          {"items", std::move(items)},
                    {"notes", std::move(notes)},   {"visible", cat.visible}, {"total", cat.total},
                    {"eta_done", feed.value("eta_done", 0.0)}};
}

// Takes the ids from the whole kept groups, without the limit of 500, so a batch also reaches rows
// the page does not show. A file that stands in two of the kinds asked for comes twice.
base::Json maintenanceIds(App& app, const std::string& show) {
  base::Json out = base::Json::array();
  if (show.empty()) return out;
  const auto groups = maintenanceKept(app);
  for (const std::string& kind : kindsOf(show)) {
    auto it = groups->find(kind);
    if (it == groups->end()) continue;
    for (const MaintItem& m : it->second) {
      // Pictures belong to episodes, so this kind yields work ids while the others yield media
      // ids. Rows without a source or without a file are left out of the latter.
      if (kind == "episode_pictures")
        out.push_back(m.workID);
      else if (!m.noSource && m.mediaID)
        out.push_back(m.mediaID);
    }
  }
  return out;
}

void apiMaintenance(App& app, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  App* a = &app;
  adminRoute(mux, "GET /api/admin/maintenance", [a](http::Request& r) -> Out {
    // Any non-empty value counts as yes, even now=0.
    auto now = r.query("now");
    auto user = currentUser(r);
    return maintenancePage(*a, now && !now->empty(), r.query("show").value_or(""), user ? user->id : 0);
  });
  adminRoute(mux, "GET /api/admin/maintenance/ids",
             [a](http::Request& r) -> Out { return maintenanceIds(*a, r.query("show").value_or("")); });
  apiMaintenanceBatch(app, mux);
  apiBackups(app, mux);
}

}  // namespace brindel::server
