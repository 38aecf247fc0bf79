// Source clean-up: once the files of a source are encoded and identified the administrator may
// delete the source files themselves. The plan lists, for one source, the files that may go
// and counts those that may not; the deletion removes only files of a fresh plan, whatever
// ids are sent. Nothing here deletes on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

struct CleanupItem {
  int64_t mediaID = 0;
  std::string path;   // relative to the source's folder
  int64_t size = 0;   // as recorded in source_paths
  std::string title;  // the title or episode the media is placed on, "" when none
  std::string abs;    // not sent
  std::string fp;     // not sent
};
void to_json(nlohmann::ordered_json& j, const CleanupItem& i);

struct CleanupPlan {
  std::string path;
  std::string mode;  // "watch" or "inbox" (a direct source reads "watch")
  bool keep = false;  // the default profile keeps the source's tracks as an original rendition
  std::vector<CleanupItem> items;
  int64_t bytes = 0;
  int skipped = 0;
  std::vector<std::string> sample;  // the first 8 skipped, by relative path
};
void to_json(nlohmann::ordered_json& j, const CleanupPlan& p);

// The plan of a source, 404 "not found" for an unknown one, or the error of the files query.
base::Result<CleanupPlan> planCleanup(App& app, int64_t sourceId);

// Deletes a source file of the content: the file (one already gone is no error), its
// source_paths row and the subtitle files of origin 'file' of the content inside the video's
// folder (their rows stay), then the folders this emptied up to the source's folder. A
// media played as it is keeps its source: "<path> is played as it is: its source stays".
base::Result<void> removeSourceFile(App& app, const std::string& fp, int64_t sourceId, const std::string& folder,
                                    const std::string& path);

// GET and POST /api/admin/sources/{id}/cleanup.
void apiSourceCleanup(App& app, http::Mux& mux);

}  // namespace brindel::server
