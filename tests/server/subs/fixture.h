// The subtitle room's tests: an App made by New (every concern installed, nothing started)
// on a temporary data folder, one store with room, a source folder, and one media whose
// stems and external subtitle rows a test writes directly. Jobs run by calling their handler
// in the test's thread with the App's own context, so the App's ffmpeg runs them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/tx.h"
#include "ff/fixtures.h"
#include "http/events.h"
#include "http/mux.h"
#include "http/recorder.h"
#include "http/request.h"
#include "server/accounts/users.h"
#include "platform/disk.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/jobs/runner.h"
#include "server/library/storednames.h"
#include "server/library/stores.h"
#include "support/tempapp.h"

namespace substest {

using namespace brindel;
namespace fs = std::filesystem;

// A fingerprint whose subtitle folder is "ab".
inline constexpr const char* kFP = "ab00000000000000000000000000000000000001";

struct SubsFixtureOptions {
  std::string ffmpegDir;  // the App's ffmpeg folder; empty: the machine's
};

// The request as an administrator sends it through the routes: status and body.
inline std::pair<int, std::string> serveAdmin(http::Mux& mux, const std::string& method, const std::string& target,
                                              const std::string& body = "") {
  auto r = http::Request::make(method, target, body);
  r.headers.set("X-Brindel", "1");
  if (!body.empty()) r.headers.set("Content-Type", "application/json");
  auto u = std::make_shared<server::User>();
  u->id = 1;
  u->username = "root";
  u->role = "admin";
  server::setRequestUser(r, {u, u, false});
  http::Recorder w;
  mux.serve(w, r);
  w.finish();
  return {w.status, w.body};
}

class SubsApp {
 public:
  explicit SubsApp(SubsFixtureOptions o = {})
      : temp("subs", {.configure = [o](server::Config& c) { c.ffmpegDir = o.ffmpegDir; }}) {
    app = temp.app.get();
    if (!app) return;
    server::storesOf(*app).seams.diskFree = [](const std::string&) -> base::Result<platform::DiskSpace> {
      return platform::DiskSpace{uint64_t(1) << 40, uint64_t(1) << 41};
    };
    // The store lies two levels below the test's folder, so that "../../x" from its root
    // names a file of the test's folder.
    storeDir = tmp.file("one/store");
    sourceDir = tmp.file("source");
    fs::create_directories(fs::path(storeDir) / "media" / kFP);
    fs::create_directories(sourceDir);
    storeId = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", storeDir);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1000, 0)", kFP);
    media = exec("INSERT INTO media(fp, rel_path, passes_done, passes_total, created_at, updated_at) "
                 "VALUES (?, 'film.mkv', 1, 1, 0, 0)",
                 kFP);
    events = app->events->subscribe();
  }

  // A stem of the media with a file in the store at media/<fp>/<name>; its id.
  struct StemSpec {
    std::string kind = "sub";
    std::string origin = "source";
    std::string lang = "fr";
    std::string codec = "vtt";
    int track = 2;
    int pass = 0;
    bool forced = false, sdh = false;
    int forAudio = 0;
    int64_t extSub = 0;
    std::string name;  // default: "s<n>.<codec>"
  };
  int64_t stem(StemSpec s) {
    if (s.name.empty()) s.name = "s" + std::to_string(++named_) + "." + s.codec;
    const std::string rel = std::string("media/") + kFP + "/" + s.name;
    put(storeDir + "/" + rel, "stem " + s.name + "\n");
    server::StemInfo info;
    info.forced = s.forced;
    info.sdh = s.sdh;
    info.forAudio = s.forAudio;
    info.track = s.origin == "external" ? -1 : s.track;
    info.subKind = s.codec;
    return exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, info, origin, ext_sub, "
                "created_at) VALUES (?, ?, ?, ?, ?, 10, ?, ?, ?, ?, NULLIF(?, 0), 0)",
                media, s.kind, s.pass, storeId, rel, s.codec, s.lang, db::jsonString(info), s.origin, s.extSub);
  }
  // An external row; its file is written at path unless path is empty.
  struct RowSpec {
    std::string origin = "file";
    std::string extID;  // empty: NULL
    std::string path;
    std::string lang = "fr";
    bool forced = false;
    int64_t audio = -1;  // the audio stream; −1: NULL
    std::string body = "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n";
  };
  int64_t row(const RowSpec& r) {
    if (!r.path.empty() && !r.body.empty()) put(r.path, r.body);
    return exec("INSERT INTO external_subs(fp, origin, path, lang, forced, ext_id, audio, added_at) "
                "VALUES (?, ?, ?, ?, ?, NULLIF(?, ''), NULLIF(?, -1), 0)",
                kFP, r.origin, r.path, r.lang, r.forced, r.extID, r.audio);
  }
  // Writes a file, making its folders.
  static void put(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    fftest::writeFile(path, body);
  }
  // A file of the server's subtitle folder, of the source folder, of the store.
  std::string subsFile(const std::string& name) const { return temp.dir.string() + "/subtitles/ab/" + name; }
  std::string sourceFile(const std::string& name) const { return sourceDir + "/" + name; }
  std::string storeFile(const std::string& name) const { return storeDir + "/media/" + kFP + "/" + name; }

  // Runs a job of the kind on the media (with the argument) through its installed handler, as
  // the runner would, with the App's context.
  base::Result<void> runKind(const std::string& kind, const std::string& arg = "") {
    server::Job j;
    j.id = exec("INSERT INTO jobs(kind, ref, arg, state, attempts, created_at) VALUES (?, ?, ?, 'running', 1, 0)",
                kind, media, arg);
    j.kind = kind;
    j.ref = media;
    j.arg = arg;
    j.state = "running";
    auto h = app->jobs->handler(kind);
    if (!h) return base::fail("no handler of " + kind);
    return h(*app, app->ctx, j);
  }
  // Runs the "subs" job of the media.
  base::Result<void> runSubs() { return runKind("subs"); }

  // The "media" events published since the last call, as their data's JSON.
  std::vector<std::string> mediaEvents() {
    std::vector<std::string> out;
    while (auto e = events->next(base::MonoTime{})) {
      auto j = base::parseJSON(**e);
      if (j && (*j)["type"] == "media") out.push_back((*j)["data"].dump());
    }
    return out;
  }
  std::set<std::string> dropped() {
    auto v = db::queryCol<std::string>(*app->db, "SELECT key FROM subs_dropped WHERE fp = ?", kFP);
    return {v.begin(), v.end()};
  }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app->db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  template <class T = int64_t, class... A>
  T value(std::string_view sql, const A&... args) {
    T v{};
    auto r = app->db->queryRow(sql, args...).scan(v);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return v;
  }

  fftest::TempDir tmp;
  brindel::testing::TempApp temp;
  server::App* app = nullptr;
  std::string storeDir, sourceDir;
  int64_t storeId = 0, media = 0;
  std::shared_ptr<http::EventQueue> events;

 private:
  int named_ = 0;
};

}  // namespace substest
