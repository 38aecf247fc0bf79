// An App made ready to download for the tests and benchmarks that fetch real torrents:
// acquisitions on, no router and no DHT, one destination folder with room to spare and
// downloads that stop sharing once done.
#pragma once

#include <filesystem>
#include <string>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "server/acquire/switch.h"
#include "server/core/app.h"
#include "server/library/stores.h"
#include "server/torrents/engine.h"
#include "server/torrents/records.h"

namespace brindel::torrenttests {

// The folder, made; false when a setting cannot be stored.
inline bool readyToDownload(server::App& app, const std::filesystem::path& folder) {
  server::keepTorrentsLocal(app);
  if (!db::setSetting(*app.db, "acquisitions", base::Json{{"on", true}, {"terms", 1}})) return false;
  server::acqStart(app);
  std::filesystem::create_directories(folder);
  server::storesOf(app).seams.diskFree = [](const std::string&) -> base::Result<platform::DiskSpace> {
    return platform::DiskSpace{uint64_t(100) << 30, 0};
  };
  server::TorrentSettings ts;
  ts.folders = {folder.string()};
  ts.seed = "stop";
  return bool(db::setSetting(*app.db, "torrents", ts));
}

}  // namespace brindel::torrenttests
