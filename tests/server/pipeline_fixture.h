// The pipeline's tests: an App made by New (every concern installed, nothing started), a
// watched source folder and a store in a temporary folder, and films made with ffmpeg's
// lavfi sources, imported as the scanner imports them. The jobs are run by calling their
// handlers, never by the runner.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "db/read.h"
#include "ff/fixtures.h"
#include "http/events.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/jobs/runner.h"
#include "server/library/sources.h"
#include "server/library/stores.h"

namespace pipetest {

using namespace brindel;
namespace fs = std::filesystem;

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    server::Config cfg;
    cfg.DataDir = tmp.file("data");
    auto a = server::New(cfg);
    ASSERT_TRUE(a) << a.error().message();
    app = std::move(*a);
    source = tmp.file("source");
    storeDir = tmp.file("store");
    fs::create_directories(source);
    fs::create_directories(fs::path(storeDir) / "media");
    sourceId = exec("INSERT INTO sources(path, mode, direct, created_at) VALUES (?, 'watch', 0, 0)", source);
    storeId = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", storeDir);
    sub = app->events->subscribe();
  }
  void TearDown() override {
    if (app) server::Close(*app);
  }

  // A film of the source folder made with ffmpeg; the arguments go between the inputs and the file.
  std::string make(const std::string& rel, const std::vector<std::string>& args) {
    std::string p = source + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::vector<std::string> all = args;
    all.push_back(p);
    fftest::ffmpegOrDie(all);
    return p;
  }
  // Two seconds of 320×180 picture and a stereo tone.
  std::string film(const std::string& rel, int seconds = 2) {
    return make(rel, {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=" + std::to_string(seconds), "-f",
                      "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds), "-c:v", "libx264",
                      "-preset", "ultrafast", "-c:a", "aac", "-shortest"});
  }
  // Imports a file of the source folder as the scanner does; its media id.
  int64_t imported(const std::string& rel, const std::string& mode = "watch") {
    server::importSource src{sourceId, source, mode};
    server::folderFiles folders;
    server::knownSidecars known;
    auto r = server::importFileIn(*app, source + "/" + rel, 0, 0, folders, known, {}, src);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    int64_t id = 0;
    EXPECT_TRUE(app->DB->QueryRow("SELECT id FROM media WHERE rel_path = ?", rel).scan(id)) << rel;
    mediaEvents();  // the import's own
    return id;
  }
  // Runs a job's handler in this thread as the runner would: the queued job of that kind,
  // ref and argument, else a new row, is running meanwhile.
  base::Result<void> run(const std::string& kind, int64_t ref, const std::string& arg = "") {
    server::Job j;
    if (!app->DB->QueryRow("SELECT id FROM jobs WHERE kind = ? AND ref = ? AND arg = ? AND state = 'queued'", kind, ref,
                           arg)
             .scan(j.ID))
      j.ID = exec("INSERT INTO jobs(kind, ref, arg, created_at) VALUES (?, ?, ?, 0)", kind, ref, arg);
    exec("UPDATE jobs SET state = 'running', attempts = 1, started_at = 0 WHERE id = ?", j.ID);
    j.Kind = kind;
    j.Ref = ref;
    j.Arg = arg;
    j.State = "running";
    lastJob = j.ID;
    auto h = app->jobs->handler(kind);
    if (!h) return base::fail("no handler of " + kind);
    return h(*app, base::background(), j);
  }
  // The queued jobs as "kind arg priority", in id order.
  std::vector<std::string> queued(int64_t ref) {
    std::vector<std::string> out;
    for (db::Rows& r : db::rowsOf(*app->DB,
                                  "SELECT kind, arg, priority FROM jobs WHERE ref = ? AND state = 'queued' ORDER BY id",
                                  ref)) {
      std::string k, a;
      int64_t p = 0;
      if (r.scan(k, a, p)) out.push_back(k + " " + a + " " + std::to_string(p));
    }
    return out;
  }
  // The "media" events published so far, as "id state" (with " pass N" when present).
  std::vector<std::string> mediaEvents() {
    std::vector<std::string> out;
    while (auto e = sub->next(base::MonoTime{})) {
      auto j = base::parseJSON(**e);
      if (!j || (*j)["type"] != "media") continue;
      const auto& d = (*j)["data"];
      std::string s = std::to_string(d["id"].get<int64_t>()) + " " + d["state"].get<std::string>();
      if (d.contains("pass")) s += " pass " + std::to_string(d["pass"].get<int>());
      out.push_back(s);
    }
    return out;
  }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app->DB->Exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  template <class T = int64_t, class... A>
  T value(std::string_view sql, const A&... args) {
    T v{};
    auto r = app->DB->QueryRow(sql, args...).scan(v);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return v;
  }

  fftest::TempDir tmp;
  std::unique_ptr<server::App> app;
  std::string source, storeDir;
  int64_t sourceId = 0, storeId = 0, lastJob = 0;
  std::shared_ptr<http::EventQueue> sub;
};

}  // namespace pipetest
