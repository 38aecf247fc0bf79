// The administrator's page of one media file: what every subsystem knows of it, gathered in
// one answer (MediaDetail), and the search of media files by path. Everything here only
// reads; a failed read or a missing piece leaves its members empty and the answer still comes,
// but for the media row itself.
//
// Threads: every function may be called from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsonvalue.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// How a media delivered as it is plays. JSON in field order: "ready", "failed" (left out when
// empty), "source" (likewise), "video" (left out when absent), "audio", "live", "hardware".
struct DirectView {
  bool ready = false;
  std::string failed;  // not ready, and the newest "direct" job failed: its error
  std::string source;  // codec name of the source's first video stream that is no picture
  std::optional<base::Json> video;
  base::Json audio = base::Json::array();  // the tracks with "source" (the probe's codec) and "key"
  std::vector<int64_t> live;               // heights of the on-the-fly qualities, ascending
  bool hardware = false;                   // a working encoder of a family other than "software"
};
void to_json(base::Json& j, const DirectView& v);

DirectView mediaDirectView(App& app, int64_t media, std::string_view fp);

// The answer of GET /api/admin/media/{id}, its members in the order they are written (the
// records of the rooms that own them are kept as JSON).
struct MediaDetail {
  int64_t id = 0;
  std::string relPath, fp;
  std::optional<std::vector<std::string>> paths;  // null when none
  base::Json parsed, analysis;                     // the stored JSON; null when NULL, empty or not JSON
  double duration = 0;
  int64_t passes = 0, total = 0;
  std::string state, ident, work, profile;
  base::Json stems = base::Json::array();
  base::Json jobs = base::Json::array();
  int64_t poster = 0;
  std::string profileChoice, typeProfile = "default", currentProfile;
  std::vector<std::string> profiles;
  base::Json subtitles = base::Json::array();
  base::Json translating = base::Json::array();
  std::vector<std::string> missingSubs, wantedSubs;
  bool openSubs = false;
  base::Json commentary = base::Json::object();
  base::Json stt = base::Json::array();
  base::Json transcribing = base::Json::object();
  std::string aiModel;
  std::vector<std::string> transLangs;
  int64_t transSource = 0;
  std::optional<base::Json> chapterNames;
  bool unnamedChapters = false, noChapters = false;
  std::string chapterModel, ocrModel;
  std::optional<DirectView> direct;
};
void to_json(base::Json& j, const MediaDetail& d);

// 404 "not found" when no media has the id; another read error of its row as it is.
base::Result<MediaDetail> mediaDetail(App& app, int64_t media);

// Up to 200 media whose rel_path holds q (LIKE-escaped), newest id first: "id", "rel_path",
// "passes_done", "passes_total", "norm_state", "ident_state".
base::Result<base::Json> mediaSearch(App& app, std::string_view q);

// GET /api/admin/media/{id} and GET /api/admin/media.
void apiMediaDetail(App& app, http::Mux& mux);

}  // namespace brindel::server
