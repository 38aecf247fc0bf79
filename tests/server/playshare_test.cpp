// A playback under the upload budget, over the real server: admission takes its cap from the
// bandwidth manager (lowered to the user's max_kbps), and the stem bytes of a remote player
// go out at its share of the upload while a local player reads at once. The clock is the
// App's fake one: a throttled reader waits on its timers, so the test moves time only while
// the reader waits, and a reader that needs no time at all was never held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "base/jsonvalue.h"
#include "http/origin.h"
#include "server/play_fixture.h"
#include "server/playback/bandwidth.h"
#include "server/playback/plays.h"
#include "server/playback/detail/throttle.h"
#include "server/playback/token.h"
#include "support/eventually.h"
#include "db/settings.h"

namespace playshare_test {
namespace {

using namespace playtest;

constexpr const char* kRemote = "X-Forwarded-For: 198.51.100.7";

class PlayShare : public PlayServer {
 protected:
  void budget(int64_t kbps) {
    ASSERT_TRUE(db::setSetting(*app_->db, "bandwidth", base::Json{{"upload_kbps", kbps}}));
    app_->bw->reload();
  }
  // Admits a playback of the film; the token and its session.
  std::pair<std::string, std::shared_ptr<server::PlaySession>> admitted(std::vector<std::string> headers) {
    auto r = get("/api/play/file/" + std::to_string(kFilm), std::move(headers));
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = base::parseJSON(r.body);
    if (r.status != 200 || !j) return {};
    std::string tok = (*j)["token"];
    auto t = server::parseToken(*app_, tok);
    EXPECT_TRUE(t);
    return {tok, t ? server::getSession(*app_, t->session) : nullptr};
  }
  // The server counts a piece once its write returned, which may be after the client has
  // read it: the session's bytes, once they reach n or 10 s have passed.
  static int64_t counted(const server::PlaySession& s, int64_t n) {
    brindel::testsupport::eventually([&] { return s.bytes.load() >= n; }, std::chrono::seconds(10), std::chrono::milliseconds(1));
    return s.bytes.load();
  }
  // A stem of n random bytes of the film.
  int64_t blob(int64_t n) {
    std::string bytes(size_t(n), '\0');
    std::mt19937 rng(7);
    for (char& c : bytes) c = char(rng());
    fftest::writeFile(store + "/media/fp/blob.mp4", bytes);
    return stem(kFilm, "video", "media/fp/blob.mp4", "avc1.64001f", 1280, 720);
  }
};

TEST_F(PlayShare, AdmissionTakesItsCapFromTheBudgetAndTheUsersLimit) {
  struct Case {
    const char* name;
    int64_t budget;
    bool remote;
    int maxKbps;
    int cap;
  } cases[] = {
      {"no budget", 0, true, 0, 0},
      {"a small budget: at least 600", 300, true, 0, 600},
      {"the budget", 10000, true, 0, 10000},
      {"a local player", 10000, false, 0, 0},
      {"the user's limit below the budget", 10000, true, 4000, 4000},
      {"the user's limit above the budget", 3000, true, 8000, 3000},
      {"the user's limit without budget", 0, true, 4000, 4000},
      {"the user's limit for a local player", 10000, false, 4000, 4000},
  };
  for (const auto& c : cases) {
    budget(c.budget);
    exec("UPDATE users SET limits = ? WHERE id = 2",
         c.maxKbps ? "{\"max_kbps\":" + std::to_string(c.maxKbps) + "}" : std::string("{}"));
    server::invalidateUserCache(*app_);
    std::vector<std::string> h = {"X-Test-User: 2", "Authorization: Bearer signin-bob"};
    if (c.remote) h.push_back(kRemote);
    auto [tok, s] = admitted(h);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->capKbps, c.cap) << c.name;
    EXPECT_EQ(s->local.load(), !c.remote) << c.name;
  }
}

TEST_F(PlayShare, ARemotePlayerReadsAtItsShareAndALocalOneAtOnce) {
  constexpr int64_t kSize = 1'000'000;
  const int64_t id = blob(kSize);
  budget(1000);  // 125,000 B/s; a stream alone gets 0.95 of it
  constexpr double kShare = 0.95 * 125'000;

  // The administrator on the local network: its bucket only counts, so the whole file goes
  // out while the clock stands still.
  auto [localTok, local] = admitted({"X-Test-User: 1"});
  ASSERT_TRUE(local);
  app_->bw->rebalance();
  const auto still = clock_.mono();
  auto r = get("/s/" + localTok + "/" + std::to_string(id));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(int64_t(r.body.size()), kSize);
  EXPECT_EQ(clock_.mono(), still);
  EXPECT_EQ(counted(*local, kSize), kSize) << "the local player's bytes were counted";

  // A viewer outside: its bucket gets the share, and the reader waits on the App's clock.
  auto [tok, remote] = admitted({"X-Test-User: 2", "Authorization: Bearer signin-bob", kRemote});
  ASSERT_TRUE(remote);
  app_->bw->rebalance();
  const size_t idle = clock_.pendingTimers();
  std::atomic<bool> done{false};
  http::testkit::Reply got;
  std::thread reader([&] {
    http::testkit::Client c;
    got = c.call(base_, mk("GET", "/s/" + tok + "/" + std::to_string(id), {kRemote}, std::nullopt, 120000));
    done = true;
  });
  // Time moves only while someone more than the idle loops waits on the clock: the reader.
  // (Should a one-shot timer of the App fire meanwhile, nothing would seem to wait: after a
  // second without any change the clock moves anyway, which can only slow the reader.)
  // The request may hold timers of its own, so the count alone does not show the reader
  // waiting: the clock moves at most 10 ms per real millisecond, and once a timer fired it
  // stands until the reader has sent its piece or waits again, so a reader slowed by a busy machine never
  // finds the time run past what its bucket can hold.
  const auto start = clock_.mono();
  auto lastChange = std::chrono::steady_clock::now();
  auto lastAdvance = lastChange - 1ms;
  int64_t lastBytes = -1;
  while (!done) {
    const int64_t b = remote->bytes.load();
    if (b != lastBytes) {
      lastBytes = b;
      lastChange = std::chrono::steady_clock::now();
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastAdvance >= 1ms && (clock_.pendingTimers() > idle || now - lastChange > 1s)) {
      const size_t before = clock_.pendingTimers();
      clock_.advance(10ms);
      lastAdvance = lastChange = now;
      if (clock_.pendingTimers() < before) {
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (!done && remote->bytes.load() == b && clock_.pendingTimers() < before &&
               std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
      }
    } else {
      std::this_thread::yield();
    }
  }
  reader.join();
  ASSERT_EQ(got.status, 200) << got.error;
  ASSERT_EQ(int64_t(got.body.size()), kSize);
  const double seconds = std::chrono::duration<double>(clock_.mono() - start).count();
  // Held: no more than the share over the time plus the first piece, which passes on credit.
  EXPECT_GE(seconds, double(kSize - server::ThrottledWriter::kSlice) / kShare);
  // And not starved: close to the share (the loop "bandwidth" shared it again meanwhile).
  EXPECT_LE(seconds, 1.25 * double(kSize) / kShare);
  EXPECT_EQ(counted(*remote, kSize), kSize);
  auto page = base::parseJSON(get("/api/admin/bandwidth", {"X-Test-User: 1"}).body).value();
  for (const auto& s : page["sessions"])
    if (s["id"] == remote->id) { EXPECT_NEAR(s["limit_kbps"].get<double>(), 8 * kShare / 1000, 0.01); }
}

}  // namespace
}  // namespace playshare_test
