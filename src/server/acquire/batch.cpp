/*
 * Carries out one batch action on many titles at once, from the JSON body to the database and the
 * search. from_json fills a TrackingReq, and trackingBatch picks the branch by its action string.
 * The branches that change titles write to the works or wanted_ignored tables and drop the memo
 * families that depend on them when they return. Changes that can alter what a search should find
 * go on to lookAgain, which clears the search rows and starts a pass. "fetch" instead collects
 * targets and gives them to fetchNow, whose task searches lead by lead and offers the answers to
 * the other targets of the same title.
 */
#include "server/acquire/detail/batch.h"

#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/log.h"
#include "server/acquire/journal.h"
#include "server/acquire/detail/schedule.h"
#include "server/acquire/seams.h"
#include "server/acquire/detail/searchnumbering.h"
#include "server/acquire/detail/take.h"
#include "server/acquire/detail/tracked.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/indexers/indexers.h"
#include "server/indexers/measure.h"
#include "server/indexers/releases.h"
#include "server/jobs/queue.h"
#include "server/jobs/tasks.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {


// The condition on the works a batch changes: films and series among the body's ids, which
// reach the database as one JSON array.
constexpr const char* kTracked = " WHERE kind IN ('movie', 'series') AND id IN (SELECT value FROM json_each(?))";

// Forgets the memo families a batch changes when it goes out of scope, whatever the outcome.
struct ForgetOnExit {
  App& app;
  std::vector<std::string> prefixes;
  // A destructor runs after the return value is computed, so the memos are dropped once the writes
  // are done, and on the error returns as well.
  ~ForgetOnExit() { forgetKept(app, prefixes); }
};

// The ids' search rows deleted (due at once), then an acquisition pass started.
void lookAgain(App& app, const std::vector<int64_t>& ids) {
  // The rows go before the pass starts, or the pass could still find the titles not due.
  db::bestEffort(
      app.db->exec("DELETE FROM tracking_searches WHERE work_id IN (SELECT value FROM json_each(?))", db::jsonString(ids)));
  // The seam may be unset; then no pass starts here, but the rows are gone all the same.
  if (auto& soon = acqSeams(app).trackingSoon) soon(app);
}

// A season and an episode of it (0: the whole season).
using EpisodePair = std::pair<int, int>;

// The pairs "ignore" sets aside for the title: the body's, else every missing episode.
std::vector<EpisodePair> toIgnore(App& app, int64_t id, const std::vector<EpisodePair>& asked) {
  // Pairs from the body are used as they stand for each title of the batch, without a check that
  // they are missing.
  if (!asked.empty()) return asked;
  std::vector<EpisodePair> out;
  const MissingEpisodes m = missingOf(app, {id});
  if (auto s = m.seasons.find(id); s != m.seasons.end())
    for (const auto& [season, sm] : s->second)
      for (int e : sm.list) out.emplace_back(season, e);
  return out;
}

// The plan is made before the transaction opens, so the reading of missing episodes does not
// happen inside it. The writes then succeed or fail as one for all titles.
base::Result<void> ignore(App& app, const TrackingReq& req) {
  std::vector<std::pair<int64_t, std::vector<EpisodePair>>> plan;
  for (int64_t id : req.ids) {
    const int64_t cut = tmdbCut(*app.db, id);
    // A title for which tmdbCut gives 0 is passed over without an error.
    if (cut != 0) plan.emplace_back(cut, toIgnore(app, id, req.episodes));
  }
  return inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    for (const auto& [cut, pairs] : plan)
      for (const auto& [s, e] : pairs) {
        // The pair (2, 0) sets aside the work of season 2 itself, (2, 5) the one episode. The
        // insert selects from works, so a pair that matches no work adds nothing, and OR IGNORE
        // lets a work already set aside pass.
        auto r = e == 0 ? tx.exec("INSERT OR IGNORE INTO wanted_ignored(work_id) SELECT id FROM works WHERE cut_id = ? "
                                  "AND season = ? AND kind = 'season'",
                                  cut, s)
                        : tx.exec("INSERT OR IGNORE INTO wanted_ignored(work_id) SELECT id FROM works WHERE cut_id = ? "
                                  "AND season = ? AND kind = 'episode' AND episode = ?",
                                  cut, s, e);
        if (!r) return base::fail(r.error());
      }
    return {};
  });
}

