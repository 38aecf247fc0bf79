// The administration of accounts and television pairing over a real server on 127.0.0.1.
//   BM_AdminUsersList: GET /api/admin/users with 200 accounts of 10 profiles each, asked over
//     one keep-alive connection, beside the two reads it stands on (the accounts, the profiles)
//     issued raw through the database wrapper; "ratio" is the route over the raw reads.
//   BM_PairStatusPolled: 100 televisions polling GET /api/pair/status at once, each on a
//     connection of its own, beside as many clients polling GET /api/status; the server's own
//     time per request (measured inside the handler chain) at p50 for each, and "ratio".
//
// Run: build/bench/server/server_bench --benchmark_filter='BM_AdminUsersList|BM_PairStatusPolled'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "db/tx.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/web/http.h"
#include "support/benchkit.h"
#include "ttfb.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace accounts_bench {

// Both benchmarks take the same Fixture from benchkit::shared: a database seeded with accounts and
// profiles, a server started over it, then the pending televisions. A hook around the request
// handlers stores how long each request took, by path, in ServerTimes. BM_PairStatusPolled clears
// that store before a round of polling and reads it once its threads have joined.
// BM_AdminUsersList leaves it alone and alternates the whole HTTP call with raw reads of the same
// rows.
constexpr int kAccounts = 200, kProfilesEach = 10, kTelevisions = 100, kPolls = 40;

// The server's time of each request by path, measured inside the chain.
struct ServerTimes {
  // Guards us, which the request handlers fill while a benchmark's thread clears or reads it.
  std::mutex mu;
  std::map<std::string, std::vector<double>> us;
  void clear() {
    std::lock_guard lk(mu);
    us.clear();
  }
};

struct Fixture {
  fs::path dir = benchkit::freshDir("accounts-bench");
  std::unique_ptr<server::App> app;
  benchkit::Served served;
  ServerTimes times;
  std::string adminCookie;
  std::vector<std::string> secrets;

  Fixture() {
    app = benchkit::benchApp(dir / "data");
    // The hook keeps a pointer to this Fixture, so the Fixture must stay at one address and
    // outlive the serving.
    server::chainHooks(*app).profiler = [this](http::Handler next) {
      return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        const auto t0 = std::chrono::steady_clock::now();
        next(w, r);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        // The duration is computed before the lock is taken, so waiting for mu never counts in
        // this request's figure.
        std::lock_guard lk(times.mu);
        times.us[r.path].push_back(us);
      };
    };
    seedAccounts();
    served.start(*app);
    seedTelevisions();
  }
  ~Fixture() {
    // The server stops first: its handlers write to times and use app, and its data lies in the
    // directory removed below.
    served.stop();
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void exec(const std::string& sql) {
    // Throws on failure, so that no figure is taken over a partly seeded database.
    if (auto r = app->db->exec(sql); !r) throw std::runtime_error(r.error().message());
  }
  void seedAccounts() {
    exec("INSERT INTO users(id, username, name, role, created_at) VALUES (1, 'admin', 'Admin', 'admin', 0)");
    // One transaction holds all 200 accounts, 200 sessions and 2,000 profiles, instead of a commit
    // per row.
    auto seeded = db::inTx(*app->db, [](db::Tx& t) -> base::Result<void> {
      for (int a = 0; a < kAccounts; ++a) {
        // Each account takes 11 consecutive ids, its own and those of its ten profiles: account 0
        // is 1000 with profiles 1001 to 1010, account 1 is 1011. Starting at 1000 also keeps clear
        // of the administrator's id 1.
        const int64_t id = 1000 + a * (kProfilesEach + 1);
        const std::string name = "user" + std::to_string(a);
        if (auto r = t.exec("INSERT INTO users(id, username, name, role, created_at) VALUES (?, ?, ?, 'user', 0)", id, name,
                            "User " + std::to_string(a));
            !r)
          return base::fail(r.error());
        // One session per account, with last_seen set to the id so that it differs between
        // accounts. No request here presents these tokens.
        if (auto r = t.exec("INSERT INTO sessions(token, user_id, created_at, expires_at, last_seen) VALUES (?, ?, 0, 1, ?)",
                            "s" + std::to_string(id), id, id);
            !r)
          return base::fail(r.error());
        for (int p = 1; p <= kProfilesEach; ++p)
          if (auto r = t.exec("INSERT INTO users(id, username, name, role, created_at, parent_id, color) "
                              "VALUES (?, ?, ?, 'user', 0, ?, '#2f80ed')",
                              id + p, name + "~" + std::to_string(p), "Profile " + std::to_string(p), id);
              !r)
            return base::fail(r.error());
      }
      return {};
    });
    if (!seeded) throw std::runtime_error(seeded.error().message());
    auto tok = server::insertSession(*app->db, 1, std::nullopt, 0);
    if (!tok) throw std::runtime_error(tok.error().message());
    // The row is found by the token's hash, while the cookie below must carry the token itself.
    exec("UPDATE sessions SET profile_id = 1, expires_at = " + std::to_string(int64_t(1) << 40) +
         " WHERE token = '" + server::tokenHash(*tok) + "'");
    adminCookie = "Cookie: brindel_session=" + *tok;
  }
  // Pending televisions, as POST /api/pair/start makes them (one address may start 30).
  void seedTelevisions() {
    for (int i = 0; i < kTelevisions; ++i) {
      const std::string secret = server::randToken(24);
      exec("INSERT INTO devices(name, code, secret, state, created_at, expires_at) VALUES ('TV', 'C" +
           std::to_string(i) + "', '" + server::tokenHash(secret) + "', 'pending', 0, " +
           std::to_string(int64_t(1) << 40) + ")");
      // The device row holds only the hash; the secret itself is kept for the polling URL.
      secrets.push_back(secret);
    }
  }
};

