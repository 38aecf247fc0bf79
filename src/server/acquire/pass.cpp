#include "server/acquire/pass.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/crash.h"
#include "base/pcg.h"
#include "base/taskgroup.h"
#include "console/console.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/events.h"
#include "meta/parse.h"
#include "release/parse.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/log.h"
#include "server/acquire/detail/state.h"
#include "server/acquire/journal.h"
#include "server/acquire/detail/schedule.h"
#include "server/acquire/seams.h"
#include "server/acquire/switch.h"
#include "server/acquire/detail/take.h"
#include "server/acquire/detail/targets.h"
#include "server/core/app.h"
#include "server/core/loops.h"
#include "server/indexers/indexers.h"
#include "server/indexers/judge.h"
#include "server/indexers/quality.h"
#include "server/indexers/releases.h"
#include "server/jobs/model.h"
#include "server/library/hooks.h"

namespace brindel::server {

namespace {


constexpr auto kPassEvery = std::chrono::minutes(15);
constexpr auto kUpkeepEvery = std::chrono::hours(1);
constexpr int64_t kUpkeepGap = 23 * 3600;  // seconds between two daily upkeeps, at least
constexpr std::string_view kUpkeepKey = "daily_tracking";
constexpr int64_t kMostTakes = 8;  // automatic grabs downloading at once
constexpr int kMostSearches = 10;  // searches of one pass

void settleGrabs(App& app) {
  if (auto& settle = hooksOf(app).seams.grabsSettled) settle(app);
}

// The pass's hold of passLock. Taken without waiting: when another pass holds it, passAgain
// is set so that the running pass starts one more when it ends. A pass that ends (a crash
// included) lets the lock go, then starts the pass asked for meanwhile.
class PassTurn {
 public:
  explicit PassTurn(App& app) : app_(app), st_(acquireOf(app)), lk_(st_.passLock, std::try_to_lock) {
    if (!lk_.owns_lock()) {
      st_.passAgain.store(true);
      // The running pass may have looked at passAgain and let the lock go just before the
      // store: then no one would run the pass asked for. Trying once more closes that gap.
      if (!lk_.try_lock()) return;
    }
    st_.passAgain.store(false);
  }
  PassTurn(const PassTurn&) = delete;
  PassTurn& operator=(const PassTurn&) = delete;
  ~PassTurn() {
    if (!lk_.owns_lock()) return;
    lk_.unlock();
    if (!st_.passAgain.load()) return;
    try {
      if (auto& soon = st_.seams.trackingSoon) soon(app_);
    } catch (...) {
      base::logCrash("Acquisitions' run");
    }
  }
  bool held() const { return lk_.owns_lock(); }

 private:
  App& app_;
  AcquireState& st_;
  std::unique_lock<std::mutex> lk_;
};

// Hands the pass's feed items to the watch rules of the feeds when the pass ends, whichever
// way; the items as they stand then.
class FeedHandOver {
 public:
  FeedHandOver(App& app, const std::vector<TorznabItem>& items) : app_(app), items_(items) {}
  FeedHandOver(const FeedHandOver&) = delete;
  FeedHandOver& operator=(const FeedHandOver&) = delete;
  ~FeedHandOver() {
    auto& watch = acqSeams(app_).watchFeed;
    if (!watch) return;
    base::logPanic("watch on the feeds", [&] { watch(app_.ctx, app_, items_); });
  }

