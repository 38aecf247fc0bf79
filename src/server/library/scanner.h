// The scanner: keeps the library in step with the enabled sources. A source on a local disk
// is followed by change notifications, a network share (or any source when notifications
// fail) is looked at periodically; a source's tree is walked when it is due, each new or
// changed video file waits until it has stayed unchanged for the stability time and is then
// imported (sources.h), subtitle files beside videos are recorded (sidecars.h), and paths that
// vanished are removed. docs/scanner.md names the functions on each path.
//
// Threads: two tasks of the App's wait group (the scan loop, the only one that runs passes,
// and the watch loop); the HTTP handlers, resolvePath and the downloads call trigger, arrived,
// used and the readers. ScannerState::mu guards the maps and every SrcWatch; it is never held
// while walking, fingerprinting or writing the database, and never together with the path
// cache's lock. ScannerState::busy serialises passes (order: busy, then mu).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "platform/watch.h"

namespace brindel::server {

class App;

// A video file seen new or changed, waiting to stay unchanged.
struct PendingFile {
  PendingFile() = default;
  PendingFile(int64_t size, int64_t mtime, base::SysTime stable) : size(size), mtime(mtime), stable(stable) {}
  int64_t size = 0;
  int64_t mtime = 0;    // Unix seconds
  base::SysTime stable;  // when this size and time were first seen
  int failures = 0;       // imports of these facts that failed in a row
  base::SysTime retryAt{};  // after a failed import: not tried again before
  std::string error;      // the last failure's text (a new text is logged again)
  // The stability rule: unchanged for the stability time, and its time at least that old.
  bool settled(base::SysTime now) const;
  // Settled, and past the back-off of its failed imports.
  bool ready(base::SysTime now) const { return settled(now) && now >= retryAt; }
};

// The wait after the n-th failed import in a row: the stability time (at least 1 s), doubled
// at each failure, at most 10 minutes.
base::Duration importBackoff(int failures);

// The scanner's state of one source.
struct SrcWatch {
  std::string path;
  bool polled = false;   // looked at periodically instead of followed
  bool dirty = false;    // a change was notified or a file arrived
  bool offline = false;  // the folder could not be reached at the last look
  base::SysTime scanned{};  // when the last look began; zero: not looked at yet
  base::SysTime used{};     // when a file of the source was last resolved for use
  int readOnly = 0;
  int unreadable = 0;
  // Folders the last walk was refused (their rights): named once in the log, and looked at
  // alone every minute, or when their attributes change, until they can be read and watched.
  std::vector<std::string> blocked;
  base::SysTime blockedLook{};  // when they were last looked at
  // The timing rule of a pass.
  bool due(base::SysTime now, base::Duration interval, bool hasPending) const;
};

// What the scanner needs of other subsystems; each is used when set.
struct ScannerSeams {
  // Whether the first-run setup is completed; scans wait for it. Unset: completed.
  std::function<bool(App&)> setupDone;
  // Makes the change-notification watcher. Unset: platform::newWatcher().
  std::function<base::Result<std::shared_ptr<platform::Watcher>>()> makeWatcher;
};

struct ScannerState {
  std::mutex mu;  // pending, written, srcs, all, debouncing
  std::map<std::string, PendingFile> pending;
  std::map<std::string, base::SysTime> written;  // put in place by the server itself
  std::map<int64_t, SrcWatch> srcs;
  bool all = false;          // a full scan of every enabled source is asked
  bool debouncing = false;   // the watch loop's 2 s timer runs
  base::Wake kick;           // one slot: kicks made while one waits merge
  std::shared_ptr<platform::Watcher> watcher;  // set by startScanner; absent when none could be made
  std::mutex busy;           // held for the whole of one pass
  uint64_t passes = 0;       // passes ended, under mu (what tests and the console's figures read)
  std::set<std::string> outsideLinks;  // links to files outside the library, logged once each
  ScannerSeams seams;
};
ScannerState& scannerOf(App& app);

// The stability time: BRINDEL_STABLE_SECONDS, 10 s when unset or not an integer; read at each use.
base::Duration stableFor();

// Makes the scanner's state and gives the sources its trigger, used and describe.
void installScanner(App& app);
// Makes the watcher, starts the watch loop when there is one, kicks, and starts the scan loop.
void startScanner(App& app);
// Closes the watcher (the watch loop then ends).
void closeScanner(App& app);

// A full scan of every enabled source, soon.
void trigger(App& app);
// A file or folder the server itself put in place: imported without the stability wait.
void arrived(App& app, const std::string& path);
// The source (by its folder, the longest that equals or holds the path); 0 when none.
int64_t sourceOf(App& app, const std::string& path);
// Pending files that equal the path or lie inside it.
int checking(App& app, const std::string& path);
// ("poll" or "events", online) once the source was looked at; ("", true) before.
std::pair<std::string, bool> state(App& app, int64_t sourceId);
// (readOnly, unreadable) of the source.
std::pair<int, int> rights(App& app, int64_t sourceId);
// A file of the source is in use now.
void used(App& app, int64_t sourceId);
// Stops watching every folder that equals one of the paths or lies inside one.
void unwatch(App& app, const std::vector<std::string>& paths);

// An enabled source as a pass sees it.
struct ScanSrc {
  int64_t id = 0;
  std::string path;
  std::string mode;  // "watch", "inbox" or "direct"
};

// One pass: the sources that are due, in id order. Holds busy throughout.
void scanDue(App& app);
// The quick check of a source's pending files; true when a walk is needed.
bool settlePending(App& app, const ScanSrc& src);
// One look at a source: offline or not, polled or not, then the walk.
void scanOne(App& app, const ScanSrc& src);
// The walk of a source and what follows; gives (the watcher's first refusal, the scan's error).
std::pair<std::optional<base::Error>, std::optional<base::Error>> scanSource(App& app, bool watch, const ScanSrc& src);

}  // namespace brindel::server
