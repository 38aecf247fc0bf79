// The downloads of one App followed by hand: acquisitions on, the engine's session on a free
// port of the given address (DHT off), one destination folder whose free room the test sets,
// rows put in the table as an addition would, and the pass called directly on the App's fake
// clock. A fixture that opens the session elsewhere (inside a network namespace) does so before
// the first pass, which then finds it open.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "kelvo/torrent/session.h"
#include "server/acquire/switch.h"
#include "server/core/app.h"
#include "server/library/stores.h"
#include "server/torrents/engine.h"
#include "server/torrents/follow.h"
#include "server/torrents/records.h"
#include "support/nginx.h"
#include "support/tempapp.h"

namespace brindel::torrenttests {

namespace fs = std::filesystem;
inline constexpr int64_t kGiB = int64_t(1) << 30, kMiB = int64_t(1) << 20;

// The console's lines while it lives.
struct Lines {
  std::mutex mu;
  std::vector<std::string> all;
  Lines() {
    console::setSink([this](const console::Record& r) {
      std::lock_guard lk(mu);
      all.push_back(r.msg);
    });
  }
  ~Lines() { console::setSink(nullptr); }
  bool has(const std::string& msg) {
    console::flush();
    std::lock_guard lk(mu);
    return std::find(all.begin(), all.end(), msg) != all.end();
  }
};

class FollowFixture : public ::testing::Test {
 protected:
  // host: where the engine listens (set before SetUp).
  explicit FollowFixture(std::string host = "127.0.0.1") : host(std::move(host)) {}
  void SetUp() override {
    ASSERT_TRUE(db::setSetting(*app->db, "acquisitions", base::Json{{"on", true}, {"terms", 1}}));
    server::acqStart(*app);
    auto& e = server::engineOf(*app);
    e.configured = [h = host](kelvo::SessionConfig& c) {
      c.host = h;
      const int p = testsupport::freePort();
      c.portBegin = static_cast<uint16_t>(p);
      c.portEnd = static_cast<uint16_t>(p + 1);
      c.dhtEnabled = false;
      c.dhtBootstrapNodes.clear();
    };
    fs::create_directories(folder);
    server::storesOf(*app).seams.diskFree = [this](const std::string& p) -> base::Result<platform::DiskSpace> {
      std::lock_guard lk(freeMu);
      auto it = free.find(p);
      if (it == free.end()) return base::fail("statfs " + p + ": no such file or directory");
      return platform::DiskSpace{static_cast<uint64_t>(it->second), 0};
    };
    setFree(folder.string(), 100 * kGiB);
  }
  void TearDown() override { temp.close(); }
  void setFree(const std::string& p, int64_t bytes) {
    std::lock_guard lk(freeMu);
    free[p] = bytes;
  }
  std::shared_ptr<kelvo::Session> session() {
    auto s = server::torrentSession(*app);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  void setSettings(const std::function<void(server::TorrentSettings&)>& f) {
    server::TorrentSettings ts;
    ts.folders = {folder.string()};
    f(ts);
    ASSERT_TRUE(db::setSetting(*app->db, "torrents", ts));
  }
  // The bytes of a .torrent added stopped under the id the engine gives, with a row in state
  // metadata (and the peers an addition stores).
  std::string addFile(const std::string& bytes, const std::string& peers = "") {
    auto s = session();
    if (!s) return "";
    std::istringstream in(bytes);
    kelvo::AddTorrentOptions opt;
    opt.stopped = true;
    auto added = s->addTorrent(in, opt);
    EXPECT_TRUE(added.torrent) << added.error.message();
    const std::string id = added.torrent ? added.torrent->id() : "";
    ++n;
    EXPECT_TRUE(app->db->exec(
        "INSERT INTO torrents (id, state, peers, added_at, queued_at) VALUES (?, 'metadata', ?, ?, ?)", id, peers, n,
        n));
    return id;
  }
  std::string col(const std::string& id, const std::string& c) {
    std::string v;
    (void)app->db->queryRow("SELECT COALESCE(" + c + ", '') FROM torrents WHERE id = ?", id).scan(v);
    return v;
  }
  void pass() { server::followTorrents(*app); }

  std::string host;
  testing::TempApp temp{"follow"};
  std::unique_ptr<server::App>& app = temp.app;
  fs::path folder = fs::path(temp.dir) / "films";
  std::mutex freeMu;
  std::map<std::string, int64_t> free;
  int64_t n = 0;
};

}  // namespace brindel::torrenttests
