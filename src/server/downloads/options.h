// Downloads: a viewer takes a media home as one file made of its stored renditions (stems).
// downloadOptions lists the stems that may be chosen, startDownload checks a choice and names
// the file, issueDownload issues it as a playback of kind "download" with a play token of
// kind "d" behind the link "/dl/<token>/<name>"; the file itself is made and served by
// files.h. The issued selections live in memory only: a restart forgets every download.
//
// Threads: every function may be called from any request task. The selections' mutex is
// held for the map operations alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "http/mux.h"
#include "http/server.h"
#include "server/playback/context.h"

namespace brindel::server {

class App;
struct User;
struct DownloadsState;

// One stem offered for a download; members left out of the JSON when empty, 0 or false.
struct DLTrack {
  int64_t stemID = 0;
  std::string label;
  std::string lang;
  int64_t kbps = 0;
  int64_t size = 0;
  std::string kind;   // a subtitle's text format: "vtt" or "ass"
  std::string codec;  // codecFamily of the stem's codec
  int height = 0;
  bool hdr = false;
  int channels = 0;
  bool light = false, night = false, forced = false, original = false;
};
void to_json(nlohmann::ordered_json& j, const DLTrack& t);

// A version of the title offered beside the media: the PlayVersion members, then the media
// that plays it (0 when its slot has none).
struct DLVersion {
  PlayVersion V;
  int64_t mediaID = 0;
};
void to_json(nlohmann::ordered_json& j, const DLVersion& v);

// {"video", "audio", "subs" (lists, never null), "versions" (left out when empty)}.
struct DownloadOptions {
  std::vector<DLTrack> video, audio, subs;
  std::vector<DLVersion> versions;
};
void to_json(nlohmann::ordered_json& j, const DownloadOptions& o);

// One issued download.
struct DlSelection {
  int64_t user = 0;  // the acting user (the profile, or the account)
  int64_t media = 0;
  std::vector<int64_t> stems;  // in output order
  std::string container;       // "mp4" or "mkv"; for the source file, its extension
  std::string name;            // the label before the issue; the whole file name after it
  base::SysTime at{};
  bool source = false;  // the source file itself, served unchanged
};

// The selections by download id (the id of its playback session).
struct DlSelections {
  std::mutex mu;
  std::map<int64_t, DlSelection> byID;  // under mu
};

// A codec string's family ("h264", "hevc", …): the pipeline's codecFamily.
// The three-letter code written into files for a language tag: the 19 bibliographic codes
// of the common languages, a three-letter base as it is, else "und".
std::string lang3(std::string_view tag);
// The file name as written in a link: " " %20, "#" %23, "?" %3F, "%" %25; nothing else.
std::string urlPathEscape(std::string_view name);
// The file name of a download: every run of \ / : * ? " < > | and control characters
// becomes one space, the ends are trimmed, then "." and the container.
std::string downloadName(std::string_view title, std::string_view label, std::string_view container);

// The stems of the media the user may download. 404 "not found" when the user may not see
// the media, then 403 "downloads are not allowed for this account".
base::Result<DownloadOptions> downloadOptions(App& app, int64_t media, const User& u);
// POST /api/download/{id}: the choice checked against the options, the selection issued.
base::Result<base::Json> startDownload(App& app, http::Request& r, int64_t media);
// Issues one download (admission of kind "download", its session, its selection, the
// preparation of its file unless it is the source file, the token): {"url", "name", "id"}.
base::Result<base::Json> issueDownload(App& app, http::Request& r, const User& u, DlSelection sel);

// The selection of a download id, when held.
std::optional<DlSelection> heldSelection(App& app, int64_t id);

}  // namespace brindel::server
