#include "server/pipeline/passtotals.h"

#include <algorithm>

#include "base/json.h"
#include "db/db.h"
#include "server/core/app.h"
#include "server/library/sources.h"
#include "server/pipeline/profiles.h"

namespace brindel::server {

void to_json(base::Json& j, const Estimate& e) {
  j = base::Json::object();
  j["per_hour_1080p"] = e.PerHourHD;
  j["per_hour_2160p"] = e.PerHourUHD;
  j["library"] = e.Library;
  j["media"] = e.Media;
  j["source_bytes"] = e.SourceBytes;
  j["capacity"] = e.Capacity;
}

base::Result<Estimate> estimateLibrary(App& app, const norm::Profile& p) {
  Estimate e;
  e.PerHourHD = norm::EstimateBytes(p, 1920, 1080, 2, false, 0, 3600);
  e.PerHourUHD = norm::EstimateBytes(p, 3840, 2160, 6, false, 0, 3600);
  const std::vector<norm::Pass> passes = norm::Passes(p);
  auto estimate = [&passes](int64_t w, int64_t h, bool kept, int64_t bytes, double seconds) {
    return norm::EstimatePasses(passes, w, h, 1, 2, kept, bytes, seconds);
  };

  // Every media with its source file: its display size is the one its analysis found (0×0
  // before the probe); a media without a duration counts as two hours of 1080p.
  auto rows = app.DB->Query(
      "SELECT m.duration, COALESCE(json_extract(m.analysis, '$.disp_w'), 0), "
      "COALESCE(json_extract(m.analysis, '$.disp_h'), 0), COALESCE(f.size, 0), COALESCE(s.mode = 'inbox', 0) "
      "FROM media m JOIN source_files f ON f.fp = m.fp LEFT JOIN sources s ON s.id = m.source_id");
  if (!rows) return base::fail(rows.error());
  while (rows->next()) {
    double seconds = 0;
    int64_t w = 0, h = 0, size = 0, inbox = 0;
    if (auto r = rows->scan(seconds, w, h, size, inbox); !r) return base::fail(r.error());
    if (seconds == 0) seconds = 7200, w = 1920, h = 1080;
    e.Library += estimate(w, h, norm::KeepsOriginal(p, inbox != 0), size, seconds);
    e.SourceBytes += size;
    e.Media += 1;
  }
  if (auto err = rows->err()) return base::fail(*err);
  rows->close();

  // Sources not scanned yet, by a count of their video files.
  if (auto sources = listSources(app)) {
    for (const Source& s : *sources) {
      if (!s.Online || s.Files != 0) continue;
      auto counted = prescan(app, s.Path);
      if (!counted) continue;
      const int64_t files = counted->Files;
      const int64_t each = counted->Bytes / std::max<int64_t>(files, 1);
      e.Library += files * estimate(1920, 1080, norm::KeepsOriginal(p, s.Mode == "inbox"), each, 7200);
      e.SourceBytes += counted->Bytes;
      e.Media += files;
    }
  }

  if (auto& room = profileSeams(app).storesRoom) e.Capacity = room(app);
  return e;
}

}  // namespace brindel::server
