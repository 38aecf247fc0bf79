// Change notifications for folders: the file system tells which entries of a watched folder
// were created, written, removed, renamed or had their attributes changed (inotify here).
// A folder is watched alone, not its sub-folders: a caller that follows a tree adds each
// folder it walks and each folder created later.
//
// Threads: add, remove and watchList may be called from any task. One reader thread per
// watcher turns the kernel's records into messages; close ends it and closes the queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"

namespace brindel::platform {

// What happened to a path (bits of one event).
enum WatchOp : uint32_t {
  WatchCreate = 1,
  WatchWrite = 2,
  WatchRemove = 4,
  WatchRename = 8,
  WatchChmod = 16,
};

struct WatchEvent {
  std::string path;  // the watched folder as it was added, joined with the entry's name
  uint32_t ops = 0;  // WatchOp bits
};

// One message of a watcher: an event, or an error (an overflow of the kernel's queue:
// isWatchOverflow; events were lost and a caller must look at everything again).
struct WatchMsg {
  std::optional<WatchEvent> event;
  std::optional<base::Error> error;
};

bool isWatchOverflow(const base::Error& e);

// The system calls behind a watcher, replaceable so that tests can make the kernel's limits
// happen: init gives the descriptor records are read from (-1 and errno on failure), add
// gives a watch number for a folder (-1 and errno), rm drops one. Unset members are the
// real inotify calls.
struct NotifyCalls {
  std::function<int()> init;
  std::function<int(int fd, const char* path, uint32_t mask)> add;
  std::function<int(int fd, int wd)> rm;
};

class Watcher {
 public:
  virtual ~Watcher() = default;
  // Watches one folder. Refusals carry the system's reason, such as "no space left on
  // device" when the system's number of watches is used up.
  virtual base::Result<void> add(const std::string& dir) = 0;
  // Stops watching the folder (nothing when it is not watched).
  virtual void remove(const std::string& dir) = 0;
  // The folders watched now.
  virtual std::vector<std::string> watchList() const = 0;
  // Events and errors in the order they came; closed once the watcher is closed.
  virtual base::Chan<WatchMsg>& messages() = 0;
  // Ends the reader and closes the queue; calling it again does nothing.
  virtual void close() = 0;
};

// A watcher over inotify, or the error of making one.
base::Result<std::shared_ptr<Watcher>> newWatcher(NotifyCalls calls = {});

}  // namespace brindel::platform