 private:
  App& app_;
  const std::vector<TorznabItem>& items_;
};

// An item's title parsed and its names for the routing by name: the normalized parsed title
// and alternative titles, without repeats.
struct ItemNames {
  release::Release rel;
  std::vector<std::string> names;
};
// Of the items' titles.
using NamedTitles = std::unordered_map<std::string, ItemNames>;

ItemNames namesOf(const std::string& title) {
  ItemNames n{release::parse(title), {}};
  const auto add = [&n](const std::string& raw) {
    std::string key = meta::normalize(raw);
    if (!key.empty() && std::find(n.names.begin(), n.names.end(), key) == n.names.end())
      n.names.push_back(std::move(key));
  };
  add(n.rel.title);
  for (const std::string& alt : n.rel.altTitles) add(alt);
  return n;
}

// What one pass works with; private to the pass and dropped at its end.
struct PassWork {
  PassWork(App& a, PassSummary& s) : app(a), summary(s) {}
  App& app;
  PassSummary& summary;
  std::vector<Target> targets;
  bool seriesRead = false;  // the series' targets are in targets
  std::map<std::string, std::vector<int64_t>> library;  // normalized name → library titles
  bool libraryRead = false;
  std::vector<Indexer> indexers;
  BusySet busy;
  int64_t takes = 0;  // automatic grabs downloading, with the ones this pass took
  std::map<std::string, std::vector<size_t>> nameIndex;  // normalized name → target positions
  std::vector<TorznabItem> items;
  NamedTitles named;                                  // of the items' titles, as the feeds' tasks made them
  std::vector<const ItemNames*> parsed;               // of each item, by position
  std::map<int64_t, std::vector<size_t>> feedOf;      // wanted title → its items' positions
  std::map<int64_t, std::vector<size_t>> upgradesOf;  // library title → its items' positions
  std::map<int64_t, std::string> names;               // indexer id → name
  std::map<int64_t, std::vector<size_t>> byTitle;     // the target positions of each title, in pass order
  std::map<int64_t, std::vector<Target>> titleTargets;  // of titles routed or searched, made by targetsOf
  BlockedMap blocked;
  // The indexers whose feed gave no answer in this pass (its read ran out of time or found no
  // one there), with why: the pass's searches do not wait for them again.
  SilentIndexers silent;

  bool canTake() const { return takes < kMostTakes; }

  // Whether a take can happen at all: without a torrent side every take fails before it
  // checks or fetches anything, so the pass offers none (the journal then holds what it holds
  // after such a failed take: the entries kept without a take, none of the others).
  bool torrents() const { return static_cast<bool>(acqSeams(app).addTorrent); }

  // The take action of routedFound and acqSearched: the best acceptable candidate for t,
  // counted when it is taken; none without a torrent side.
  TakeAction takeFor(const std::vector<Candidate>& cs, const Target& t) {
    if (!torrents()) return {};
    return [this, &cs, &t] {
      std::string taken = takeBest(app.ctx, app, cs, busy, t, &indexers);
      if (!taken.empty()) {
        ++takes;
        ++summary.taken;
      }
      return taken;
    };
  }
};

std::map<std::string, std::vector<int64_t>> libraryOpen(App& app, const TrackingSettings& s) {
  std::vector<std::string> kinds;
  if (s.upgradeMovies) kinds.emplace_back("movie");
  if (s.upgradeSeries) kinds.emplace_back("series");
  if (kinds.empty()) return {};
  return libraryNames(app, kinds);
}

// Whether the pass has anything to look for in the feeds: a target, a title open to
// upgrades, or a watch rule that judges feed releases. Asked from what costs least to know
// (the wanted films, the rules) to what costs most (the library's names, the followed
// series); what the answer did not need is collected by collectRest while the feeds are read.
bool somethingToLook(PassWork& p, const TrackingSettings& s) {
  App& app = p.app;
  p.targets = filmTargets(app);
  if (!p.targets.empty()) return true;
  if (auto& rules = acqSeams(app).watchFeedRules; rules && rules(app)) return true;
  p.library = libraryOpen(app, s);
  p.libraryRead = true;
  if (!p.library.empty()) return true;
  p.targets = seriesTargets(app);
  p.seriesRead = true;
  return !p.targets.empty();
}

// The targets of the followed series after the films', and the library's names, when
// somethingToLook did not need them.
void collectRest(PassWork& p, const TrackingSettings& s) {
  if (!p.seriesRead) {
    std::vector<Target> series = seriesTargets(p.app);
    p.targets.insert(p.targets.end(), std::make_move_iterator(series.begin()), std::make_move_iterator(series.end()));
    p.seriesRead = true;
  }
  if (!p.libraryRead) {
    p.library = libraryOpen(p.app, s);
    p.libraryRead = true;
  }
}

void indexTargets(PassWork& p) {
  for (size_t i = 0; i < p.targets.size(); ++i) {
    std::set<std::string> seen;
    for (const auto& name : p.targets[i].w.names) {
      std::string key = meta::normalize(name);
      if (!key.empty() && seen.insert(key).second) p.nameIndex[key].push_back(i);
    }
  }
}

// One feed's read: the items or the error, and the names of its items' titles.
struct FeedRead {
  std::optional<base::Result<std::vector<TorznabItem>>> got;  // none: the task crashed
  NamedTitles named;
};

// Every enabled indexer's latest releases, each read in a task of its own within the
// indexers' answer time, all started at construction; each task also parses its items'
// titles. The pass goes on with what does not need the items meanwhile. The tasks write only
// their own slots, which this object owns: it waits for every task before it goes, whichever
// way the pass leaves.
class FeedReads {
 public:
  FeedReads(App& app, const std::vector<Indexer>& indexers) : slots_(indexers.size()) {
    const auto limit = acquireOf(app).answerLimit.load();
    for (size_t i = 0; i < indexers.size(); ++i)
      tasks_.go("indexer feed", [&app, &ix = indexers[i], &slot = slots_[i], limit] {
        auto [ctx, cancel] = base::withTimeout(app.ctx, limit);
        auto got = latestOf(app, ctx, ix);
        cancel();
        if (got)
          for (const TorznabItem& item : *got)
            if (!slot.named.contains(item.title)) slot.named.emplace(item.title, namesOf(item.title));
        slot.got = std::move(got);
      });
  }
  FeedReads(const FeedReads&) = delete;
  FeedReads& operator=(const FeedReads&) = delete;
  ~FeedReads() { waitAll(); }

