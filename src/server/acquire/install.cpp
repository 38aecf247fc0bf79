/*
 * Wires the acquisitions into the rest of the server at start-up. The main function creates the
 * shared state and then runs the smaller install functions, which register job handlers by name
 * and fill function seams of the indexers, administration, identification, library hooks and
 * pipeline. Those parts thus call into the acquisitions through the seams, at run time, with the
 * App passed in or captured.
 */
#include "server/acquire/install.h"

#include "server/accounts/users.h"
#include "server/acquire/acquire.h"
#include "server/acquire/collparts.h"
#include "server/acquire/detail/files.h"
#include "server/acquire/detail/fit.h"
#include "server/acquire/detail/settle.h"
#include "server/acquire/detail/state.h"
#include "server/acquire/detail/wantjob.h"
#include "server/acquire/detail/watchfeed.h"
#include "server/acquire/detail/watchtaste.h"
#include "server/acquire/episodelists.h"
#include "server/acquire/pass.h"
#include "server/acquire/switch.h"
#include "server/acquire/upgrades.h"
#include "server/acquire/watch.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/core/hourly.h"
#include "server/ident/identify.h"
#include "server/indexers/seams.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "server/pipeline/media.h"
#include "server/web/http.h"

namespace brindel::server {

void installAcquire(App& app) {
  // acquireOf hands out this state, with its locks and seams, so it is made ahead of the install
  // steps.
  app.acquire = std::make_shared<AcquireState>();
  indexerSeams(app).answered = indexerAnswered;
  indexerSeams(app).underPass = [](App& a, const std::function<void()>& step) {
    // The lock is held until the step returns, so whoever else wants passLock waits for the whole
    // step.
    std::lock_guard lk(acquireOf(a).passLock);
    step();
  };
  installAcqSwitch(app);
  installEpisodeLists(app);
  installCollectionParts(app);
  installWantJob(app);
  installUpgrades(app);
  installGrabFiles(app);
  installGrabHints(app);
  installSettle(app);
  installPass(app);
  installWatch(app);
  acqSeams(app).watchTaste = watchTaste;
  adminSeams(app).acquisitionsOn = [](App& x) { return acqOn(x); };
}

void installCollectionParts(App& app) {
  jobs::handle(app, "collparts", jobCollectionParts);
  adminSeams(app).collectionsMissing = [](App& a) -> int64_t {
    int64_t n = 0;
    // Counted per collection: two collections lacking 2 and 3 parts give 5.
    for (const WantedCollection& c : wantedCollections(a)) n += static_cast<int64_t>(c.missing.size());
    return n;
  };
}

void installEpisodeLists(App& app) {
  jobs::handle(app, "episodes", jobEpisodes);
  hourlySeams(app).refreshEpisodeLists = refreshEpisodeLists;
  // A retake asks for the series' layouts again, ahead of the refresh.
  adminSeams(app).episodeLayouts = [](App& a, int64_t series) {
    // A failed enqueue goes to bestEffort, and the caller of the seam is not told.
    db::bestEffort(enqueue(a, "episodes", series, "layouts", 1));
  };
}

void installGrabFiles(App& app) {
  acqSeams(app).grabFiles = grabFiles;
  acqSeams(app).grabTorrentState = grabTorrentState;
}

void installGrabHints(App& app) {
  IdentSeams& seams = identifyOf(app).seams;
  seams.grabOf = [](App& a, std::string_view fp) -> std::optional<IdentGrab> {
    const std::vector<GrabRow> rows = grabsOf(a, fp);
    if (rows.empty()) return std::nullopt;
    // Rows come newest first, so a file brought by several grabs is judged by the latest. A film
    // gets season -1, which keeps it apart from a series grab with no season (0). The episode is
    // set only when exactly one is listed, else 0.
    const GrabRow& g = rows.front();
    return IdentGrab{g.id, g.state, g.kind, g.tmdb, g.kind == "movie" ? -1 : g.season,
                     g.episodes.size() == 1 ? g.episodes[0] : int64_t{0}, g.numbering};
  };
  seams.hintGrab = [](App& a, const IdentGrab& grab, meta::Parsed& p) {
    // The row is read again by id because hint works on a GrabRow, not on the shorter IdentGrab.
    // If the grab has gone meanwhile, the name stays as parsed.
    if (auto g = grabRowOf(a, grab.id)) hint(*g, p);
  };
  seams.inPack = [](App& a, const IdentGrab& grab, const IdentMedia& m) -> std::optional<std::pair<int64_t, int64_t>> {
    auto g = grabRowOf(a, grab.id);
    if (!g) return std::nullopt;
    const PackPlace at = inPack(a, *g, m.fp);
    if (!at.found) return std::nullopt;
    return std::pair<int64_t, int64_t>{at.season, at.episode};
  };
}

// nextSoon in the grabs' code calls this seam after a refusal and does nothing while it is unset.
void installPass(App& app) { acqSeams(app).trackingSoon = trackingSoon; }

void installSettle(App& app) {
  HookSeams& hooks = hooksOf(app).seams;
  hooks.filmsArrived = filmsArrived;
  hooks.grabsSettled = grabsSettled;
  IdentSeams& ident = identifyOf(app).seams;
  ident.grabIdentified = [](App& a, int64_t media, const IdentGrab& grab) {
    // When the grab's row has gone since identification began, the media change is still passed
    // on, just without settling a grab.
    if (std::optional<GrabRow> g = grabRowOf(a, grab.id)) grabIdentified(a, media, *g);
    else onMediaChanged(a, {media});
  };
  ident.grabUnidentified = grabUnidentified;
  pipelineSeams(app).grabsReady = grabsReady;
}

void installAcqSwitch(App& app) {
  // The hook receives only the request, so the App is captured by pointer and must outlive the
  // hook.
  App* a = &app;
  chainHooks(app).acquisitionsOff = [a](const http::Request& r) { return acqRefused(*a, r); };
}

void installUpgrades(App& app) {
  jobs::handle(app, "upsearch", jobUpsearch);
  adminSeams(app).upgrades = [](App& a, int64_t userID) -> int64_t {
    auto user = getUser(a, userID);
    // Stands in when the user cannot be read: the list is then built for a User with nothing but
    // the id set.
    User u;
    u.id = userID;
    return static_cast<int64_t>(upgradeList(a, user ? *user : u)->size());
  };
}

void installWantJob(App& app) { jobs::handle(app, "want", jobWant); }

void installWatch(App& app) {
  AcqSeams& s = acqSeams(app);
  s.watchFeed = [](const base::Context& ctx, App& a, const std::vector<TorznabItem>& items) {
    watchFeed(ctx, a, items);
  };
  s.watchFeedRules = watchFeedRules;
  s.watchRecheck = watchRecheck;
}

}  // namespace brindel::server
