// Library sources: the folders the administrator gives the server, each watched (its files
// stay and are encoded), an inbox (its files go once encoded) or direct (a watched folder
// whose files are served as they are). Every video file in a source becomes a media, known
// by the fingerprint of its content; this file keeps the sources, the import of one stable
// file, the resolution of a fingerprint back to a readable file, the folder browser of the
// administration pages and the registrar of their routes.
//
// Threads: every function may be called from any task. The path cache of resolvePath has
// a lock of its own (in SourcesState), held only around the map, never while reading files
// or the database, and never together with the scanner's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// One source as the administrator's pages see it.
struct Source {
  int64_t id = 0;
  std::string path;
  std::string mode;  // "watch", "inbox", or "direct" when the direct flag is set
  bool enabled = true;
  int64_t lastScan = 0;  // 0: never scanned
  int files = 0;
  int64_t bytes = 0;
  bool online = true;
  std::string watch;  // "events", "poll", or "" before the scanner's first look
  int ready = 0;
  int pending = 0;
  int failed = 0;
  int checking = 0;
  int readOnly = 0;    // left out of the JSON when 0
  int unreadable = 0;  // left out of the JSON when 0
};
void to_json(nlohmann::ordered_json& j, const Source& s);

struct PrescanResult {
  int files = 0;
  int64_t bytes = 0;
};
void to_json(nlohmann::ordered_json& j, const PrescanResult& p);

// The 18 extensions (".mkv", ".mp4" …) taken as video, lower case with the point.
const std::vector<std::string>& videoExtensions();
// Whether the lower-cased extension of the name (from its last ".") is a video one.
bool isVideoName(std::string_view name);

// What an import tells the subtitle files beside a video: the folders' lists of files (a
// folder's path → the subtitle and video files in it, in walk order), the external
// subtitle rows already recorded by (fingerprint, path), and the dropped keys per fingerprint.
struct KnownSidecar {
  std::string lang;
  bool forced = false;
  bool sdh = false;
  bool named = false;
  bool forcedNamed = false;
};
using FolderFiles = std::map<std::string, std::vector<std::string>>;
using KnownSidecars = std::map<std::pair<std::string, std::string>, KnownSidecar>;
using DroppedKeys = std::map<std::string, std::set<std::string>>;

// The source an imported file was found in.
struct ImportSource {
  int64_t id = 0;
  std::string path;  // its folder
  std::string mode;  // "watch", "inbox" or "direct"
};

// What the sources need of the scanner, the title model's change hooks, the subtitle files
// beside sources and identification. Each is called when set; unset, the step does nothing.
struct SourceSeams {
  // The scanner: a full scan soon; and a source's file was used now.
  std::function<void(App&)> trigger;
  std::function<void(App&, int64_t sourceId)> used;
  // The scanner's view of a source: checking, (watch, online) and (read_only, unreadable).
  std::function<void(App&, Source&)> describe;
  // Title model: the files changed; their slots settle again.
  std::function<void(App&, const std::vector<int64_t>& media)> onMediaChanged;
  // Subtitle files beside a video, recorded for its fingerprint.
  std::function<void(App&, std::string_view fp, std::string_view path, const FolderFiles&, KnownSidecars&,
                     const DroppedKeys&)>
      sidecarsOf;
  // The OpenSubtitles movie hash of the file, stored once per fingerprint.
  std::function<void(App&, std::string_view fp, std::string_view path)> rememberMovieHash;
  // Identification queued again for the media (empty hint).
  std::function<base::Result<void>(App&, const std::vector<int64_t>& media)> reidentify;
  // The clean-up plan's labels of titles and episodes by work id.
  std::function<std::map<int64_t, std::string>(App&, const std::vector<int64_t>& works)> workTitles;
};

// One entry of the path cache.
struct ResolvedPath {
  std::string path;
  int64_t sid = 0;
  int64_t size = 0;
  base::MonoTime at{};
};

// The state of the sources held by the App.
struct SourcesState {
  std::mutex mu;  // the path cache only
  std::unordered_map<std::string, ResolvedPath> cache;
  SourceSeams seams;
};
SourcesState& sourcesOf(App& app);

// Makes the sources' state and sets settleLayout into the job runner's start (after installJobs).
void installSources(App& app);

// ---- Sources ---------------------------------------------------------------------------

base::Result<std::vector<Source>> listSources(App& app);
// The shared 404 "not found" when there is no such source.
base::Result<Source> getSource(App& app, int64_t id);
// Checks, adds and asks for a scan; the new id or a refusal (an apiError).
base::Result<int64_t> newSource(App& app, std::string_view path, std::string_view mode);
base::Result<Source> addSource(App& app, std::string_view path, std::string_view mode);
// Counts the video files under the folder, for at most `limit` (20 s for the route).
base::Result<PrescanResult> prescan(App& app, const std::string& path, base::Duration limit = std::chrono::seconds(20));
// After source paths were removed: the media of these fingerprints that have no path left
// go to the title model's change hook.
void pathsGone(App& app, const std::vector<std::string>& fps);
// The setting scan_interval: 60 minutes when missing, undecodable or 0; 0 (only when asked)
// when negative; else its minutes.
base::Duration pollEvery(App& app);

// ---- Fingerprints and import ------------------------------------------------------------

struct Fingerprint {
  std::string fp;    // 40 lower-case hexadecimal digits
  int64_t size = 0;  // as the open file reported it
};
// The SHA-256 over the 8-byte big-endian size and the file's bytes (the whole file up to
// 3,670,016 bytes; beyond, 1 MiB at the start, 8 × 64 KiB at size × i / 9 and the last MiB),
// cut to its first 40 hexadecimal digits. Reads at most 2.5 MiB through one 64 KiB buffer.
base::Result<Fingerprint> fingerprint(const std::string& path);
// The SHA-256 of the whole file as 64 lower-case hexadecimal digits.
base::Result<std::string> fullHash(const std::string& path);

// Imports one stable file: its content, its place and, for a new content, a media row and
// its "probe" job in one transaction; then what follows for a content already known.
base::Result<void> importFileIn(App& app, const std::string& path, int64_t size, int64_t mtime,
                                const FolderFiles& folders, KnownSidecars& known, const DroppedKeys& dropped,
                                const ImportSource& src);

// A current path of a file with that content, or the error "source unavailable"; marks its
// source as used.
base::Result<std::string> resolvePath(App& app, std::string_view fp);
// Empties the path cache.
void forgetResolved(App& app);

// ---- The folder browser -------------------------------------------------------------------

// {path (cleaned), parent ("" at the root), dirs (sub-folders not beginning with ".", in name
// order; null when none)}; the home folder when the path is empty.
base::Result<nlohmann::ordered_json> fsBrowse(std::string_view path);
// {path (the nearest existing folder), free, total}.
base::Result<nlohmann::ordered_json> fsSpace(std::string_view path);
// Creates one folder and answers its listing.
base::Result<nlohmann::ordered_json> fsMkdir(std::string_view path, std::string_view name);

// The routes of the sources, the poll setting, scans, prescans and the folder browser.
void apiSources(App& app, http::Mux& mux);

}  // namespace brindel::server
