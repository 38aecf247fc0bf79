// A running server on 127.0.0.1 port 0 for the end-to-end tests of the server.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "console/console.h"
#include "db/db.h"
#include "base/jsonvalue.h"
#include "db/settings.h"
#include "http/events.h"
#include "http/testkit.h"
#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/accounts/passwords.h"
#include "server/core/app.h"
#include "server/torrents/engine.h"
#include "server/web/http.h"
#include "server/accounts/users.h"
#include "support/eventually.h"
#include "support/tempapp.h"

namespace brindel::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testkit::Call;
using http::testkit::Client;

inline Call mk(std::string method, std::string path, std::vector<std::string> headers = {},
        std::optional<std::string> body = std::nullopt, long timeoutMs = 60000) {
  Call c;
  c.method = std::move(method);
  c.path = std::move(path);
  c.headers = std::move(headers);
  c.body = std::move(body);
  c.timeoutMs = timeoutMs;
  return c;
}

// A running server on 127.0.0.1 port 0, with a stand-in session lookup: the header
// "X-Test-User: admin" or "X-Test-User: viewer" makes the request signed in (as user 1). A
// request without a sign-in of its own is sent with a real session row of user 1 once that
// user's row exists, so that the playbacks and downloads it starts name a sign-in.
class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A test program run by hand, outside CTest, sends nothing off this machine either: the
    // outside services a server reaches by itself point at a closed local port, as CTest's
    // environment (BRINDEL_TEST_ENV in cmake/brindel.cmake) has them, unless already set.
    for (const char* name : {"BRINDEL_MEDIADB_URL", "BRINDEL_SPEEDTEST_BASE", "BRINDEL_CONNECT_API"})
      ::setenv(name, "http://127.0.0.1:9", 0);
    ::setenv("BRINDEL_RELEASE_MANIFEST", "http://127.0.0.1:9/version.json", 0);
    dir_ = fs::temp_directory_path() / ("brindel-e2e-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    start();
  }
  // Stops the server and its App, then starts a new App on the same data folder, as a
  // restart of the process would (beforeStart runs again).
  void restart() {
    server::shutdown(*app_, *srv_);
    serving_.join();
    srv_.reset();
    app_.reset();
    start();
  }
  // A new App on the data folder, started and served.
  void start() {
    server::Config cfg;
    cfg.dataDir = dir_.string();
    cfg.listen = "127.0.0.1:0";
    configure(cfg);
    auto a = server::makeNew(cfg);
    ASSERT_TRUE(a) << a.error().message();
    app_ = std::move(*a);
    app_->detectCaps = nullptr;  // no real encoder detection in these tests
    testing::keepAppLocal(*app_);  // no router asked, no DHT, a port of its own: the App stays here
    // The first-run setup is over unless the test walks through it: the scanner waits for it.
    if (setupDone_) {
      ASSERT_TRUE(db::setSetting(*app_->db, "onboarding", base::Json{{"step", "done"}, {"completed", true}}));
    }
    signedIn_ = false;
    server::chainHooks(*app_).withUser = [this](http::Handler next) {
      return [this, next](http::ResponseWriter& w, http::Request& r) {
        std::string_view who = r.header("X-Test-User");
        if (!who.empty()) {
          auto u = std::make_shared<server::User>();
          u->id = 1;
          u->username = std::string(who);
          u->role = who == "admin" ? "admin" : "user";
          server::setRequestUser(r, {u, u, false});
          if (r.header("Authorization").empty() && r.header("Cookie").empty() && standInSession())
            r.headers.add("Cookie", std::string("brindel_session=") + kStandInToken);
        }
        next(w, r);
      };
    };
    beforeStart();
    server::start(*app_);
    srv_ = server::httpServer(*app_);
    ASSERT_TRUE(srv_->listen("127.0.0.1:0"));
    serving_ = std::thread([this] { (void)srv_->serve(); });
    base_ = "http://" + srv_->addr();
  }
  void TearDown() override {
    if (srv_) server::shutdown(*app_, *srv_);
    if (serving_.joinable()) serving_.join();
    fs::remove_all(dir_);
  }
  http::testkit::Reply call(Call c) { return client_.call(base_, c); }
  // Waits until the start's catch-ups have run (the task leaves the App's group): a test
  // whose fake clock stands far from the files' times must not write beside their sweep,
  // which takes a fresh temporary file for an old leftover.
  void catchUpsOver() {
    auto listed = [&] {
      auto n = app_->wg.names();
      return std::find(n.begin(), n.end(), "catch-ups") != n.end();
    };
    brindel::testsupport::eventually([&] { return !listed(); });
    ASSERT_FALSE(listed()) << "the catch-ups never ended";
  }
  // Runs before New: what a test changes in the configuration goes here.
  virtual void configure(server::Config&) {}
  // Runs between New and Start: job kinds and seams a test puts in go here.
  virtual void beforeStart() {}

  // The stand-in's session row of user 1, made once the user's row exists.
  static constexpr const char* kStandInToken = "e2e-stand-in-sign-in";
  bool standInSession() {
    std::lock_guard lk(signInMu_);
    if (signedIn_) return true;
    int64_t one = 0;
    if (!app_->db->queryRow("SELECT 1 FROM users WHERE id = 1").scan(one)) return false;
    signedIn_ = static_cast<bool>(
        app_->db->exec("INSERT OR IGNORE INTO sessions(token, user_id, created_at, expires_at, last_seen) "
                       "VALUES (?, 1, 0, ?, 0)",
                       server::tokenHash(kStandInToken), int64_t{1} << 40));
    return signedIn_;
  }

  bool setupDone_ = true;  // SetUp stores the setup as complete
  std::mutex signInMu_;
  bool signedIn_ = false;
  fs::path dir_;
  std::unique_ptr<server::App> app_;
  std::unique_ptr<http::Server> srv_;
  std::thread serving_;
  std::string base_;
  Client client_;
};

}  // namespace brindel::testing