// One row of wanted_ignored as unignore reads it: the series itself (-1, 0), a season (s, 0)
// or an episode (s, e).
struct IgnoredRow {
  int64_t work = 0;
  int season = 0;
  int episode = 0;
};
// An episode of the title's cut, kept so that unignore can set it aside by itself when a season or
// series row is removed.
struct CutEpisodeRow {
  int64_t work = 0;
  int season = 0;
  int episode = 0;
};

// Whether a row and the asked pairs overlap, in either direction. Asked (2, 5) concerns the rows
// (-1, 0), (2, 0) and (2, 5) but not (2, 6); asked (2, 0) concerns (2, 6) too.
bool concerned(const IgnoredRow& row, const std::vector<EpisodePair>& asked) {
  for (const auto& [s, e] : asked)
    if ((row.season == -1 || row.season == s) && (row.episode == 0 || e == 0 || row.episode == e)) return true;
  return false;
}

// Narrower than concerned: the episode itself must be covered by a pair. Asked (2, 5) names
// episode 5 of season 2 alone, asked (2, 0) names the whole season.
bool named(const CutEpisodeRow& ep, const std::vector<EpisodePair>& asked) {
  for (const auto& [s, e] : asked)
    if (s == ep.season && (e == 0 || e == ep.episode)) return true;
  return false;
}

// Takes pairs back from wanted_ignored, splitting wider rows where needed. If season 2 with
// episodes 1 to 3 is set aside and (2, 2) is asked, the season's row is deleted and episodes 1 and
// 3 get rows of their own.
base::Result<void> unignore(App& app, const TrackingReq& req) {
  // An empty list changes nothing here, whereas for "ignore" it stands for the missing episodes.
  if (req.episodes.empty()) return {};
  struct TitlePlan {
    std::vector<IgnoredRow> ignored;
    std::vector<CutEpisodeRow> episodes;
  };
  std::vector<TitlePlan> plans;
  for (int64_t id : req.ids) {
    const int64_t cut = tmdbCut(*app.db, id);
    if (cut == 0) continue;
    TitlePlan p;
    // The second condition also catches a row set on the title's own work, by its id.
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT g.work_id, w.kind, COALESCE(w.season, 0), COALESCE(w.episode, 0) FROM "
                                  "wanted_ignored g JOIN works w ON w.id = g.work_id WHERE w.cut_id = ? OR w.id = ?",
                                  cut, id)) {
      const std::string kind = r.str(1);
      IgnoredRow row{r.int64(0), static_cast<int>(r.int64(2)), static_cast<int>(r.int64(3))};
      // A missing season reads as 0, which is also a possible season number. The -1 keeps a row
      // for the whole title apart from one for season 0.
      if (kind == "series" || kind == "movie") row = {row.work, -1, 0};
      else if (kind == "season") row.episode = 0;
      p.ignored.push_back(row);
    }
    // Episodes of season 0 are not read, so splitting a series row writes no rows for them.
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT id, season, episode FROM works WHERE cut_id = ? AND kind = 'episode' AND "
                                  "season > 0 ORDER BY season, episode",
                                  cut))
      p.episodes.push_back({r.int64(0), static_cast<int>(r.int64(1)), static_cast<int>(r.int64(2))});
    plans.push_back(std::move(p));
  }
  return inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    for (const TitlePlan& p : plans)
      for (const IgnoredRow& row : p.ignored) {
        if (!concerned(row, req.episodes)) continue;
        // The wide row has to go, since it would keep covering the asked episodes. Delete and
        // inserts share the transaction, so a failure between them leaves the title as it was.
        if (auto d = tx.exec("DELETE FROM wanted_ignored WHERE work_id = ?", row.work); !d) return base::fail(d.error());
        // An episode's row has nothing below it to restore.
        if (row.episode != 0) continue;
        // A season or the series taken back in part: its other episodes stay set aside one by one.
        for (const CutEpisodeRow& ep : p.episodes) {
          // A series row (-1) reaches the episodes of all seasons read, a season row its own
          // season's. The named ones are left out, as they are what is being taken back.
          if ((row.season != -1 && ep.season != row.season) || named(ep, req.episodes)) continue;
          if (auto i = tx.exec("INSERT OR IGNORE INTO wanted_ignored(work_id) VALUES (?)", ep.work); !i)
            return base::fail(i.error());
        }
      }
    return {};
  });
}