  // Waits for every read; the slots by the indexers' positions.
  std::vector<FeedRead>& wait() {
    waitAll();
    return slots_;
  }

 private:
  void waitAll() {
    while (!tasks_.waitFor(std::chrono::hours(1))) {
    }
  }

  std::vector<FeedRead> slots_;
  base::TaskGroup tasks_;
};

// Whether the indexer's last check failed: its row's error, which only a check clears.
bool checkFailed(App& app, const Indexer& ix) {
  std::string error;
  return app.db->queryRow("SELECT COALESCE(error, '') FROM indexers WHERE id = ?", ix.id).scan(error) &&
         !error.empty();
}

// An indexer whose feed answers while its last check failed answers after all: checked again
// now, it either answers its check too (the journal says it answers again, its capabilities
// are stored and the searches of this pass ask it) or stays failing without a word. Its feed
// alone answering does not make it answer: a check that keeps failing leaves it unsearched,
// and the journal would tell of a recovery at every pass.
void checkAgain(PassWork& p, const std::vector<size_t>& positions) {
  App& app = p.app;
  const auto limit = acquireOf(app).answerLimit.load();
  for (size_t i : positions) {
    if (app.ctx.done()) return;
    auto [ctx, cancel] = base::withTimeout(app.ctx, limit);
    (void)checkIndexer(app, ctx, p.indexers[i]);
    cancel();
  }
}

// Records each indexer's answer (rss_at, rss_error, the journal) and gathers the items of
// those that answered, indexer after indexer.
void recordFeeds(PassWork& p, std::vector<FeedRead>& read) {
  App& app = p.app;
  const int64_t now = jobNow(app);
  std::vector<size_t> recheck;
  for (size_t i = 0; i < p.indexers.size(); ++i) {
    Indexer& ix = p.indexers[i];
    if (!read[i].got) read[i].got = base::fail(base::Error("the feed's read crashed"));
    auto& got = *read[i].got;
    p.named.merge(read[i].named);
    if (!got) {
      if (got.error().is(base::ErrorKind::Deadline) || got.error().is(base::ErrorKind::IO))
        p.silent[ix.id] = "not asked: " + shownIndexerText(withoutName(ix.name, got.error().message()));
      indexerAnswered(app, ix, got.error());
      db::bestEffort(app.db->exec("UPDATE indexers SET rss_error = ? WHERE id = ?", indexerWhy(ix, got.error()), ix.id));
      continue;
    }
    if (checkFailed(app, ix)) recheck.push_back(i);
    else indexerAnswered(app, ix, std::nullopt);
    db::bestEffort(app.db->exec("UPDATE indexers SET rss_at = ?, rss_error = NULL WHERE id = ?", now, ix.id));
    p.items.insert(p.items.end(), std::make_move_iterator(got->begin()), std::make_move_iterator(got->end()));
  }
  checkAgain(p, recheck);
}

// Each item to the wanted titles and the library titles that bear one of its names.
void routeByName(PassWork& p) {
  p.parsed.reserve(p.items.size());
  for (size_t i = 0; i < p.items.size(); ++i) {
    const std::string& title = p.items[i].title;
    auto at = p.named.find(title);
    if (at == p.named.end()) at = p.named.emplace(title, namesOf(title)).first;
    p.parsed.push_back(&at->second);
    std::vector<int64_t> titles, libs;
    for (const auto& name : at->second.names) {
      if (auto it = p.nameIndex.find(name); it != p.nameIndex.end())
        for (size_t pos : it->second) {
          const int64_t work = p.targets[pos].w.work;
          if (std::find(titles.begin(), titles.end(), work) == titles.end()) titles.push_back(work);
        }
      if (auto it = p.library.find(name); it != p.library.end())
        for (int64_t work : it->second)
          if (std::find(libs.begin(), libs.end(), work) == libs.end()) libs.push_back(work);
    }
    for (int64_t work : titles) p.feedOf[work].push_back(i);
    for (int64_t work : libs) p.upgradesOf[work].push_back(i);
    if (!titles.empty()) ++p.summary.toTitles;
    if (!libs.empty()) ++p.summary.toUpgrades;
  }
}

// The targets of a title in pass order, made on first use.
const std::vector<Target>& targetsOf(PassWork& p, int64_t work) {
  auto [at, fresh] = p.titleTargets.try_emplace(work);
  if (fresh)
    if (auto pos = p.byTitle.find(work); pos != p.byTitle.end())
      for (size_t i : pos->second) at->second.push_back(p.targets[i]);
  return at->second;
}

constexpr size_t kJudgingTasks = 4;

// One title's routed candidates, and for each position the count of unseen its candidates
// give (none when two of the title's targets share a key: the keeping for one would change
// the count for the other, so routedFound counts then).
struct JudgedTitle {
  RoutedCandidates routed;
  std::map<size_t, int64_t> fresh;
};

JudgedTitle judgeTitle(PassWork& p, const std::vector<Target>& ts, const std::vector<size_t>& positions) {
  std::vector<TorznabItem> its;
  its.reserve(positions.size());
  for (size_t at : positions) its.push_back(p.items[at]);
  JudgedTitle out{routeReleases(p.app, ts, its, p.names, p.blocked), {}};
  std::set<std::string> keys;
  for (const Target& t : ts)
    if (!keys.insert(releaseTarget(t.w)).second) return out;
  for (const auto& [at, cs] : out.routed) out.fresh[at] = unseen(p.app, cs, ts[at].w);
  return out;
}

// The judged titles with feed items, by the titles' order in feedOf. Judging and counting
// what is unseen read and never write, and no title's depend on another's: the titles are
// judged by a few tasks at once, each taking the next title not yet taken. A crash in a task
// is thrown again here.
std::vector<JudgedTitle> judgeFeed(PassWork& p, const std::vector<int64_t>& works) {
  std::vector<const std::vector<Target>*> targets;
  targets.reserve(works.size());
  for (int64_t work : works) targets.push_back(&targetsOf(p, work));
  std::vector<JudgedTitle> out(works.size());
  std::atomic<size_t> next{0};
  std::vector<std::exception_ptr> crashed(std::min(kJudgingTasks, works.size()));
  {
    base::TaskGroup tasks;
    for (size_t k = 0; k < crashed.size(); ++k)
      tasks.go("feed judging", [&, k] {
        try {
          for (size_t i = next++; i < works.size(); i = next++)
            out[i] = judgeTitle(p, *targets[i], p.feedOf.at(works[i]));
        } catch (...) {
          crashed[k] = std::current_exception();
        }
      });
    while (!tasks.waitFor(std::chrono::hours(1))) {
    }
  }
  for (auto& e : crashed)
    if (e) std::rethrow_exception(e);
  return out;
}

void routeFeed(PassWork& p) {
  std::vector<int64_t> works;
  works.reserve(p.feedOf.size());
  for (const auto& [work, positions] : p.feedOf) works.push_back(work);
  const std::vector<JudgedTitle> judged = judgeFeed(p, works);
  for (size_t i = 0; i < works.size(); ++i) {
    const std::vector<Target>& ts = targetsOf(p, works[i]);
    for (const auto& [at, cs] : judged[i].routed) {
      const Target& t = ts[at];
      if (p.busy.has(t.w) || !p.canTake()) continue;
      std::optional<int64_t> fresh;
      if (auto f = judged[i].fresh.find(at); f != judged[i].fresh.end()) fresh = f->second;
      routedFound(p.app, cs, "feed", p.takeFor(cs, t), t, fresh);
    }
  }
}

void searchOne(PassWork& p, const Target& t) {
  App& app = p.app;
  const std::vector<Target> list = routeFor(targetsOf(p, t.w.work), t);
  RoutedSearch found = searchRouted(app, app.ctx, list, &p.silent);
  scheduleSearch(app, static_cast<int>(SearchMode::kSearched), t.w);
  const std::vector<Candidate>& first = found.candidates[0];
  keepReleases(app, t.reason, first, {}, t.w);
  acqSearched(app, t.reason, "search", first, found.errors, t.w, true, p.takeFor(first, t));
  for (const auto& [at, cs] : found.candidates) {
    if (at == 0 || at >= list.size()) continue;
    const Target& other = list[at];
    if (p.busy.has(other.w) || !p.canTake()) continue;
    routedFound(app, cs, "search", p.takeFor(cs, other), other);
  }
}

void searchDue(PassWork& p) {
  const int64_t now = jobNow(p.app);
  const auto next = nextSearches(p.app);
  for (const Target& t : p.targets) {
    if (!p.canTake() || p.summary.searches >= kMostSearches || p.app.ctx.done()) return;
    if (t.reason == "upgrade" || t.routed) continue;
    if (t.query.empty() && p.busy.has(t.w)) continue;
    if (auto it = next.find(searchKeyOf(t.w)); it != next.end() && it->second > now) continue;
    searchOne(p, t);
    ++p.summary.searches;
  }
}

void offerUpgrades(PassWork& p) {
  App& app = p.app;
  using UpgradeKey = std::tuple<int64_t, std::vector<int64_t>, std::vector<int64_t>, bool>;
  std::map<UpgradeKey, std::optional<Target>> known;
  for (const auto& [work, positions] : p.upgradesOf) {
    const QualityProfile profile = workProfile(app, work);
    for (size_t i : positions) {
      const release::Release& rel = p.parsed[i]->rel;
      UpgradeKey key{work, rel.seasons, rel.episodes, rel.fullSeason};
      auto at = known.find(key);
      if (at == known.end()) at = known.emplace(std::move(key), upgradeTarget(app, work, rel)).first;
      const std::optional<Target>& t = at->second;
      if (!t || p.busy.has(t->w) || !p.canTake()) continue;
      Candidate c = judge(p.blocked, p.items[i], t->w, profile);
      if (auto name = p.names.find(c.item.indexer); name != p.names.end()) c.indexerName = name->second;
      if (!c.item.via.empty()) c.indexerName += " \u00b7 " + c.item.via;
      const std::vector<Candidate> one{std::move(c)};
      keepReleases(app, t->reason, one, t->copies, t->w);
      if (p.torrents() && !takeBest(app.ctx, app, one, p.busy, *t, &p.indexers).empty()) {
        ++p.takes;
        ++p.summary.taken;
      }
    }
  }
}

// The steps of a pass that read the feeds, once it knows it looks for something. While the
// feeds are read, the pass collects what does not need their items: the rest of its targets
// and the library's names, the busy set, the take count, the name index, the indexers' names
// and the targets by title.
void passOverFeeds(PassWork& p, const TrackingSettings& settings) {
  App& app = p.app;
  FeedReads reads(app, p.indexers);
  collectRest(p, settings);
  p.busy = busyTargets(app);
  if (!app.db->queryRow("SELECT COUNT(*) FROM grabs WHERE auto = 1 AND state = 'downloading'").scan(p.takes))
    p.takes = 0;
  indexTargets(p);
  for (const auto& ix : p.indexers) p.names[ix.id] = ix.name;
  for (size_t i = 0; i < p.targets.size(); ++i) p.byTitle[p.targets[i].w.work].push_back(i);

  std::vector<FeedRead>& read = reads.wait();
  const FeedHandOver handOver(app, p.items);
  p.summary.fed = true;
  recordFeeds(p, read);
  if (app.events) app.events->publish("indexers");
  p.items = oneEach(std::move(p.items));
  p.summary.items = p.items.size();

  routeByName(p);
  p.blocked = blocklist(app);

  routeFeed(p);
  searchDue(p);
  offerUpgrades(p);
}

}  // namespace

PassSummary trackingRun(App& app) {
  PassSummary summary;
  if (!acqOn(app)) return summary;
  const PassTurn turn(app);
  if (!turn.held()) return summary;
  summary.ran = true;

  settleGrabs(app);
  PassWork p(app, summary);
  p.indexers = loadIndexers(app, true);
  if (p.indexers.empty()) return summary;
  const TrackingSettings settings = trackingSettings(app);
  if (!somethingToLook(p, settings)) return summary;
  passOverFeeds(p, settings);
  return summary;
}

void trackingSoon(App& app) {
  if (app.ctx.done()) return;
  app.wg.go("acquisitions' run", [&app] {
    auto release = hold(app, "acquisitions' run");
    base::logPanic("Acquisitions' run", [&app] { trackingRun(app); });
    release();
  });
}

namespace {

void checkIndexers(App& app) {
  const auto limit = acquireOf(app).answerLimit.load();
  for (Indexer& ix : loadIndexers(app, true)) {
    if (app.ctx.done()) return;
    auto [ctx, cancel] = base::withTimeout(app.ctx, limit);
    if (auto failed = checkIndexer(app, ctx, ix))
      trackingLog().warnf("Indexer {} did not pass its daily check: {}", ix.name, shownIndexerText(failed->message()));
    cancel();
  }
}

}  // namespace

void indexersUpkeep(App& app) {
  if (!acqOn(app)) return;
  const int64_t now = jobNow(app);
  // A time ahead of the clock (the clock was set back) does not hold the upkeep off.
  if (int64_t last = 0; db::getSetting(*app.db, kUpkeepKey, last) && last <= now && now - last < kUpkeepGap) return;
  db::bestEffort(db::setSetting(*app.db, kUpkeepKey, now));

  checkIndexers(app);
  base::logPanic("kept releases pruned", [&] { pruneReleases(app, now); });
  const AcqSeams& seams = acqSeams(app);
  if (seams.watchRecheck) base::logPanic("watch recheck", [&] { seams.watchRecheck(app); });
  if (seams.watchTaste) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(app.clock->now().time_since_epoch()).count();
    base::Pcg random(static_cast<uint64_t>(ns), 0);
    base::logPanic("watch by taste", [&] { seams.watchTaste(app.ctx, app, random); });
  }
  acqPrune(app);
}

void trackingStart(App& app) {
  ensureProfiles(app);
  if (const int64_t due = dueUntaken(app); due > 0)
    trackingLog().infof("{} searches due again: their last search found a release that fits and took none", due);
  app.wg.go("grabs settled", [&app] {
    auto release = hold(app, "grabs settled");
    base::logPanic("grabs settled", [&app] { settleGrabs(app); });
    release();
  });
  every(app, kPassEvery, "tracking", [&app] { trackingRun(app); });
  every(app, kUpkeepEvery, "indexers", [&app] { indexersUpkeep(app); });
}

}  // namespace brindel::server
