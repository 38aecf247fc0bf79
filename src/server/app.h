// The server: one object built by New from a Config and started by Start. Every
// concern of the server takes the App as its first argument.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"

namespace brindel::db {
class DB;
}
namespace brindel::journal {
class Journal;
}
namespace brindel::norm {
struct Capabilities;
}
namespace brindel::http {
class Hub;
class Server;
struct OriginPolicy;
}  // namespace brindel::http

namespace brindel::server {

struct ChainHooks;

class jobRunner;

struct Config {
  std::string DataDir;    // every file of the server lives under it
  std::string Listen;     // the plain HTTP listening address, such as ":7575"
  std::string FFmpegDir;  // a folder holding ffmpeg and ffprobe; empty: beside the program, then PATH
  std::string DevWeb;     // a folder whose files replace the embedded web client
  bool NoWorker = false;  // the local machine takes no part in chunked encoding
};

struct busyItem {
  std::string what;
  base::SysTime since;
};

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Config Cfg;
  std::shared_ptr<db::DB> DB;
  std::string Secret;  // 32 bytes

  base::Clock* clock = &base::realClock();  // the loops' ticks (a fake one in tests)

  base::Context ctx;  // the root context
  base::CancelFunc cancel;
  base::TaskGroup wg;  // every loop and counted task

  std::mutex busyMu;
  std::map<uint64_t, busyItem> busy;

  std::mutex capsMu;
  base::Signal capsDone;  // the start's encoder detection has ended
  // The encoder capabilities in force, absent until first known; replaced under capsMu.
  std::atomic<std::shared_ptr<const norm::Capabilities>> caps;

  // Re-announces the server on the local network after a rename (set once announced).
  std::atomic<std::shared_ptr<std::function<void()>>> renamed;

  std::shared_ptr<http::Hub> events;
  std::shared_ptr<jobRunner> jobs;  // the job runner
  std::shared_ptr<journal::Journal> journal;  // absent when it could not be opened
  std::unique_ptr<http::OriginPolicy> origin;
  std::unique_ptr<ChainHooks> chain;  // the layers later subsystems put into the handler chain

  // The identity under which the memo cache keeps this application's values (its database).
  const void* memoOwner = nullptr;

  // Seams for the steps of start-up whose subsystems are not part of this build yet: each is
  // called when set. The encoder detection (media toolkit) runs in the "encoder detection" task.
  std::function<void(App&)> detectCaps;
};

// The data folder when none is given: BRINDEL_DATA, else Brindel under APPDATA, else brindel
// under XDG_DATA_HOME, else .local/share/brindel under the home folder.
std::string DefaultDataDir();

// Builds the server: folders, journal, ffmpeg, database and migrations, settings, secret.
// On error nothing stays open.
base::Result<std::unique_ptr<App>> New(Config cfg);
// Prints the start summaries and starts every background task and loop.
void Start(App& app);
// Cancels the root context and closes the event hub.
void Stop(App& app);
// The stop after the HTTP server: waits for the loops (5 s), closes the database and the journal.
void Close(App& app);

// Applies the settings "journal" (size limit, debug switch) and "timezone".
void applyJournalSettings(App& app);
bool applyZone(const std::string& zone);

}  // namespace brindel::server