// Marks titles as wanted, now or through a task. With queue set, the tmdb entries alone go to
// wantLater and the function returns before the ids are marked; otherwise the tmdb titles are
// added first and the ids updated after.
base::Result<base::Json> want(const base::Context& ctx, App& app, const TrackingReq& req) {
  if (req.queue) {
    std::vector<int64_t> refs;
    for (const TMDBTitle& t : req.tmdb) refs.push_back(t.id);
    App* a = &app;
    // The callable holds req by reference, so it may run only while this call lasts.
    auto out = batchTask(
        app, "want", 0, refs,
        [a, &req]() -> base::Result<int64_t> {
          if (auto q = wantLater(*a, req.by, req.tmdb); !q) return std::unexpected(q.error());
          return static_cast<int64_t>(req.tmdb.size());
        },
        {"want"});
    if (out.err) return base::fail(*out.err);
    return base::Json{{"queued", out.count}, {"task", out.task}};
  }
  std::vector<int64_t> added;
  for (const TMDBTitle& t : req.tmdb) {
    auto id = addWanted(ctx, app, t.kind, t.id);
    // The first title that cannot be added ends the call, before the body's ids are marked.
    if (!id) return base::fail(id.error());
    added.push_back(*id);
  }
  // The comparisons yield 1 or 0: a film becomes wanted = 1 and followed = 0, a series the
  // reverse.
  auto u = app.db->exec(std::string("UPDATE works SET wanted = (kind = 'movie'), followed = (kind = 'series')") + kTracked,
                        db::jsonString(req.ids));
  if (!u) return base::fail(u.error());
  std::vector<int64_t> all = req.ids;
  all.insert(all.end(), added.begin(), added.end());
  wantedFound(app, all);
  acqTitles(app, req.by, "wanted", all);
  // Search rows are cleared for the body's ids, not for the titles just added.
  lookAgain(app, req.ids);
  return base::Json{{"ids", all}};
}

base::Result<base::Json> profile(App& app, const TrackingReq& req) {
  // A profile of 0 or less is stored as NULL. The update comes before the rejudging, so that the
  // new profile is already in the database when the kept releases are judged.
  auto u = app.db->exec(std::string("UPDATE works SET quality_profile = ?") + kTracked,
                        req.profile > 0 ? db::Value(req.profile) : db::Value(), db::jsonString(req.ids));
  if (!u) return base::fail(u.error());
  int found = 0, fits = 0;
  for (int64_t id : req.ids) {
    auto [judged, acceptable] = rejudgeReleases(app, id);
    found += judged;
    fits += acceptable;
  }
  // Titles neither wanted nor followed are rejudged above but keep their search rows.
  lookAgain(app, db::queryCol<int64_t>(*app.db,
                                       "SELECT id FROM works WHERE (wanted = 1 OR followed = 1) AND kind IN ('movie', "
                                       "'series') AND id IN (SELECT value FROM json_each(?))",
                                       db::jsonString(req.ids)));
  return base::Json{{"found", found}, {"fits", fits}};
}

base::Result<void> layout(App& app, const TrackingReq& req) {
  const std::string ids = db::jsonString(req.ids);
  auto u = app.db->exec(std::string("UPDATE works SET acq_order = ?") + kTracked, req.layout, ids);
  if (!u) return base::fail(u.error());
  // Drops kept releases numbered for another order, where '' counts as 'aired' on both sides. With
  // layout "dvd", rows marked '' or 'aired' go while 'dvd' stays; with an empty layout it is the
  // reverse. Releases with a grab_id and those in absolute numbering stay under any layout. A
  // failure here does not fail the action.
  db::bestEffort(app.db->exec(
      "DELETE FROM releases WHERE work_id IN (SELECT value FROM json_each(?)) AND grab_id IS NULL "
      "AND numbering <> 'absolute' AND (CASE WHEN numbering = '' THEN 'aired' ELSE numbering END) <> ?",
      ids, req.layout.empty() ? std::string("aired") : req.layout));
  lookAgain(app, req.ids);
  return {};
}

