// The files behind download links: the chosen stems copied, never encoded, into one MP4 or
// Matroska file in the data folder's tmp folder by ffmpeg. One file serves every download of
// the same stems in the same order and container; at most two remuxes run at once in the
// server, each only when the volume has room for it beside what the running ones still have
// to write. The link serves the file through the download's throttled writer; the hourly
// sweep deletes files nobody used for three hours and "dl-*" leftovers. docs/downloads.md
// names the paths.
//
// Threads: every function may be called from any task. The files' mutex guards the table
// and each file's `used` and `readers`, and is never held across ffmpeg or file I/O; the
// writing mutex makes the free-space check and the entry into the writing set one step.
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

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "http/server.h"
#include "server/downloads/options.h"

namespace brindel::server {

class App;
struct User;

// One prepared or preparing file.
struct DlFile {
  std::string path;                // the finished file
  std::atomic<int64_t> expect{0};  // the sum of the input stems' sizes
  base::Signal done;               // fired once, when the preparation ends
  std::optional<base::Error> err;  // written before done fires, read after it
  base::SysTime used{};            // under the files' mutex
  int readers = 0;                 // under the files' mutex

  std::string partialPath() const { return path + ".part"; }
  // 1 once done (also after a failure); else the part file's size over expect, at most 0.99
  // (0 when either is unknown).
  double progress() const;
};

struct DownloadsState {
  DlSelections selections;

  std::mutex filesMu;
  std::map<std::string, std::shared_ptr<DlFile>> files;  // by cache key, under filesMu

  std::mutex writingMu;
  std::set<std::shared_ptr<DlFile>> writing;  // the files whose remux runs, under writingMu

  // The remux places: two at once in the server.
  std::shared_ptr<base::Chan<char>> turns = std::make_shared<base::Chan<char>>(2);
};
DownloadsState& downloadsOf(App& app);

// "mkv-[101 102 215]": the container and the stems in output order.
std::string dlKey(const DlSelection& sel);
// The file of the key: tmp/"dl-" + 16 hex digits of its SHA-1 + "." + container.
std::string dlPath(App& app, const DlSelection& sel);

// The selection's file, its remux started in the background when the table has none (or,
// with again, when the one it has failed). Never waits for the remux.
std::shared_ptr<DlFile> prepareDownload(App& app, bool again, const DlSelection& sel);
// Copies the selection's stems into the file's part file and renames it into place.
base::Result<void> remuxDownload(App& app, DlFile& f, const DlSelection& sel);
// The remux's ffmpeg arguments (after the program), adding the stems' sizes to expect:
// the not-found error for a stem that is not the media's.
base::Result<std::vector<std::string>> remuxArgs(App& app, DlFile& f, const DlSelection& sel);
// The bytes a remux of `expect` bytes needs while the writing set holds the others (the
// caller holds the writing mutex): expect + 1 GiB + what each running one still has to write.
int64_t bytesNeeded(const DownloadsState& st, const DlFile& f);

// GET /api/download/progress/{id}: {"progress", "ready", "error" when it failed}.
base::Result<base::Json> downloadProgress(App& app, const User& u, int64_t id);
// GET /dl/{tok}/{name}: the file; the name segment is never read.
void serveDownload(App& app, http::ResponseWriter& w, http::Request& r);
// Serves a selection's file as an attachment named by the selection, through the session's
// throttled writer (ranges, date preconditions).
void serveAttachment(App& app, http::ResponseWriter& w, http::Request& r, std::shared_ptr<PlaySession> s,
                     const DlSelection& sel, const std::string& path, const char* type);

// The source file itself behind a download link: 404 "404 page not found" for a media that
// is gone, 503 "its file is unavailable" when its file cannot be found or opened.
void serveSource(App& app, http::ResponseWriter& w, http::Request& r, std::shared_ptr<PlaySession> s,
                 const DlSelection& sel);

// Forgets files unused for 3 h and deletes them, then "dl-*" leftovers older than 10 min.
void sweepDownloads(App& app);

// The download routes under requireUser, and the link.
void apiDownloads(App& app, http::Mux& mux);
// Makes the downloads' state and registers the sweep.
void installDownloads(App& app);

}  // namespace brindel::server
