// The stores' tests: a Library (an App over a real database) with the job runner, sources
// and stores installed, a fake clock, and "disks" that are folders of a temporary directory
// whose free space the test decides.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/clock.h"
#include "base/jsonvalue.h"
#include "http/events.h"
#include "server/jobs/runner.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/titles_fixture.h"

namespace storetest {

using namespace brindel;
namespace fs = std::filesystem;

constexpr int64_t kGiB = int64_t(1) << 30;

class Stores : public libtest::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    app.clock = &clock;
    app.cfg.dataDir = (dir.path / "data").string();
    fs::create_directories(app.cfg.dataDir);
    app.events = std::make_shared<http::Hub>();
    server::installJobs(app);
    server::installSources(app);
    server::installStores(app);
    server::storesOf(app).seams.diskFree = [this](const std::string& p) -> base::Result<platform::DiskSpace> {
      std::lock_guard lk(mu);
      reads[p]++;
      auto it = disks.find(p);
      if (it == disks.end()) return base::fail(base::ErrorKind::NotFound, "statvfs " + p + ": no such volume");
      return it->second;
    };
  }

  // A folder of the temporary directory (made).
  fs::path folder(const std::string& name) {
    fs::path p = dir.path / name;
    fs::create_directories(p);
    return p;
  }
  // The folder's volume answers with that free space (of 1000 GiB).
  void disk(const fs::path& p, int64_t free) {
    std::lock_guard lk(mu);
    disks[p.string()] = platform::DiskSpace{uint64_t(free), uint64_t(1000 * kGiB)};
  }
  int readsOf(const fs::path& p) {
    std::lock_guard lk(mu);
    return reads[p.string()];
  }
  // A store row for a folder holding media/ on a disk with that free space.
  int64_t store(const std::string& name, int64_t free, int64_t position, int64_t maxSize = 0, bool enabled = true) {
    fs::path p = folder(name);
    fs::create_directories(p / "media");
    disk(p, free);
    return exec("INSERT INTO stores(path, position, max_size, enabled, created_at) VALUES (?, ?, ?, ?, 0)", p.string(),
                position, maxSize, enabled);
  }
  // A stem row of a media in a store (its file is not made).
  int64_t stemRow(int64_t mediaId, int64_t storeId, const std::string& rel, int64_t size, const std::string& kind = "video",
                  int pass = 0) {
    return exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at) VALUES (?, ?, ?, ?, ?, ?, 0)",
                mediaId, kind, pass, storeId, rel, size);
  }
  server::Store listed(int64_t id) {
    auto all = server::listStores(app);
    EXPECT_TRUE(all.has_value());
    if (all)
      for (auto& s : *all)
        if (s.id == id) return s;
    ADD_FAILURE() << "no store " << id;
    return {};
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static base::Json markOf(const fs::path& folder) {
    auto j = base::parseJSON(read(folder / ".brindel-store"));
    return j ? *j : base::Json();
  }
  static std::string fpOf(int n) {
    std::string s = std::to_string(n);
    return std::string(40 - s.size(), 'a') + s;
  }

  base::FakeClock clock;
  std::mutex mu;
  std::map<std::string, platform::DiskSpace> disks;
  std::map<std::string, int> reads;
};

}  // namespace storetest