// The targets "fetch" looks for: a series' missing ones (the body's episodes as the filter),
// else the title's own target; a title that cannot be read gives none.
std::vector<Target> fetchTargets(App& app, const TrackingReq& req) {
  std::vector<Target> out;
  for (int64_t id : req.ids) {
    auto w = wantedOf(app, id, 0, 0);
    if (!w) continue;
    if (w->kind == "series") {
      for (Target& t : missingTargets(app, id, req.episodes)) out.push_back(std::move(t));
      continue;
    }
    Target t{.w = *w};
    // reasonFor also fills t.copies through the pointer.
    t.reason = reasonFor(app, *w, &t.copies);
    t.wants = wantsOf(app, w->work);
    out.push_back(std::move(t));
  }
  return out;
}

// One lead's search now: the lead and the other targets of its title asked at once, each
// member's candidates kept and the best taken. Whether anything was taken.
bool fetchLead(const base::Context& ctx, App& app, const std::vector<Target>& all, const Target& lead, BusySet& busy) {
  // The lead is at position 0 of the group, which is why its candidates are read from key 0 and
  // the loop below starts at 1.
  const std::vector<Target> group = routeFor(all, lead);
  RoutedSearch found = searchRouted(app, ctx, group);
  // operator[] creates an empty list when nothing was routed to the lead, so the search is still
  // scheduled and journalled without results.
  const std::vector<Candidate>& cs = found.candidates[0];
  keepReleases(app, lead.reason, cs, lead.copies, lead.w);
  scheduleSearch(app, static_cast<int>(SearchMode::kAskedNow), lead.w);
  bool got = !acqSearched(app, lead.reason, "now", cs, found.errors, lead.w, true, [&] {
               return takeBest(ctx, app, cs, busy, lead);
             }).empty();
  for (size_t i = 1; i < group.size(); ++i) {
    auto it = found.candidates.find(i);
    // Members without candidates or already busy are passed over.
    if (it == found.candidates.end() || it->second.empty() || busy.has(group[i].w)) continue;
    const std::vector<Candidate>& mine = it->second;
    const Target& t = group[i];
    // routedFound stands before || got on purpose: the other way round, the first take would
    // short-circuit the rest and later members would neither be journalled nor taken.
    got = !routedFound(app, mine, "now", [&] { return takeBest(ctx, app, mine, busy, t); }, t).empty() || got;
  }
  return got;
}

}  // namespace

void from_json(const base::Json& j, TrackingReq& r) {
  // Resetting first keeps values of an earlier parse out of a reused request.
  r = {};
  if (!j.is_object()) throw std::invalid_argument("the body must be a JSON object");
  // A member that is null counts as absent, so the default stays.
  auto member = [&](const char* key) -> const base::Json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (auto* v = member("ids")) r.ids = v->get<std::vector<int64_t>>();
  if (auto* v = member("tmdb")) r.tmdb = v->get<std::vector<TMDBTitle>>();
  if (auto* v = member("action")) r.action = v->get<std::string>();
  if (auto* v = member("profile")) r.profile = v->get<int64_t>();
  if (auto* v = member("layout")) r.layout = v->get<std::string>();
  if (auto* v = member("episodes"))
    for (const auto& p : *v) {
      // [2, 5] becomes the pair (2, 5), and [2, 0] means all of season 2; a list of another length
      // is refused.
      auto two = p.get<std::vector<int>>();
      if (two.size() != 2) throw std::invalid_argument("each of episodes must be [season, episode]");
      r.episodes.emplace_back(two[0], two[1]);
    }
  if (auto* v = member("queue")) r.queue = v->get<bool>();
}

