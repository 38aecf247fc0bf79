// A running server with a film and another media, a store holding fixture stems (rows and
// files written by the test: a fragmented MP4 video with its index, one without, WebVTT
// subtitles, a seek-thumbnail pack), two users (1 the administrator, 2 a viewer signed in
// with login()) and a fake clock. "X-Test-User: <id>" signs a request in as that user.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/jsonvalue.h"
#include "e2e.h"
#include "ff/fixtures.h"
#include "mp4/index.h"
#include "mp4/indexjson.h"
#include "pack/pack.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/playback/playercaps.h"
#include "server/playback/plays.h"
#include "server/playback/stems.h"
#include "server/playback/token.h"

namespace playtest {

using namespace brindel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using brindel::testing::mk;

inline constexpr int64_t kNow = 1800000000;
inline constexpr int64_t kFilm = 11, kOther = 12;

// A 2 s 320×180 video in fragmented MP4, made once.
inline const std::string& fragmented() {
  static fftest::TempDir dir;
  static std::string p = [] {
    std::string f = dir.file("video.mp4");
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=2", "-c:v", "libx264", "-preset",
                         "ultrafast", "-g", "25", "-movflags", "frag_keyframe+empty_moov+default_base_moof", f});
    return f;
  }();
  return p;
}

class PlayServer : public brindel::testing::ServerE2E {
 protected:
  void SetUp() override {
    ServerE2E::SetUp();
    catchUpsOver();
  }
  void beforeStart() override {
    hooks();
    if (restarted_) return;
    fill();
  }
  // What every App of the test gets before its start: the clock and the sign-in stand-in.
  virtual void hooks() {
    app_->clock = &clock_;
    // Every file of these tests may be played: what viewers may see has its own suite, and
    // these files are placed on titles only where a test says so.
    app_->play->mediaAllowed = [](server::App& a, const server::User&, int64_t media) {
      int64_t one = 0;
      return a.db->queryRow("SELECT 1 FROM media WHERE id = ?", media).scan(one).has_value();
    };
    // "X-Test-User: <id>" signs the request in as that user, read from the database. A
    // request that carries no sign-in of its own is sent with the user's sign-in row
    // (signIn), so that what it starts names a sign-in that can be closed.
    server::chainHooks(*app_).withUser = [a = app_.get()](http::Handler next) {
      return [a, next](http::ResponseWriter& w, http::Request& r) {
        std::string_view who = r.header("X-Test-User");
        if (!who.empty()) {
          const int64_t id = std::stoll(std::string(who));
          if (auto u = server::getUser(*a, id)) {
            auto p = std::make_shared<server::User>(*u);
            server::setRequestUser(r, {p, p, false});
            if (r.header("Authorization").empty() && r.header("Cookie").empty() && !signIn(id).empty())
              r.headers.add("Cookie", "brindel_session=" + signIn(id));
          }
        }
        next(w, r);
      };
    };
  }
  // The rows and files of the first start.
  void fill() {
    exec("INSERT INTO users(id, username, name, role, created_at) VALUES (1, 'ann', 'Ann', 'admin', 0), "
         "(2, 'bob', 'Bob', 'user', 0)");
    exec("INSERT INTO sessions(token, user_id, created_at, expires_at, last_seen) VALUES (?, 2, 0, ?, 0)", login(),
         kNow + 86400 * 30);
    exec("INSERT INTO sessions(token, user_id, created_at, expires_at, last_seen) VALUES (?, 1, 0, ?, 0)",
         server::tokenHash(signIn(1)), kNow + 86400 * 30);
    store = work.file("store");
    fs::create_directories(store + "/media/fp");
    storeId = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", store);
    for (int64_t m : {kFilm, kOther}) {
      exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", "fp" + std::to_string(m));
      exec("INSERT INTO media(id, fp, rel_path, duration, passes_done, analysis, created_at, updated_at) VALUES (?, "
           "?, ?, 2, 1, '{\"fps\":\"25/1\"}', 0, 0)",
           m, "fp" + std::to_string(m), "Films/" + std::to_string(m) + ".mkv");
    }
    fs::copy_file(fragmented(), store + "/media/fp/video.mp4");
    auto idx = mp4::indexFile(store + "/media/fp/video.mp4");
    ASSERT_TRUE(idx) << idx.error().message();
    index = *idx;
    video = stem(kFilm, "video", "media/fp/video.mp4", "avc1.64000d", 320, 180);
    ASSERT_TRUE(server::setStemIdx(*app_->db, video, mp4::indexJSON(index)));
    fftest::writeFile(store + "/media/fp/sub.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nHello\n");
    vtt = stem(kFilm, "sub", "media/fp/sub.vtt", "vtt");
    fs::copy_file(fragmented(), store + "/media/fp/noindex.mp4");
    noIndex = stem(kFilm, "video", "media/fp/noindex.mp4", "avc1.64000d", 320, 180);
    otherMedia = stem(kOther, "sub", "media/fp/sub.vtt", "vtt");
    ASSERT_TRUE(pack::write(store + "/media/fp/trick.pack", base::Json{{"format", "webp"}, {"count", 2}},
                            std::vector<std::string>{"first", "second!"}));
    trick = stem(kFilm, "trick", "media/fp/trick.pack", "webp");
    ASSERT_TRUE(server::setStemIdx(*app_->db, trick, R"({"format":"webp","count":2})"));
  }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... a) {
    auto r = app_->db->exec(sql, a...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  int64_t stem(int64_t media, const std::string& kind, const std::string& path, const std::string& codec, int w = 0,
               int h = 0) {
    int64_t size = fs::exists(store + "/" + path) && fs::is_regular_file(store + "/" + path)
                       ? static_cast<int64_t>(fs::file_size(store + "/" + path))
                       : 0;
    return exec(
        "INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, width, height, bw_peak, created_at) "
        "VALUES (?, ?, 0, ?, ?, ?, ?, ?, ?, 500000, 0)",
        media, kind, storeId, path, size, codec, w, h);
  }
  // The sign-in tokens of users 1 and 2 (their rows made by fill); "" for another user.
  static std::string signIn(int64_t user) { return user == 1 ? "signin-ann" : user == 2 ? "signin-bob" : ""; }
  static std::string login() { return server::tokenHash(signIn(2)); }
  // A live stream of user 2 on the film, signed in with login(); its token of the kind.
  std::pair<std::shared_ptr<server::PlaySession>, std::string> play(std::string kind = "p", int64_t media = kFilm) {
    auto caps = std::make_shared<server::ClientCaps>();
    caps->video = {"avc1"};
    auto s = server::newSession(*app_, 2, media, "stream", {server::withLogin(login())}, caps);
    std::string t = server::signToken(*app_, {.user = 2, .media = media, .session = s->id, .kind = kind, .login = login()});
    return {s, t};
  }
  // A restart keeps the first start's rows and files.
  void restart() {
    restarted_ = true;
    ServerE2E::restart();
    catchUpsOver();
  }
  http::testkit::Reply get(const std::string& path, std::vector<std::string> headers = {}) {
    return call(mk("GET", path, std::move(headers)));
  }
  void advance(std::chrono::seconds d) { clock_.advance(d); }

  base::FakeClock clock_{base::fromUnixSeconds(kNow)};
  bool restarted_ = false;
  fftest::TempDir work;
  std::string store;
  int64_t storeId = 0, video = 0, vtt = 0, noIndex = 0, otherMedia = 0, trick = 0;
  mp4::Index index;
};

}  // namespace playtest
