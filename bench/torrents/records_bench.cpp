// The acquisitions' gate and the downloads' guarded move, each against what it stands on:
// - GET /api/ping through the whole chain with the gate installed and acquisitions on, against
//   the same chain without the gate (aim: at most 1.02×; the gate is one atomic load);
// - torrentTo moving one row between queued and downloading, against a plain UPDATE of the
//   same row's state (aim: at most 1.3×).
// Prints the times and the ratios; never asserts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "http/recorder.h"
#include "server/assembly/server.h"
#include "server/accounts/users.h"
#include "server/acquire/switch.h"
#include "server/torrents/records.h"
#include "server/web/http.h"
#include "support/benchkit.h"

using namespace brindel;

namespace {

using Clk = std::chrono::steady_clock;

// The best of nine rounds of n calls of each side, the sides taken in turn by blocks of 100
// calls within a round, so that both see the same moments of a busy machine; sideB(true)
// before each block of b and sideB(false) after it, untimed.
template <class A, class B>
std::pair<double, double> bestOfRounds(int n, A a, B b, const std::function<void(bool)>& sideB = nullptr) {
  double ta = 1e9, tb = 1e9;
  for (int round = 0; round < 9; ++round) {
    Clk::duration da{}, db{};
    for (int i = 0; i < n; i += 100) {
      const auto t0 = Clk::now();
      for (int j = i; j < i + 100; ++j) a(j);
      da += Clk::now() - t0;
      if (sideB) sideB(true);
      const auto t1 = Clk::now();
      for (int j = i; j < i + 100; ++j) b(j);
      db += Clk::now() - t1;
      if (sideB) sideB(false);
    }
    ta = std::min(ta, std::chrono::duration<double>(da).count() / n);
    tb = std::min(tb, std::chrono::duration<double>(db).count() / n);
  }
  return {ta, tb};
}

int status(const http::Handler& chain) {
  http::Request r = http::Request::make("GET", "/api/ping");
  http::Recorder w;
  chain(w, r);
  w.finish();
  return w.status;
}

}  // namespace

int main() {
  benchkit::NewApp made("torrentrecords");
  server::App& app = *made.app;
  server::User admin;
  admin.id = 1;
  admin.username = "bench";
  admin.role = "admin";
  if (!server::setAcq(app, admin, true, true)) {
    std::printf("acquisitions could not be turned on\n");
    return 1;
  }
  // The dispatcher reads the hook at each request: the side without the gate runs with the
  // hook taken out (switched outside the timed blocks).
  const http::Handler chain = server::handler(app);
  std::function<bool(const http::Request&)> gate = server::chainHooks(app).acquisitionsOff;
  if (status(chain) != 200) {
    std::printf("GET /api/ping failed\n");
    return 1;
  }
  auto [withGate, without] = bestOfRounds(
      50000, [&](int) { (void)status(chain); }, [&](int) { (void)status(chain); },
      [&](bool bare) { server::chainHooks(app).acquisitionsOff = bare ? nullptr : gate; });
  std::printf("GET /api/ping through the gate (on) %.3f µs; without the gate %.3f µs; ratio %.3f (aim <= 1.02)\n",
              withGate * 1e6, without * 1e6, withGate / without);

  if (!app.db->exec("INSERT INTO torrents(id, state, added_at) VALUES ('a', 'queued', 0), ('b', 'queued', 0)")) {
    std::printf("the rows could not be made\n");
    return 1;
  }
  size_t moved = 0;
  auto [guarded, plain] = bestOfRounds(
      20000,
      [&](int i) { moved += server::torrentTo(*app.db, "a", i % 2 ? "queued" : "downloading", "") ? 1 : 0; },
      [&](int i) {
        (void)app.db->exec("UPDATE torrents SET state = ? WHERE id = ?", i % 2 ? "queued" : "downloading", "b");
      });
  std::printf("torrentTo %.2f µs; a plain UPDATE of the state %.2f µs; ratio %.2f (aim <= 1.3); %zu moves\n",
              guarded * 1e6, plain * 1e6, guarded / plain, moved);
  return 0;
}
