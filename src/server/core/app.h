// The server: one object built by New from a Config and started by Start. Every
// concern of the server takes the App as its first argument and keeps its state in the App
// (a small state struct of its own, held here through a pointer and made by the concern's
// install function, which New calls), never at namespace scope: two Apps in one process
// share nothing but the console.
//
// Lifetimes: the App outlives everything made from it (its job runner, the HTTP servers of
// HTTPServer, every counted task); tasks that may outlive it hold the pieces they need by
// shared ownership (the database, the hub, AppLife) instead of the App.
#pragma once

#include <array>
#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"

namespace brindel::db {
class DB;
class KeyLocks;
struct StatementTiming;
}
namespace brindel::console {
class Outlet;
}
namespace brindel::journal {
class Journal;
}
namespace brindel::norm {
struct Capabilities;
}
namespace brindel::ff {
class Tools;
}
namespace brindel::platform {
class FileHold;
}
namespace brindel::http {
class Hub;
class IoRuntime;
class Server;
struct OriginPolicy;
}  // namespace brindel::http

namespace brindel::server {

struct ChainHooks;
struct ArtCache;
struct SourcesState;
struct ProfilesState;
struct MetaState;
struct HooksState;
struct CopiesState;
struct ScannerState;
struct StoresState;
struct TasksState;
struct ReconcileState;
struct JobsAdminState;
struct ActivityState;
struct SetupState;
struct IdentifyState;
struct ReadingState;
struct PlayState;
struct ScreenState;
struct ChunksState;
struct StemsState;
struct PipelineState;
struct HourlyState;
class Bandwidth;
struct PlaysQueue;
struct DirectState;
struct CollectionsState;
struct DownloadsState;
struct AgesState;
struct VisibilityState;
struct ProgressState;
struct CatalogState;
struct LiveState;
struct HomeState;
struct ImagesState;
struct FramesState;
struct ModelsState;
struct IndexersState;
struct AcquireState;
struct TorrentsState;
struct SubsState;
struct ImportState;
struct RemoteState;
struct StatusLog;
class UsageState;

class App;
class JobRunner;
struct SessionsState;  // accounts/detail/sessions.h
struct AuthState;      // accounts/detail/auth.h
struct AccountsState;  // accounts/detail/invites.h
namespace memo {
struct Store;  // core/detail/memo.h
}

struct Runtime;  // core/runtime.h

struct Config {
  std::string dataDir;    // every file of the server lives under it
  std::string listen;     // the plain HTTP listening address, such as ":7575"
  std::string ffmpegDir;  // a folder holding ffmpeg and ffprobe; empty: beside the program, then PATH
  std::string devWeb;     // a folder whose files replace the embedded web client
  bool noWorker = false;  // the local machine takes no part in chunked encoding
  // The statement timing of the database's connections (tests count a request's statements
  // through it); none: untimed.
  std::shared_ptr<const db::StatementTiming> timing;
  // What the process lends the server (core/runtime.h), kept for the App's life; none: New
  // makes one for this App alone.
  std::shared_ptr<Runtime> runtime;
};

struct BusyItem {
  std::string what;
  base::SysTime since;
};

// A request being served, listed with the busy items as "request <method> <path> from
// <client>". It lives on its handler's stack, linked into one shard of the busy list for the
// request's life; its text is made only when the list is read. The views name the request's
// method, path and peer address, which no handler changes; ip is the client named by a
// forwarding header (empty: the peer's host).
struct RequestHold {
  std::string_view method, path, peer;
  std::string ip;
  base::SysTime since;
  RequestHold* prev = nullptr;
  RequestHold* next = nullptr;
};

// The busy items, shared with the releases that hold hands out, so that a task still
// running after its App is gone lets go of its item without touching the App. Requests
// are kept apart in shards chosen by thread, each with its own lock on a line of its own,
// so that serving one takes no lock another handler thread takes: threads take the shards in
// turn as they first serve (a hash of the thread's id put two of three loops on one shard
// in about one start of five).
struct BusyList {
  std::mutex mu;
  std::map<uint64_t, BusyItem> items;
  struct alignas(64) Shard {
    std::mutex mu;
    RequestHold* head = nullptr;
  };
  static constexpr size_t kShards = 16;
  std::array<Shard, kShards> requests;
};

// Reaches the App from a task that is not counted in wg (it ends by itself): names the App
// until the App is destroyed. A task either holds mu while it uses the App, or takes an
// AppLease for a longer use that others may share; the App's destructor waits for both.
struct AppLife {
  std::mutex mu;
  App* app = nullptr;
  int leases = 0;  // AppLeases held
  std::condition_variable idle;  // signalled when the last lease ends
};

// The App for as long as the lease is held, shared with other leases (memo computations run
// under one); none once the App's destruction has begun.
class AppLease {
 public:
  explicit AppLease(std::shared_ptr<AppLife> life);
  ~AppLease();
  AppLease(const AppLease&) = delete;
  AppLease& operator=(const AppLease&) = delete;
  App* get() const { return app_; }
  explicit operator bool() const { return app_ != nullptr; }

