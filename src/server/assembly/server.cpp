// The route table and the handler chain of the server, put together from every room, and the
// HTTP server that serves them: its listening, banner and ordered shutdown.
#include "server/assembly/server.h"

#include <re2/re2.h>

#include <cstdlib>

#include "base/jsonvalue.h"
#include "base/url.h"
#include "console/console.h"
#include "db/db.h"
#include "http/api.h"
#include "http/events.h"
#include "http/middleware.h"
#include "http/origin.h"
#include "server/catalog/worlds.h"
#include "server/acquire/collparts.h"
#include "server/acquire/journal.h"
#include "server/acquire/lists.h"
#include "server/acquire/picks.h"
#include "server/acquire/switch.h"
#include "server/acquire/titlesearch.h"
#include "server/acquire/trackingapi.h"
#include "server/acquire/upgrades.h"
#include "server/acquire/watchapi.h"
#include "server/admin/lifetime.h"
#include "server/admin/onboarding.h"
#include "server/admin/routes.h"
#include "server/catalog/admin_works.h"
#include "server/catalog/routes.h"
#include "server/admin/timezone.h"
#include "server/core/announce.h"
#include "server/assembly/assembly.h"
#include "server/core/app.h"
#include "server/web/http.h"
#include "server/core/runtime.h"
#include "server/accounts/auth.h"
#include "server/accounts/accounts.h"
#include "server/accounts/prefs.h"
#include "server/accounts/userprofiles.h"
#include "server/accounts/screentime.h"
#include "server/core/banner.h"
#include "server/core/loops.h"
#include "server/core/memo.h"
#include "server/accounts/users.h"
#include "server/accounts/usersadmin.h"
#include "server/ident/attach.h"
#include "server/ident/shows.h"
#include "server/ident/mediadbsync.h"
#include "server/ident/metasettings.h"
#include "server/jobs/jobsadmin.h"
#include "server/jobs/tasks.h"
#include "server/jobs/workers.h"
#include "server/library/cleanup.h"
#include "server/library/duplicates.h"
#include "server/ident/placing.h"
#include "server/library/titleedits.h"
#include "server/library/titlefiles.h"
#include "server/library/retire.h"
#include "server/library/sources.h"
#include "server/direct/extras.h"
#include "server/pipeline/colors.h"
#include "server/pipeline/levels.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/library/stores.h"
#include "server/playback/bandwidth.h"
#include "server/import/routes.h"
#include "server/indexers/routes.h"
#include "server/live/places.h"
#include "server/live/delivery.h"
#include "server/models/guard.h"
#include "server/models/settings.h"
#include "server/models/transcribe.h"
#include "server/playback/incidents.h"
#include "server/collections/api.h"
#include "server/collections/similar.h"
#include "server/collections/suggest_rows.h"
#include "server/frames/routes.h"
#include "server/images/chapters.h"
#include "server/images/fans.h"
#include "server/images/route.h"
#include "server/playback/records.h"
#include "server/playback/routes.h"
#include "server/remote/network.h"
#include "server/remote/routes.h"
#include "server/subs/opensubtitles.h"
#include "server/subs/trackapi.h"
#include "server/downloads/files.h"
#include "server/downloads/offline.h"
#include "server/torrents/routes.h"
#include "server/torrents/vpn.h"
#include "webapp/webapp.h"
#include "server/web/routes.h"


