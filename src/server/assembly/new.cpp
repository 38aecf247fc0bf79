// The server put together from its rooms: New's list of install functions, Start's order of
// the start-up and the loops, Close's order of the stop. This room stands above every other
// one and may include any room's front door.
#include "server/assembly/assembly.h"

#include <filesystem>
#include <optional>

#include <openssl/rand.h>

#include "base/crash.h"
#include "base/digest.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "ff/tools.h"
#include "http/events.h"
#include "http/origin.h"
#include "journal/journal.h"
#include "norm/colors.h"
#include "server/assembly/detail/catchups.h"
#include "server/assembly/detail/hourly.h"
#include "server/assembly/detail/install.h"
#include "server/core/app.h"
#include "server/admin/lifetime.h"
#include "server/admin/onboarding.h"
#include "server/admin/status_log.h"
#include "server/admin/timezone.h"
#include "server/catalog/install.h"
#include "server/collections/install.h"
#include "server/catalog/progress.h"
#include "server/core/backups.h"
#include "server/core/banner.h"
#include "server/core/encodercaps.h"
#include "server/core/datahold.h"
#include "server/core/hourly.h"
#include "server/subs/audionames.h"
#include "server/subs/install.h"
#include "server/web/http.h"
#include "server/accounts/accounts.h"
#include "server/accounts/ages.h"
#include "server/accounts/auth.h"
#include "server/accounts/screentime.h"
#include "server/accounts/visibility.h"
#include "server/core/memo.h"
#include "server/core/runtime.h"
#include "server/jobs/activity.h"
#include "server/jobs/claims.h"
#include "server/pipeline/passin.h"
#include "server/jobs/jobsadmin.h"
#include "server/jobs/queue.h"
#include "server/jobs/reconcile.h"
#include "server/jobs/runner.h"
#include "server/jobs/sweeps.h"
#include "server/jobs/tasks.h"
#include "server/ident/identify.h"
#include "server/ident/identstate.h"
#include "server/ident/metasettings.h"
#include "server/library/hooks.h"
#include "server/library/scanner.h"
#include "server/library/derived.h"
#include "server/library/sources.h"
#include "server/pipeline/media.h"
#include "server/pipeline/upkeep.h"
#include "server/playback/bandwidth.h"
#include "server/playback/records.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/library/stores.h"
#include "server/library/titlerows.h"
#include "server/core/loops.h"
#include "server/direct/prepare.h"
#include "server/import/install.h"
#include "server/remote/install.h"
#include "server/live/places.h"
#include "server/live/state.h"
#include "server/models/install.h"
#include "server/frames/install.h"
#include "server/indexers/install.h"
#include "server/indexers/quality.h"
#include "server/acquire/install.h"
#include "server/acquire/pass.h"
#include "server/acquire/switch.h"
#include "server/torrents/engine.h"
#include "server/torrents/install.h"
#include "server/admin/install.h"
#include "server/admin/profiling.h"
#include "server/admin/usage.h"
#include "server/images/fans.h"
#include "server/images/job.h"
#include "server/downloads/files.h"
#include "server/downloads/offline.h"
#include "server/accounts/sessions.h"
#include "server/playback/plays.h"
#include "server/playback/stems.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace app_detail {

// The install functions of the concerns, in this order: each makes its concern's state in the
// App and registers what the concern adds (job kinds with jobs::handle and jobs::onStop after
// installJobs, chain layers, loops' seams). A subsystem adds its line here.
using Install = void (*)(App&);

