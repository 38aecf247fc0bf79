// An App on a temporary data folder for the chunk tests, with a fake clock, this machine's
// capabilities set by the test, remote workers as rows of `workers`, and the console's lines kept
// (linesWith matches them without their terminal styles).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "console/console.h"
#include "db/db.h"
#include "ff/fixtures.h"
#include "norm/caps.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "support/eventually.h"
#include "support/tempapp.h"

namespace chunks_test {

namespace fs = std::filesystem;
using namespace brindel;
using namespace std::chrono_literals;

// Gives each test an application of its own, along with helpers that put it into a chosen state.
// SetUp registers the configuration hook, opens the application and then redirects the console
// into lines; TearDown undoes this in reverse. The row helpers write to the database directly and
// take their times from the fake clock, so they work only between those two calls. Encoders named
// here are kept by bit depth, 8-bit ones apart from 10-bit ones, and a name not listed counts as
// absent.
inline norm::Capabilities capsWith(std::initializer_list<const char*> eight, std::initializer_list<const char*> ten = {}) {
  norm::Capabilities c;
  c.ffmpeg = "5.1.6";
  for (auto e : eight) c.encoders[e] = true;
  for (auto e : ten) c.encoders10[e] = true;
  return c;
}

class ChunkApp : public ::testing::Test {
 protected:
  // With openLater the application is not opened on construction, which leaves SetUp time to set
  // options.configure. This member must stay ahead of app and clock, which refer into it.
  brindel::testing::TempApp temp{"chunks", {.clockAt = base::fromUnixSeconds(1800000000), .openLater = true}};
  // A reference to the pointer itself, not to the application, because the pointer is filled only
  // when temp.open() runs.
  std::unique_ptr<server::App>& app = temp.app;
  base::FakeClock& clock = temp.clock;
  fftest::TempDir scratch;  // work folders beside the data folder
  fs::path dir{scratch.path};
  // Guards lines, because server threads may log while a test is reading.
  std::mutex linesMu;
  std::vector<console::Record> lines;

  // Lets a derived fixture run without this machine's own worker. It is called from SetUp, when
  // the object is complete, so an override takes effect.
  virtual bool noWorker() const { return false; }

  void SetUp() override {
    temp.options.configure = [this](server::Config& cfg) { cfg.noWorker = noWorker(); };
    temp.open();
    ASSERT_TRUE(app);
    console::setSink([this](const console::Record& r) {
      std::lock_guard lk(linesMu);
      lines.push_back(r);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is removed before the application closes and the
    // members go away.
    console::setSink(nullptr);
    temp.close();
  }

  db::DB& D() { return *app->db; }
  int64_t now() { return server::jobNow(*app); }
  void exec(const std::string& sql) {
    auto r = D().exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // Swaps in a new immutable object instead of changing the current one, so a reader that holds
  // the old pointer keeps a consistent set.
  void setLocal(const norm::Capabilities& c) { app->caps.store(std::make_shared<const norm::Capabilities>(c)); }

  // A remote worker seen `ago` seconds before now; its id.
  int64_t addWorker(const std::string& name, const std::optional<norm::Capabilities>& caps, std::string state = "idle",
                    int64_t ago = 0, std::optional<int64_t> slots = std::nullopt, std::optional<int64_t> reported = std::nullopt) {
    // A worker without capabilities is stored with an empty text, not NULL.
    std::string text = caps ? norm::capabilitiesJSON(*caps) : "";
    auto r = D().exec("INSERT INTO workers (name, token, state, caps, slots, reported_slots, last_seen, created_at) "
                      "VALUES (?, 'hash of ' || ?, ?, ?, ?, ?, ?, 0)",
                      name, name, state, text, slots, reported, now() - ago);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->lastInsertId : 0;
  }

  int64_t addJob(int64_t media = 1, std::string_view state = "running") {
    auto id = server::enqueueIn(D(), "normalize", media, "0", 100);
    EXPECT_TRUE(id) << id.error().message();
    // A new job starts out queued, so only other states need the update. It sets the state column
    // alone, without the steps a real change of state would take.
    if (state != "queued") exec(fmt::format("UPDATE jobs SET state = '{}' WHERE id = {}", state, *id));
    return *id;
  }

  std::vector<console::Record> linesWith(std::string_view part) {
    // Copies the matches while holding the lock, so the caller can go through them as more lines
    // arrive.
    std::lock_guard lk(linesMu);
    std::vector<console::Record> out;
    for (auto& l : lines)
      if (console::plain(l.msg).find(part) != std::string::npos) out.push_back(l);
    return out;
  }
};

using brindel::testsupport::eventually;

}  // namespace chunks_test