namespace brindel::server {

namespace {

// The listening address with the port the listener got.
std::string boundAddress(const std::string& listen, uint16_t port) {
  auto hp = base::splitHostPort(listen);
  if (port == 0 || !hp) return listen;
  return base::joinHostPort(hp->host, std::to_string(port));
}

// The web client's files: the folder that replaces the embedded ones, else the embedded ones.
std::shared_ptr<webapp::FileSet> webFiles(App& app) {
  if (!app.cfg.devWeb.empty()) return webapp::folderFiles(app.cfg.devWeb);
  static auto built = webapp::builtIn();
  return built;
}

}  // namespace

// The invitation pages stand in front of the web client's files.
http::Handler staticHandler(App& app) {
  auto files = webFiles(app);
  return invitePages(app, files, webapp::handler(files));
}

std::string webBuild(App& app) {
  auto fs = webFiles(app);
  auto index = fs->open("index.html");
  if (!index || index->dir || !index->content) return "";
  std::string html = index->content->head(size_t(index->content->size()));
  // The first content-hashed entry script named anywhere in the page.
  static const RE2 re(R"((index-[A-Za-z0-9_-]+\.js))");
  std::string name;
  return RE2::PartialMatch(html, re, &name) ? name : "";
}

void routes(App& app, http::Mux& mux) {
  apiOnboarding(app, mux);
  mux.route("POST /api/auth/login",
            http::csrfGuard([&app](http::ResponseWriter& w, http::Request& r) { apiLogin(app, w, r); }));
  mux.route("POST /api/auth/logout",
            http::csrfGuard([&app](http::ResponseWriter& w, http::Request& r) { apiLogout(app, w, r); }));
  mux.route("GET /api/me", requireUser(http::handler([](http::Request& r) -> base::Result<base::Json> {
              return base::Json(*currentUser(r));
            })));
  mux.route("GET /api/admin/events", requireUser(requireAdmin([&app](http::ResponseWriter& w, http::Request& r) {
              http::serveEvents(*app.events, app.ctx, w, r);
            })));
  // The registrars of the concerns, in the order of the route table.
  apiStores(app, mux);         // row 1
  apiStoreRetire(app, mux);    // row 2
  apiWanted(app, mux);         // row 3
  apiVersions(app, mux);       // row 4
  apiSources(app, mux);        // row 5
  apiSourceCleanup(app, mux);  // row 6
  apiProfiles(app, mux);       // row 7
  apiJobs(app, mux);           // row 8
  apiMeta(app, mux);           // row 9
  apiChecks(app, mux);         // row 10
  apiCatalog(app, mux);        // row 11
  apiArtwork(app, mux);        // row 12
  apiCatalogAdmin(app, mux);   // row 17
  apiWorkEdit(app, mux);       // row 18
  apiLayouts(app, mux);        // row 19
  apiShows(app, mux);          // row 20
  apiAttach(app, mux);         // row 21
  apiCuts(app, mux);           // row 22
  apiTitleFiles(app, mux);     // row 23
  apiAccounts(app, mux);       // row 24
  apiNetwork(app, mux, adminRoute);  // row 25
  apiPlayback(app, mux);       // row 13
  apiUsers(app, mux);          // row 14
  apiThumbs(app, mux);         // seek thumbnails of a media asked for now
  apiGroups(app, mux);         // row 15
  apiWorlds(app, mux);         // the viewer's world tiles, entering and leaving a world
  apiUserProfiles(app, mux);   // row 52
  apiJellyfin(app, mux);       // row 53
  apiJellyfinBoot(app, mux);   // row 54
  apiScreenTime(app, mux);     // row 55
  apiUsersAdmin(app, mux);     // row 58
  apiAccountPlays(app, mux);   // row 58: an account's plays
  apiProfiling(app, mux);      // row 59
  apiProfDays(app, mux);       // row 60
  apiUsage(app, mux);          // row 61
  apiTraces(app, mux);         // row 62
  apiLevels(app, mux);         // the loudness curve of a playback's track, under its token
  apiSync(app, mux);           // row 27
  apiTorrents(app, mux);       // row 28
  apiTorrentVPN(app, mux);     // row 29
  apiTracking(app, mux);       // row 30
  apiAcqSwitch(app, mux);      // row 31
  apiReleases(app, mux);       // row 32
  apiWatch(app, mux);          // row 33
  apiAcqLog(app, mux);         // row 34
  apiTitleSearch(app, mux);    // row 35
  apiTrackingLists(app, mux);  // row 36
  apiUpgrades(app, mux);       // row 37
  apiQuality(app, mux);        // row 38
  apiDashboard(app, mux);      // row 39
  apiBandwidth(app, mux);      // row 40
  apiLive(app, mux);           // the setting live: places for conversion on the fly
  apiDelivery(app, mux);       // switching media between encoded and played as they are
  apiMaintenance(app, mux);    // row 43
  apiDuplicates(app, mux);     // row 44
  apiTasks(app, mux);          // row 45
  apiSuggest(app, mux);        // row 47
  apiSimilar(app, mux);        // row 48
  apiLifetime(app, mux);       // row 49
  apiReport(app, mux);         // row 51
  apiAIGuard(app, mux);        // row 57
  apiTrackLang(app, mux);      // row 67
  apiOpenSubtitles(app, mux);  // row 63
  apiSplash(app, mux);         // row 65
  apiEpisodePictures(app, mux);  // row 66
  apiResumeStill(app, mux);    // row 68
  apiColors(app, mux);         // row 69
  apiSTT(app, mux);            // row 70
  apiStatus(app, mux);         // row 72
  apiIncidents(app, mux);      // row 73
  apiAI(app, mux);             // row 74
  apiJournal(app, mux);
  apiTimezone(app, mux);
  apiWorkers(app, mux);        // row 75
  apiDownloads(app, mux);
  apiOffline(app, mux);
  apiFans(app, mux);           // the collection fans, beside the pictures
  apiChapNames(app, mux);      // row 64
  apiMediaChapters(app, mux);  // the chapters section of a media
  apiImages(app, mux);         // last: the pictures of the image cache
}

http::Handler handler(App& app) {
  auto mux = std::make_shared<http::Mux>();
  routes(app, *mux);
  auto web = staticHandler(app);
  auto& hooks = chainHooks(app);
  App* a = &app;
  http::Handler dispatch = [mux, web, a](http::ResponseWriter& w, http::Request& r) {
    const std::string& p = r.rawPath;
    // The acquisitions' gate sees every request, so that a path the route table or the web
    // client's files would clean into a hidden one ("//api/admin/torrents") is refused too;
    // while acquisitions are on it costs one atomic load.
    auto& h = chainHooks(*a);
    if (h.acquisitionsOff && h.acquisitionsOff(r))
      return http::writeErr(w, http::errStatus(404, "The acquisitions are turned off in the settings."));
    if (p.starts_with("/api/") || p.starts_with("/hls/") || p.starts_with("/s/") || p.starts_with("/dl/")) {
      mux->serve(w, r);
      return;
    }
    web(w, r);
  };
  http::Handler h = dispatch;
  if (hooks.withUser) h = hooks.withUser(h);
  h = http::compress(h);
  h = http::securityHeaders(h);
  h = http::proxyHeaders(h, *app.origin);
  h = http::logRequests(h, http::requestLogFromEnv());
  if (hooks.profiler) h = hooks.profiler(h);
  return h;
}

std::unique_ptr<http::Server> httpServer(App& app) {
  // Its I/O and handler threads, and its error lines, log as the App.
  base::LogOwnerScope logAs(app.outlet);
  if (!app.io) app.io = std::make_shared<http::IoRuntime>(2);
  http::ServerOptions opt;
  opt.readHeaderTimeout = std::chrono::seconds(15);
  opt.idleTimeout = std::chrono::seconds(120);
  opt.baseContext = app.ctx;
  opt.errorLog = console::writer({"TLS handshake error"});
  opt.watchdog = app.cfg.runtime ? app.cfg.runtime->watchdog : nullptr;
  auto srv = std::make_unique<http::Server>(*app.io, holdRequests(app, handler(app)), opt);
  std::weak_ptr<http::Hub> hub = app.events;
  srv->registerOnShutdown([hub] {
    if (auto h = hub.lock()) h->close();
  });
  return srv;
}

void logListening(App& app, const std::string& addr) {
  std::string url = localURL(addr);
  std::string line = "Listening on " + console::cyan(url);
  if (!setupComplete(app)) line += "\nOpen " + console::cyan(url) + " in a browser to finish the setup";
  console::infof("{}", line);
}

base::Result<void> listenAndServe(App& app, http::Server& srv) {
  base::LogOwnerScope logAs(app.outlet);
  // Bound first: a server that cannot listen is neither announced nor shown as listening.
  if (auto r = srv.listen(app.cfg.listen); !r) return r;
  // The banner and the announcement name the port the listener got (port 0 asks for any).
  std::string addr = boundAddress(app.cfg.listen, srv.port());
  // The banner follows the capability report, or comes after 60 s. The task is counted and
  // ends with the root context; it reaches the App only while it exists.
  // The 60 s run on the App's clock: they end a context of the banner's own.
  auto [limit, timeUp] = base::withCancel(app.ctx);
  auto timer = app.clock->afterFunc(std::chrono::seconds(60), [timeUp] { timeUp(); });
  app.wg.go("the listening banner", [life = app.life, caps = app.capsSignal, ctx = app.ctx, limit, timer, addr] {
    caps->wait(limit, std::chrono::hours(24));
    timer->stop();
    if (ctx.done()) return;
    std::lock_guard lk(life->mu);
    if (life->app) logListening(*life->app, addr);
  });
  announce(app, srv, addr);
  // The extra listeners of the network settings serve the same chain; plain HTTP is served
  // whatever becomes of them.
  if (auto extra = net::start(app, holdRequests(app, handler(app))); !extra)
    console::errorf("Network setup failed: {}", extra.error().message());
  return srv.serve();
}

void shutdown(App& app, http::Server& srv) {
  base::LogOwnerScope logAs(app.outlet);
  console::infof("Shutting down…");
  auto stopListing = reportWaits(app, std::chrono::seconds(1));
  stop(app);
  (void)srv.shutdown(std::chrono::seconds(3));
  close(app);
  stopListing();
}

}  // namespace brindel::server