constexpr Install kInstalls[] = {
    installMemo,      // core/memo.h: the memo store
    installSessions,  // accounts/sessions.h: the session cache and the chain's session lookup
    installAuth,      // accounts/auth.h: the sign-in limiter
    installRemote,    // remote/install.h: the remote state; the stored trusted proxies and local only in the request origin
    installJobs,      // jobs/runner.h: the job runner, before any job kind
    installTasks,     // jobs/tasks.h: task state, endJobTasks and startTask in the runner
    installReconcile, // jobs/reconcile.h: the invariants sweep, before the concerns that add checks
    installJobsAdmin, // jobs/jobsadmin.h: the seams of the job listing and actions
    installActivity,  // jobs/activity.h: the feed's reference cache, the listing's estimates
    installChunks,    // jobs/claims.h: the chunk wake-up, takeChunksBack in the runner's start
    installSources,   // library/sources.h: the path cache, and settleLayout in the runner's start
    installTitleFiles,  // library/hooks.h: the change hooks into the sources, settleBroken and media labels in the runner
    installStores,    // library/stores.h: the space cache, "evacuate" and "adopt", touchMarks in the runner's start
    installIdent,     // ident/identstate.h: the reason code of a failed job
    installMeta,      // ident/metasettings.h: the metadata settings' cache and the TMDB client holder, the languages of the activity feed and the title model (after installActivity, installTitleFiles)
    installIdentify,  // ident/identify.h: "identify" and "mediadb", the search entry and re-identification seams, the ages' rating and refresh
    installAges,      // accounts/ages.h: the ages loop's pending titles; the ages seams of hooks and stores
    installScanner,   // library/scanner.h: the scanner's maps and kick, the sources' scan seams
    installOnboarding,  // admin/onboarding.h: the setup's locks; due scans wait for the setup's end
    installWebBuild,  // assembly/install.cpp: the web client's build in the setup's status (after installOnboarding)
    installModels,    // models/install.h: the model client and its hooks, the model lane's seams in the runner
    installCaps,      // core/encodercaps.h: the encoder detection that Start runs in the background
    installProfiles,  // pipeline/encodeprofiles.h: the seams of the encoding profiles
    installPlayback,  // playback/plays.h: play sessions, the ended playbacks kept, the end hook
    installStems,     // playback/stems.h: the cache of parsed fragment indexes
    installPipeline,  // pipeline/media.h: "probe" and "normalize", the work folder sweeps, stored probes
    installHourly,    // core/hourly.h: the seams of the hourly sweep
    installAccounts,  // accounts/accounts.h: the passkey ceremonies, the hourly purge of invitations (after installHourly)
    installUpkeep,    // pipeline/upkeep.h: "trash", "hash", "levels", "qa", superseded renditions, pass totals
    installBandwidth, // playback/bandwidth.h: the bandwidth manager
    installPlays,     // playback/records.h: the queue of play records, the hourly pruning of incidents, the accounts' recheck of playbacks, playback's media test
    installVisibility,  // accounts/visibility.h: the image answers, the collections' seam
    installDownloads,   // downloads/files.h: the issued downloads, their files and the sweep of unused ones
    installOffline,     // downloads/offline.h: "offline", the play plan's touchOffline, the sweep of unused offline encodes
    installChunkedPasses,  // pipeline/passin.h: the chunked pass as the pipeline's runner of passes
    installSubs,      // subs/install.h: "subs", the subtitle seams of passes, commits and scans, the catch-up of side-cars
    installSubTransSeams,  // models/install.h: the translation's seams of the subtitle room (after installSubs)
    installDirect,    // direct/prepare.h: "direct", the piece caches and limits, the direct-play seams (after installSubs)
    installImages,    // images/job.h: "images", its stop hook and the fetch's address rule
    installCollections,  // collections/install.h: the collection source, the world loader, identification's seams, the fans' collections (after installImages)
    installCatalog,   // catalog/install.h: the progress buffers; the catalog's playback seams (after installPlayback), the collections' cards and its seams to them (after installCollections), admission's, the progress report's and the accounts' screen-time seams
    installScreenTime,  // accounts/screentime.h: the meters
    installFrames,    // frames/install.h: picture areas and still placeholders; the home's resume stills (after installCatalog)
    installIndexers,  // indexers/install.h: the indexer addresses' turns and the indexer client, the re-judging seam
    installAcquire,   // acquire/install.h: the acquisitions' locks and switch, the gate in the chain; the indexers' journal seam (after installIndexers)
    installTorrents,  // torrents/install.h: the torrents lock and hooks; the acquisitions' pause of the torrents (after installAcquire)
    installTakes,     // assembly/install.cpp: the acquisitions' adding of a taken release's download (after installAcquire)
    installTasteSeeds,  // collections/install.h: the seeds of the watch rules by taste (after installAcquire)
    installLifetime,  // admin/lifetime.h: the seeding in the runner's start, the pipeline's pass counter
    installUsage,     // admin/install.h: the usage reports' state
    installAdmin,     // admin/install.h: "backup" and "retake", the hourly backup and release check (after installHourly)
    installProfiling, // admin/profiling.h: the profiler in the chain, its switch, the hourly pruning of profiling.db (after installHourly, installPlayback)
    installImport,    // import/install.h: the cached Jellyfin read, the read lock and the settings lock
    installLive,      // live/state.h: the places and video runs of conversion on the fly, their seams and those of direct play (after installCatalog, installAdmin and installDirect)
};

}  // namespace app_detail

