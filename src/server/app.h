// The server: one object built by New from a Config and started by Start. Every
// concern of the server takes the App as its first argument.
#pragma once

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

namespace brindel::server {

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
  Config Cfg;

  base::Context ctx;  // the root context
  base::CancelFunc cancel;
  base::TaskGroup wg;  // every loop and counted task

  std::mutex busyMu;
  std::map<uint64_t, busyItem> busy;

  base::Signal capsDone;

  // The identity under which the memo cache keeps this application's values (its database).
  const void* memoOwner = nullptr;
  // Publishes an event with its JSON data; set once the event hub stands.
  std::function<void(const std::string& kind, const std::string& json)> publish;
};

// The data folder when none is given: BRINDEL_DATA, else Brindel under APPDATA, else brindel
// under XDG_DATA_HOME, else .local/share/brindel under the home folder.
std::string DefaultDataDir();

}  // namespace brindel::server
