/*
 * Checks which listen addresses lead to an announcement on the local network, and how that
 * announcement follows a rename, a shutdown and a failure. Each test puts a fake announcer into an
 * App before it calls server::announce, since the first announcement is made during that call. It
 * then triggers app.renamed or shuts the server down, and compares the fake's log with the
 * expected order of events.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

#include "console/console.h"
#include "http/server.h"
#include "server/core/announce.h"
#include "server/core/app.h"

using namespace brindel;
using namespace std::chrono_literals;

namespace {

// Stands in for the local network: records each announcement and withdrawal in order.
struct FakeLan {
  std::mutex mu;
  std::vector<std::string> log;
  bool fail = false;
  int n = 0;
  explicit FakeLan(server::App& app) {
    // The announcer and the withdrawals it returns hold a bare pointer to this FakeLan, so it must
    // outlive every call to them.
    app.announcer =
        [this](std::string_view name, int port, std::string_view) -> base::Result<std::function<void()>> {
          std::lock_guard lk(mu);
          if (fail) return base::fail("no route for multicast");
          // Only a successful call takes a number, so "withdraw 2" always belongs to "announce 2".
          int id = ++n;
          log.push_back(fmt::format("announce {} port {} name '{}'", id, port, name));
          return std::function<void()>([this, id] {
            std::lock_guard lk(mu);
            log.push_back(fmt::format("withdraw {}", id));
          });
        };
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    // Emptying the log here means each check sees only what happened since the last take().
    return std::exchange(log, {});
  }
};

struct Served {
  http::IoRuntime io{1};
  http::Server srv{io, [](http::ResponseWriter& w, http::Request&) { http::writeText(w, 200, "ok"); }};
};

void rename(server::App& app) {
  auto f = app.renamed.load();
  // A failed assertion leaves only this helper; the calling test goes on.
  ASSERT_TRUE(f);
  (*f)();
}

TEST(Announce, OnlyAddressesOthersCanReach) {
  // A port that is not a plain number does not stop the announcement: ":80x" is announced with
  // port 0, not 80.
  struct Case {
    const char* listen;
    const char* want;  // nullptr: no announcement
  } cases[] = {
      {"localhost:7575", nullptr},
      {"127.0.0.1:7575", nullptr},
      {"127.9.9.9:80", nullptr},
      {"[::1]:7575", nullptr},
      {"[::ffff:127.0.0.1]:7575", nullptr},
      {"brindel.local", nullptr},  // no port
      {"::1", nullptr},            // a bare IPv6 address is not host and port
      {":7575", "announce 1 port 7575 name ''"},
      {"0.0.0.0:8080", "announce 1 port 8080 name ''"},
      {"192.168.1.5:7575", "announce 1 port 7575 name ''"},
      {"[fe80::1]:80", "announce 1 port 80 name ''"},
      {":http", "announce 1 port 0 name ''"},
      {":80x", "announce 1 port 0 name ''"},
  };
  for (auto& c : cases) {
    server::App app;
    FakeLan lan(app);
    Served s;
    server::announce(app, s.srv, c.listen);
    auto got = lan.take();
    if (c.want) {
      ASSERT_EQ(got.size(), 1u) << c.listen;
      EXPECT_EQ(got[0], c.want) << c.listen;
      EXPECT_TRUE(app.renamed.load()) << c.listen;
    } else {
      EXPECT_TRUE(got.empty()) << c.listen;
      EXPECT_FALSE(app.renamed.load()) << c.listen;
    }
  }
}

TEST(Announce, RenameReplacesAndShutdownEndsItForGood) {
  server::App app;
  FakeLan lan(app);
  Served s;
  server::announce(app, s.srv, ":7575");
  rename(app);
  // The old announcement is withdrawn before the new one is made, so the two never overlap.
  EXPECT_EQ(lan.take(), (std::vector<std::string>{"announce 1 port 7575 name ''", "withdraw 1",
                                                  "announce 2 port 7575 name ''"}));
  (void)s.srv.shutdown(1s);
  EXPECT_EQ(lan.take(), std::vector<std::string>{"withdraw 2"});
  // The callback must still be set after the shutdown, or the assertion in rename() fails.
  rename(app);  // a rename that comes after the server ended announces nothing
  EXPECT_TRUE(lan.take().empty());
}

TEST(Announce, FailuresAreWarnings) {
  std::vector<console::Record> warned;
  std::mutex mu;
  console::setSink([&](const console::Record& r) {
    std::lock_guard lk(mu);
    if (r.level == "warn") warned.push_back(r);
  });
  {
    server::App app;
    FakeLan lan(app);
    lan.fail = true;
    Served s;
    server::announce(app, s.srv, ":7575");
    EXPECT_FALSE(app.renamed.load());  // nothing to renew after a failed first announcement
  }
  {
    server::App app;
    FakeLan lan(app);
    Served s;
    server::announce(app, s.srv, ":7575");
    lan.take();
    // Set after the first announcement has succeeded, so that only the renewal fails.
    lan.fail = true;
    rename(app);
    EXPECT_EQ(lan.take(), std::vector<std::string>{"withdraw 1"});
    lan.fail = false;
    (void)s.srv.shutdown(1s);
    EXPECT_TRUE(lan.take().empty());  // the failed renewal left nothing to withdraw
  }
  // The sink refers to this test's locals and must be gone before they are.
  console::setSink(nullptr);
  std::lock_guard lk(mu);
  // One warning from the failed first announcement and one from the failed renewal, with the same
  // text.
  ASSERT_EQ(warned.size(), 2u);
  for (auto& r : warned) EXPECT_EQ(r.msg, "Not announced on the local network: no route for multicast");
}

}  // namespace