namespace app_detail {

// The data folder and its work folders, the owner's alone: the folder holds the secret,
// session hashes and backups.
base::Result<void> makeDataFolders(const std::string& dataDir) {
  std::error_code ec;
  for (const char* sub : {"", "tmp", "images", "luts", "backups"}) {
    fs::path p = sub[0] ? fs::path(dataDir) / sub : fs::path(dataDir);
    fs::create_directories(p, ec);
    if (ec) return base::fail(base::ErrorKind::IO, "mkdir " + p.string() + ": " + ec.message());
    fs::permissions(p, fs::perms::owner_all, ec);
    ec.clear();
  }
  return {};
}

// The journal, opened before any setting is read, as the sink of outlet; none (a warning) when it cannot
// open. Its writer logs as the outlet's owner.
std::shared_ptr<journal::Journal> openJournal(const std::string& dataDir, const Runtime& rt, console::Outlet& outlet) {
  journal::Options jo;
  jo.clock = rt.clock;
  jo.open = rt.openJournalFile;
  auto j = journal::Journal::open(fs::path(dataDir) / "logs", 104857600, std::move(jo));
  if (!j) {
    console::warnf("No journal: {}", j.error());
    return nullptr;
  }
  std::shared_ptr<journal::Journal> jr = *j;
  outlet.open([jr](const console::Record& r) { jr->add(r); });
  return jr;
}

// The database, which runs the migrations, with the hooks that act while it opens; its files
// are the owner's alone.
base::Result<std::shared_ptr<db::DB>> openDatabase(const Config& cfg) {
  db::OpenOptions opts;
  opts.timing = cfg.timing;
  opts.onSlowWrite = [](std::string_view stmt, base::Duration waited) {
    console::warnf("A write waited {} for its turn (something holds the database): {}", console::duration(waited),
                   firstLine(stmt));
  };
  opts.onCompact = [](int64_t mib) { console::infof("Compacting the database ({} MB): a minute or two, once", mib); };
  opts.beforeUpgrade = [dataDir = cfg.dataDir](db::DB& tmp, int64_t from, int64_t to) {
    return migrationBackup(tmp, dataDir, from, to);
  };
  auto d = cfg.runtime->openDatabase((fs::path(cfg.dataDir) / "brindel.db").string(), opts);
  if (!d) return base::fail(d.error());
  for (const char* f : {"brindel.db", "brindel.db-wal", "brindel.db-shm"}) {
    std::error_code ec;
    fs::path fp = fs::path(cfg.dataDir) / f;
    if (fs::exists(fp, ec)) fs::permissions(fp, fs::perms::owner_read | fs::perms::owner_write, ec);
  }
  return *d;
}

// The secret: 32 random bytes, stored as 64 lower-case hexadecimal digits, made on the first
// start.
base::Result<void> loadSecret(App& app) {
  std::string text;
  bool stored = db::getSetting(*app.db, "secret", text);
  if (stored && (text.size() != 64 || !base::unhex(text, app.secret))) {
    // A damaged secret would weaken every play token and worker link signed with it.
    console::errorf("The setting secret is not 64 hexadecimal digits; delete it to make a new one");
    return base::fail(base::ErrorKind::Invalid, "the setting secret is not 64 hexadecimal digits");
  }
  if (stored) return {};
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) return base::fail(base::ErrorKind::IO, "secure random source failed");
  text = base::hexLower(b, sizeof b);
  if (auto r = db::setSetting(*app.db, "secret", text); !r) return base::fail(r.error());
  base::unhex(text, app.secret);
  return {};
}

// What New opened before the App is made: closed again when New fails.
struct Opened {
  std::shared_ptr<console::Outlet> outlet = std::make_shared<console::Outlet>();
  std::shared_ptr<journal::Journal> log;
  std::shared_ptr<db::DB> database;
  void close() {
    if (database) (void)database->close();
    outlet->close();
    if (log) log->close();
  }
};

}  // namespace app_detail

base::Result<std::unique_ptr<App>> makeNew(Config cfg) {
  using namespace app_detail;
  // libvips starts once per process and sets VIPSHOME in the environment as it does: start it
  // before any task runs, so that no child process is started (copying the environment)
  // while another thread changes it. Failing here only leaves pictures unreadable later.
  (void)norm::vipsReady();

  // Before anything is written there: a folder another server holds is left as it is.
  auto held = holdDataFolder(cfg.dataDir);
  if (!held) return base::fail(held.error());
  if (auto r = makeDataFolders(cfg.dataDir); !r) return base::fail(r.error());
  if (!cfg.runtime) cfg.runtime = std::make_shared<Runtime>();
  Opened o;
  // What New logs and starts logs as the App, into its journal.
  base::LogOwnerScope logAs(o.outlet);
  o.log = openJournal(cfg.dataDir, *cfg.runtime, *o.outlet);
  auto tools = std::make_shared<ff::Tools>();
  if (auto r = tools->locate(cfg.ffmpegDir); !r) {
    o.close();
    return base::fail(r.error());
  }
  // Without a timing of its own, the database's statements are timed for request profiling
  // while it is on.
  if (!cfg.timing) cfg.timing = profilerTiming();
  auto d = openDatabase(cfg);
  if (!d) {
    o.close();
    return base::fail(d.error());
  }
  o.database = *d;

  auto app = std::make_unique<App>();
  app->dataHold = std::move(*held);
  app->cfg = std::move(cfg);
  app->db = o.database;
  app->journal = o.log;
  app->outlet = o.outlet;
  app->wg.setLogOwner(o.outlet);
  app->tools = tools;
  app->origin = std::make_unique<http::OriginPolicy>();
  app->origin->own = app->cfg.runtime->ownNetworks;
  auto failApp = [&](const base::Error& e) -> base::Result<std::unique_ptr<App>> {
    app->cancel();
    app->db.reset();
    o.close();
    return base::fail(e);
  };
  if (std::string zone; db::getSetting(*o.database, "timezone", zone) && !zone.empty()) applyZone(zone);
  applyJournalSettings(*app);
  std::tie(app->ctx, app->cancel) = base::withCancel(base::background());
  app->ctx = ff::withTools(app->ctx, tools);
  if (auto r = loadSecret(*app); !r) return failApp(r.error());
  // The event hub, then the state and registrations of every concern.
  app->events = std::make_shared<http::Hub>();
  for (auto install : kInstalls) install(*app);
  // The default encoding profile, once the job runner is made.
  if (auto r = ensureDefaults(*app); !r) return failApp(r.error());
  return app;
}