void BM_AdminUsersList(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  benchkit::TtfbClient c;
  const std::string url = f.served.base + "/api/admin/users";
  // Five untimed requests open the connection and warm the route; the status checked next is that
  // of the last one.
  for (int i = 0; i < 5; ++i) c.get(url, "", true, {f.adminCookie});
  if (c.status != 200) return state.SkipWithError("the list was refused");
  // The two reads split users on parent_id: 201 rows without a parent (the administrator included)
  // and 2,000 profiles.
  const std::string accounts = std::string("SELECT ") + server::kUserColumns +
                               " FROM users WHERE parent_id IS NULL ORDER BY username COLLATE UNICODE";
  const std::string profiles =
      std::string("SELECT ") + server::kUserColumns + " FROM users WHERE parent_id IS NOT NULL ORDER BY id";
  auto p = benchkit::alternate(
      state,
      [&] {
        c.get(url, "", true, {f.adminCookie});
        return c.body.size();
      },
      [&] { return benchkit::readAll(*f.app->db, accounts) + benchkit::readAll(*f.app->db, profiles); });
  benchkit::report(state, p, "route_ms", "raw_reads_ms", 1e3);
  state.counters["bytes"] = double(c.body.size());
}
BENCHMARK(BM_AdminUsersList)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_PairStatusPolled(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  const std::string status = f.served.base + "/api/status";
  std::vector<double> pair, plain;
  for (auto _ : state) {
    // Drops the times of earlier rounds and of other benchmarks. Without this, requests for
    // /api/admin/users would be counted as plain status polls below.
    f.times.clear();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kTelevisions; ++t)
      threads.emplace_back([&, t] {
        // One thread drives both clients in turn, so at most 100 requests are under way at once
        // and both routes are measured under the same load.
        benchkit::TtfbClient tv, other;
        const std::string mine = f.served.base + "/api/pair/status?secret=" + f.secrets[size_t(t)];
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPolls; ++i) {
          tv.get(mine);
          other.get(status);
        }
      });
    // The threads spin until this is set, so none starts polling while others are still being
    // created.
    go = true;
    for (auto& th : threads) th.join();
    // Still needed after the joins: a handler stores its time after next returns, which may be
    // later than the client's receipt of the answer.
    std::lock_guard lk(f.times.mu);
    for (auto& [path, v] : f.times.us) {
      // Paths are compared without their query, so all the televisions' secrets fall under one
      // key. Each round adds up to 4,000 samples per route, and the medians are taken over the
      // three rounds together.
      auto& into = path == "/api/pair/status" ? pair : plain;
      into.insert(into.end(), v.begin(), v.end());
    }
  }
  state.counters["pair_status_p50_us"] = benchkit::median(pair);
  state.counters["status_p50_us"] = benchkit::median(plain);
  // A zero median, as when nothing was recorded, gives a ratio of 0 instead of a division by zero.
  state.counters["ratio"] = benchkit::median(plain) > 0 ? benchkit::median(pair) / benchkit::median(plain) : 0;
}
BENCHMARK(BM_PairStatusPolled)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace accounts_bench