base::Result<base::Json> trackingBatch(const base::Context& ctx, App& app, const TrackingReq& req) {
  const std::string& a = req.action;
  const std::string ids = db::jsonString(req.ids);
  if (a == "lock" || a == "unlock" || a == "unwant") {
    ForgetOnExit forget{app, {"series ", "upgrades "}};
    if (a == "unwant") acqTitles(app, req.by, "unwanted", req.ids);
    // The two statements bind differently: "unwant" takes just the ids, lock and unlock take the
    // flag first and then the ids.
    auto u = a == "unwant" ? app.db->exec(std::string("UPDATE works SET wanted = 0, followed = 0") + kTracked, ids)
                           : app.db->exec(std::string("UPDATE works SET quality_locked = ?") + kTracked,
                                          a == "lock" ? 1 : 0, ids);
    if (!u) return base::fail(u.error());
    // Reached only when the update succeeded.
    if (a == "unwant") unwantedFound(app, req.ids);
    return base::Json(nullptr);
  }
  if (a == "want") {
    ForgetOnExit forget{app, {"series ", "upgrades "}};
    return want(ctx, app, req);
  }
  if (a == "layout") {
    ForgetOnExit forget{app, {"series ", "upgrades "}};
    if (auto l = layout(app, req); !l) return base::fail(l.error());
    return base::Json(nullptr);
  }
  if (a == "profile") {
    ForgetOnExit forget{app, {"series ", "upgrades "}};
    return profile(app, req);
  }
  if (a == "ignore" || a == "unignore") {
    ForgetOnExit forget{app, {"series "}};
    if (auto r = a == "ignore" ? ignore(app, req) : unignore(app, req); !r) return base::fail(r.error());
    return base::Json(nullptr);
  }
  if (a == "fetch") {
    // Checked before the targets are gathered, so without an indexer no task is started.
    if (loadIndexers(app, true).empty()) return base::fail(http::errStatus(409, "add an indexer first"));
    const std::vector<Target> targets = fetchTargets(app, req);
    auto task = fetchNow(app, targets);
    if (!task) return base::fail(task.error());
    // looked_for counts the targets, while the task's total counts the leads, which can be fewer.
    // With no targets the task is 0.
    return base::Json{{"looked_for", targets.size()}, {"task", *task}};
  }
  return base::fail(http::errStatus(400, "unknown action"));
}

// Starts the task that searches the targets at once and returns its id, or 0 without a task when
// there are none.
base::Result<int64_t> fetchNow(App& app, const std::vector<Target>& targets) {
  if (targets.empty()) return 0;
  // Leads and targets are copied into shared pointers because the task can outlive the caller's
  // vector.
  auto leads = std::make_shared<std::vector<Target>>(searched(targets));
  // The title the task is filed under: two targets of work 12 give 12, targets of works 12 and 15
  // give 0.
  int64_t title = targets.front().w.work;
  for (const Target& t : targets)
    if (t.w.work != title) title = 0;
  auto all = std::make_shared<std::vector<Target>>(targets);
  App* a = &app;
  return goTask(app, "fetch", title, static_cast<int64_t>(leads->size()),
                [a, leads, all](const base::Context& ctx, const TaskStep& step) {
                  BusySet busy = busyTargets(*a);
                  // Adds the missing episodes of the series concerned, so an answer to a lead's
                  // search can serve them too. They are not searched as leads themselves.
                  const std::vector<Target> every = withLacking(*a, *all);
                  int got = 0;
                  for (const Target& lead : *leads) {
                    if (ctx.done()) return;
                    // A busy lead is skipped unless it brings a query of its own. The step is
                    // still reported, or the progress would stop short of the total.
                    if (lead.query.empty() && busy.has(lead.w)) {
                      step(false, false);
                      continue;
                    }
                    const bool taken = fetchLead(ctx, *a, every, lead, busy);
                    // Adds 1 for a lead with any take, even if its search served several targets.
                    got += taken;
                    step(false, taken);
                  }
                  trackingLog().infof("fetched now: {} looked for, {} downloading", leads->size(), got);
                });
}

}  // namespace brindel::server