void start(App& app) {
  base::LogOwnerScope logAs(app.outlet);
  // The start summaries.
  logBanner(app);
  logStorage(app);
  logQueue(app);

  // The encoder detection, in the background.
  app.wg.go("encoder detection", [&app] {
    auto release = hold(app, "encoder detection");
    try {
      if (app.detectCaps) app.detectCaps(app);
    } catch (...) {
      base::logCrash("encoder detection");
    }
    app.capsDone.fire();
    release();
  });

  timed("data measured, to the disk", [&app] { dataOut(app); });
  timed("tasks ended", [&app] { endTasks(app); });
  timed("jobs", [&app] { jobs::start(*app.jobs); });
  timed("scans", [&app] { startScanner(app); });
  timed("titles playable", [&app] { syncPlayable(app); });
  timed("ages loop", [&app] { agesLoop(app); });
  timed("ages", [&app] { refreshAges(app); });

  // The one-time catch-ups, in the background.
  startCatchUps(app);
  // Audio tracks without a language named once over the library; a shutdown in the middle
  // leaves it for the next start.
  app.wg.go("audio track names", [&app] {
    auto release = hold(app, "audio track names");
    try {
      originalTrackLangsOnce(app);
    } catch (...) {
      base::logCrash("audio track names");
    }
    release();
  });
  timed("bandwidth", [&app] { app.bw->start(); });
  timed("acquisitions switch", [&app] { acqStart(app); });
  timed("torrents", [&app] { torrentsStart(app); });
  timed("acquisitions", [&app] { trackingStart(app); });
  startDirect(app);
  startLive(app);
  startFans(app);
  startReleaseCheck(app);
  startProfiling(app);
  jfPendingLoop(app);
  every(app, std::chrono::seconds(15), "jobs", [&app] { sweepJobs(app); });
  every(app, std::chrono::seconds(60), "invariants", [&app] { reconcile(app); });
  every(app, std::chrono::seconds(30), "chunks", [&app] { requeueStale(app); });
  every(app, std::chrono::seconds(5), "full stores", [&app] { readFullStores(app); });
  every(app, std::chrono::hours(1), "maintenance", [&app] { hourly(app); });
  every(app, std::chrono::hours(1), "usage", [&app] { usageSendIn(app, app.ctx, std::chrono::seconds(30), false); });
  // The status log, after the other loops: its fix and reload, then a sample every 2 s.
  startStatus(app, [&app] { return liveCountNow(app); });

  // The loops of the database layer.
  every(app, std::chrono::seconds(10), "checkpoint", [&app] {
    if (app.db) db::bestEffort(app.db->checkpoint(false));
  });
}

void stop(App& app) {
  app.cancel();
  if (app.events) app.events->close();
}

void close(App& app) {
  base::LogOwnerScope logAs(app.outlet);
  stop(app);
  closeScanner(app);
  // The last usage batch, every play included; never more than 2 s.
  if (app.usage) usageSendIn(app, base::background(), std::chrono::seconds(2), true);
  // The loops, for at most 5 s.
  waitLoops(app, std::chrono::seconds(5));
  // The engine's session, its tunnel and the router's mappings, once no loop opens it again.
  closeTorrents(app);
  // This App's ffmpeg children end with it (another App's go on).
  if (app.tools) app.tools->children()->killAll();
  // The plays and positions reported since the last flush.
  if (app.progress) flushProgress(app);
  else flushPlays(app);
  flushProfiling(app);
  if (app.db) (void)app.db->close();
  closeProfiling(app);
  if (app.outlet) console::flushBursts(*app.outlet);
  console::infof("Stopped");
  if (app.outlet) app.outlet->close();
  if (app.journal) app.journal->close();
  console::flush();
}

}  // namespace brindel::server