 private:
  std::shared_ptr<AppLife> life_;
  App* app_ = nullptr;
};

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The data folder held for this process (core/datahold.h): first, so that it goes last,
  // after everything that writes there.
  std::shared_ptr<platform::FileHold> dataHold;
  Config cfg;
  std::shared_ptr<db::DB> db;
  std::string secret;  // 32 bytes

  // Named locks on this App's titles and media (db::KeyLocks; made with the App):
  // "movie:" and "cuts:" keys for importing films, cuts and
  // versions; "tv:", "versions:" and "own:" keys for series, their episodes and placements;
  // media ids in decimal for moving one media's stored files.
  std::unique_ptr<db::KeyLocks> titleLocks, seriesLocks, mediaLocks;

  base::Clock* clock = &base::realClock();  // the loops' ticks, the busy items' times and their listing (a fake one in tests)

  // ffmpeg and ffprobe as located for this App, their listings, colour repairs and children;
  // the root context carries them (ff::toolsOf), so every run under it uses these.
  std::shared_ptr<ff::Tools> tools;

  base::Context ctx;  // the root context
  base::CancelFunc cancel;
  base::TaskGroup wg;  // every loop and counted task

  std::shared_ptr<BusyList> busyItems = std::make_shared<BusyList>();
  std::mutex& busyMu = busyItems->mu;
  std::map<uint64_t, BusyItem>& busy = busyItems->items;

  std::mutex capsMu;
  // The start's encoder detection has ended (shared with the listening banner's task).
  std::shared_ptr<base::Signal> capsSignal = std::make_shared<base::Signal>();
  base::Signal& capsDone = *capsSignal;
  // The encoder capabilities in force, absent until first known; replaced under capsMu.
  std::atomic<std::shared_ptr<const norm::Capabilities>> caps;

  // Re-announces the server on the local network after a rename (set once announced).
  std::atomic<std::shared_ptr<std::function<void()>>> renamed;

  std::shared_ptr<http::Hub> events;
  std::shared_ptr<JobRunner> jobs;  // the job runner
  // Waits, when the App is destroyed, for the job lanes' handlers to return (installJobs sets it).
  std::function<void(App&)> waitLanes;
  std::shared_ptr<journal::Journal> journal;  // absent when it could not be opened
  // Where the console lines of its tasks go: its journal (the loops and counted tasks of wg,
  // the job lanes, timers, request handlers and New, Start and Close log as it).
  std::shared_ptr<console::Outlet> outlet;
  std::unique_ptr<http::OriginPolicy> origin;
  std::unique_ptr<ChainHooks> chain;  // the layers other subsystems put into the handler chain
  std::atomic<std::shared_ptr<ArtCache>> arts;  // the titles' usable pictures: made at the first artsOf (library/titlerows.h)
  // The I/O threads of the servers HTTPServer makes (made by its first call).
  std::shared_ptr<http::IoRuntime> io;

