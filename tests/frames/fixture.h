// An App on a temporary data folder with one store, and the rows and files the frames tests
// need: media (with an analysis when given), stems, seek-thumbnail packs of pictures made by
// libvips, and films whose slots make their media visible.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "ff/fixtures.h"
#include "db/db.h"
#include "pack/pack.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/playback/stems.h"
#include "support/tempapp.h"

namespace framestest {

namespace fs = std::filesystem;
using namespace brindel;

// A fragmented MP4 rendition of 10 s at 320 × 180 with a fragment a second, made once.
inline const std::string& rendition() {
  static fftest::TempDir dir;
  static std::string p = [] {
    std::string f = dir.file("video.mp4");
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=10", "-c:v", "libx264", "-preset",
                         "ultrafast", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0", "-movflags",
                         "frag_keyframe+empty_moov+default_base_moof", f});
    return f;
  }();
  return p;
}

struct Library {
  explicit Library(server::App& app) : app(app) {
    store = (fs::path(app.cfg.dataDir) / "store").string();
    fs::create_directories(store);
    storeId = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", store);
  }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... a) {
    auto r = app.db->exec(sql, a...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // A media row of a source file of that fingerprint; analysis JSON or NULL when empty.
  int64_t media(const std::string& analysis = "") {
    const std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    if (analysis.empty())
      return exec("INSERT INTO media(fp, rel_path, duration, passes_done, created_at, updated_at) VALUES (?, ?, 600, 1, 0, 0)",
                  fp, fp + ".mkv");
    return exec("INSERT INTO media(fp, rel_path, duration, passes_done, analysis, created_at, updated_at) VALUES (?, ?, "
                "600, 1, ?, 0, 0)",
                fp, fp + ".mkv", analysis);
  }
  // A stem of the file at rel in the store (its size read from the file, 0 when missing).
  int64_t stem(int64_t media, const std::string& kind, const std::string& rel, const std::string& codec = "", int w = 0,
               int h = 0, int pass = 0) {
    const fs::path p = fs::path(store) / rel;
    std::error_code ec;
    const int64_t size = fs::is_regular_file(p, ec) ? int64_t(fs::file_size(p)) : 0;
    return exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, width, height, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
                media, kind, pass, storeId, rel, size, codec, w, h);
  }
  // A pack of the parts at rel with the meta, as a trick stem of the media with that index.
  int64_t pack(int64_t media, const std::string& rel, const base::Json& meta, const std::vector<std::string>& parts,
               int pass = 0) {
    const fs::path p = fs::path(store) / rel;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(pack::write(p, meta, parts));
    const int64_t id = stem(media, "trick", rel, "", 0, 0, pass);
    EXPECT_TRUE(server::setStemIdx(*app.db, id, meta.dump()));
    return id;
  }
  std::string path(const std::string& rel) const { return (fs::path(store) / rel).string(); }
  // A running job row of the kind for the media, as its handler gets it.
  server::Job job(const std::string& kind, int64_t media, const std::string& arg = "") {
    server::Job j;
    j.id = exec("INSERT INTO jobs(kind, ref, arg, state, priority, created_at) VALUES (?, ?, ?, 'running', 40, 0)", kind,
                media, arg);
    j.kind = kind;
    j.ref = media;
    j.arg = arg;
    return j;
  }

  server::App& app;
  std::string store;
  int64_t storeId = 0;
  int files = 0;
};

}  // namespace framestest
