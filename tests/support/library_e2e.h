// A running server whose outside services are fakes on 127.0.0.1: BRINDEL_TMDB_BASE,
// BRINDEL_OPENSUBTITLES_BASE and BRINDEL_MEDIADB_URL point at the kit's fakes before the
// App is made, with a temporary source folder and store, and media made with ffmpeg's lavfi
// sources. Requests with "X-Test-User: admin" act as the administrator (see ServerE2E).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ff/fixtures.h"
#include "server/e2e.h"
#include "server/library/scanner.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/fakes.h"

namespace brindel::testing {

class LibraryE2E : public ServerE2E {
 protected:
  void SetUp() override {
    tmdbEnv_.emplace("BRINDEL_TMDB_BASE", tmdb.base());
    osEnv_.emplace("BRINDEL_OPENSUBTITLES_BASE", opensubtitles.base());
    mediadbEnv_.emplace("BRINDEL_MEDIADB_URL", mediadb.base());
    source = fs::path(work.path) / "source";
    store = fs::path(work.path) / "store";
    fs::create_directories(source);
    fs::create_directories(store);
    ServerE2E::SetUp();
  }
  void TearDown() override {
    ServerE2E::TearDown();
    mediadbEnv_.reset();
    osEnv_.reset();
    tmdbEnv_.reset();
  }

  // A short film in the source folder at the relative path (folders made as needed): two
  // seconds of lavfi test picture and tone, small.
  std::string makeFilm(const std::string& rel, int seconds = 2) {
    fs::path p = source / rel;
    fs::create_directories(p.parent_path());
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=" + std::to_string(seconds),
                         "-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds), "-c:v",
                         "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest", p.string()});
    return p.string();
  }
  // The store added and the source folder watched, once its watcher runs on file events: what a
  // test that drops media in and waits for the pipeline needs. A failure ends the caller's SetUp.
  void watchSource() {
    auto st = server::addStore(*app_, store.string(), 0);
    ASSERT_TRUE(st) << st.error().message();
    auto s = server::newSource(*app_, source.string(), "watch");
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(testsupport::eventually([&] { return server::state(*app_, *s).first == "events"; },
                                        std::chrono::seconds(60)));
  }
  // The first column of the query's first row (T's zero when there is none).
  template <class T = int64_t, class... A>
  T value(std::string_view sql, const A&... args) {
    T v{};
    (void)app_->db->queryRow(sql, args...).scan(v);
    return v;
  }
  // A JSON call as the administrator.
  http::testkit::Reply admin(const std::string& method, const std::string& path,
                             std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> h = {"X-Test-User: admin", "X-Brindel: 1"};
    if (body) h.push_back("Content-Type: application/json");
    return call(mk(method, path, h, std::move(body)));
  }

  testsupport::FakeTMDB tmdb;
  testsupport::FakeOpenSubtitles opensubtitles;
  testsupport::FakeMediaDB mediadb;
  fftest::TempDir work;
  fs::path source, store;

 private:
  std::optional<testsupport::EnvVar> tmdbEnv_, osEnv_, mediadbEnv_;
};

}  // namespace brindel::testing