  // The state of each concern, made by its install function.
  std::shared_ptr<memo::Store> memo;          // installMemo
  std::shared_ptr<SessionsState> sessions;    // installSessions
  std::shared_ptr<AuthState> auth;            // installAuth
  std::shared_ptr<AccountsState> accounts;    // installAccounts: the passkey ceremonies in progress
  std::shared_ptr<SourcesState> sources;      // installSources: the path cache and seams of the sources
  std::shared_ptr<ProfilesState> profiles;    // installProfiles: the seams of the encoding profiles
  std::shared_ptr<MetaState> meta;            // installMeta: the metadata settings' cache and the TMDB client holder
  std::shared_ptr<HooksState> hooks;          // installTitleFiles: the seams of the change hooks
  std::shared_ptr<CopiesState> copies;        // installTitleFiles: the seams of the copies' ranking
  std::shared_ptr<ScannerState> scanner;      // installScanner: pending files, watched sources, the kick
  std::shared_ptr<StoresState> stores;        // installStores: the space cache and seams of the stores
  std::shared_ptr<TasksState> tasks;          // installTasks: the stop functions of self-run tasks
  std::shared_ptr<ReconcileState> invariants; // installReconcile: the sweep's checks and repair memory
  std::shared_ptr<JobsAdminState> jobsAdmin;  // installJobsAdmin: the seams of the job administration
  std::shared_ptr<ActivityState> activity;    // installActivity: the activity feed's cache of media references
  std::shared_ptr<SetupState> setup;          // installOnboarding: the setup's locks and seams
  std::shared_ptr<IdentifyState> identify;    // installIdentify: the seams of identification
  std::shared_ptr<ReadingState> reading;      // installIdentify: the readings' last asks and proposals
  std::shared_ptr<PlayState> play;            // installPlayback: play sessions, ended playbacks, incident seams
  std::shared_ptr<ChunksState> chunks;        // installChunks: the chunk wake-up
  std::shared_ptr<StemsState> stemIdx;        // installStems: the parsed fragment indexes of stems
  std::shared_ptr<PipelineState> pipeline;    // installPipeline: the pass runner and the seams of the pipeline
  std::shared_ptr<HourlyState> upkeep;        // installHourly: the seams of the hourly sweep
  std::shared_ptr<Bandwidth> bw;              // installBandwidth: the upload budget, its sharing and the buckets
  std::shared_ptr<PlaysQueue> playRecords;    // installPlays: the play records waiting to be written
  std::shared_ptr<DirectState> direct;        // installDirect: the piece caches and cutting limits of files played as they are
  std::shared_ptr<AgesState> ages;            // installAges: the titles waiting for the ages loop
  std::shared_ptr<VisibilityState> visibility; // installVisibility: the image answers and the collections' seam
  std::shared_ptr<ProgressState> progress;    // installCatalog: the watch progress buffers under the progress lock
  std::shared_ptr<CatalogState> catalog;      // installCatalog: the catalog's seams to collections, screen time, usage
  std::shared_ptr<LiveState> live;            // installLive: the places, the video runs of conversion on the fly
  std::shared_ptr<HomeState> home;            // installCatalog: the home page's seams
  std::shared_ptr<ImagesState> images;        // installImages: the images job's address rule and seams
  std::shared_ptr<FramesState> frames;        // installFrames: the measured picture areas and still placeholders of packs
  std::shared_ptr<DownloadsState> downloads;  // installDownloads: the issued downloads and their files
  std::shared_ptr<SubsState> subs;            // installSubs: the seams of the subtitles
  std::shared_ptr<ModelsState> models;      // installModels: the model client, the stop lock, the settings' caches
  std::shared_ptr<ScreenState> screen;        // installScreenTime: zones, reported zones, screen-time meters
  std::shared_ptr<CollectionsState> collections;  // installCollections: the wake of the collection-fan sweep
  std::shared_ptr<IndexersState> indexers;    // installIndexers: the indexer addresses' turns, the indexer client, its seams
  std::shared_ptr<AcquireState> acquire;      // installAcquire: the acquisitions' locks, switch and seams
  std::shared_ptr<TorrentsState> torrents;    // installTorrents: the torrents lock and the engine's hooks
  std::shared_ptr<UsageState> usage;          // installUsage: the usage reports' setting and what they gather
  std::shared_ptr<RemoteState> remote;        // installRemote: the install-key lock, the network settings' listeners
  std::shared_ptr<ImportState> importer;      // installImport: the other media server's cached read and setting lock
  // The status log (admin/status_log.h): made by Start near its end; absent before.
  std::shared_ptr<StatusLog> status;

  std::shared_ptr<AppLife> life = std::make_shared<AppLife>();

  // Seams, each called when set. The encoder detection runs in Start's "encoder detection"
  // task (installCaps sets it); the detection it runs and the announcement on the local
  // network default to the real ones when empty (tests put stand-ins here).
  std::function<void(App&)> detectCaps;
  std::function<norm::Capabilities(App&, const std::string& workDir, const norm::Capabilities* prev)> capsDetector;
  std::function<base::Result<std::function<void()>>(std::string_view name, int port, std::string_view version)>
      announcer;
  // The start-up chore "subtitle files without their stems" (installSubs sets it).
  std::function<void(App&)> scheduleExternalSubs;
  // The start-up chore "photos": portrait photos made again when their cut changed
  // (installImages sets it).
  std::function<void(App&)> recropPhotos;
  // The start-up chore "chapter pictures": the pictures of media that no longer exist
  // deleted (installImages sets it).
  std::function<void(App&)> pruneChapterPictures;
  // The start-up chore "HDR10+": the PQ copies measured before HDR10+ was told apart probed
  // again (installQuality sets it).
  std::function<void(App&)> probeHDR10Plus;
  // The start-up chore "downloads' verdicts": the settled grabs without a verdict judged once
  // (installVerdicts sets it).
  std::function<void(App&)> pastVerdicts;
};

// The data folder when none is given: BRINDEL_DATA, else Brindel under APPDATA, else brindel
// under XDG_DATA_HOME, else .local/share/brindel under the home folder.
std::string defaultDataDir();

// The setting "journal": the size in MB (100 when absent or under 2) and whether debug lines
// are written.
struct JournalSettings {
  int64_t maxMB = 100;
  bool debug = false;
};
JournalSettings journalSettings(App& app);
// Applies the setting "journal" to the console's debug switch and the journal's size.
void applyJournalSettings(App& app);

}  // namespace brindel::server
