// A real server for the browser tests: a fresh data folder, 127.0.0.1 on a free port.
// Prints "listening <port>" once it serves, and stops when standard input closes.
//
// usage: e2e_server <data folder> [--fake-tmdb] [--jobs] [--films]
// With BRINDEL_E2E_ADMIN and BRINDEL_E2E_PASSWORD set, the server starts with that
// administrator account; with BRINDEL_E2E_VIEWER and BRINDEL_E2E_VIEWER_PASSWORD, also with
// that viewer account (role "user"). With --fake-tmdb the test kit's fake TMDB runs in this process on
// 127.0.0.1, BRINDEL_TMDB_BASE points at it, and "fake-tmdb-key <key>" (the key it accepts)
// is printed before "listening". With --jobs the server starts with two jobs of a kind that
// no lane runs: job 1 waiting, job 2 failed. With --films every file the server finds is
// placed on a film of its own (its title, cut, episode and slot), the way identification
// places a file, as viewers may only play files that some title they may see holds.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stop_token>
#include <memory>
#include <string_view>
#include <thread>
#include <tuple>

#include "console/console.h"
#include "db/db.h"
#include "server/core/app.h"
#include "server/accounts/auth.h"
#include "server/jobs/queue.h"
#include "server/library/hooks.h"
#include "support/catalog_seed.h"
#include "server/web/http.h"
#include "support/fakes.h"

using namespace brindel;

namespace {

// Places the files that no title holds yet, each on a new film named after its file; then
// the change hooks run for them as after an identification.
void placeFilms(server::App& app) {
  auto loose = db::queryCol<int64_t>(
      *app.DB, "SELECT id FROM media m WHERE NOT EXISTS (SELECT 1 FROM placements p WHERE p.media_id = m.id)");
  if (loose.empty()) return;
  auto w = server::inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    cattest::Seed seed(tx);
    try {
      for (int64_t m : loose) seed.filmOf(m);
    } catch (const std::exception& e) {
      return base::fail(base::Error(e.what()));
    }
    return {};
  });
  if (!w) {
    std::fprintf(stderr, "e2e_server: films: %s\n", w.error().message().c_str());
    return;
  }
  server::onMediaChanged(app, loose);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: e2e_server <data folder>\n");
    return 2;
  }
  std::unique_ptr<testsupport::FakeTMDB> tmdb;
  bool jobs = false, films = false;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--fake-tmdb") {
      tmdb = std::make_unique<testsupport::FakeTMDB>();
      ::setenv("BRINDEL_TMDB_BASE", tmdb->base().c_str(), 1);
    } else if (std::string_view(argv[i]) == "--jobs") {
      jobs = true;
    } else if (std::string_view(argv[i]) == "--films") {
      films = true;
    } else {
      std::fprintf(stderr, "e2e_server: unknown switch %s\n", argv[i]);
      return 2;
    }
  }
  server::Config cfg;
  cfg.DataDir = argv[1];
  cfg.Listen = "127.0.0.1:0";
  auto app = server::New(cfg);
  if (!app) {
    std::fprintf(stderr, "e2e_server: %s\n", app.error().message().c_str());
    return 1;
  }
  for (auto [who, secret, role] : {std::tuple{"BRINDEL_E2E_ADMIN", "BRINDEL_E2E_PASSWORD", "admin"},
                                   std::tuple{"BRINDEL_E2E_VIEWER", "BRINDEL_E2E_VIEWER_PASSWORD", "user"}}) {
    const char* name = std::getenv(who);
    const char* password = std::getenv(secret);
    if (!name || !*name) continue;
    auto id = server::createUser(**app, name, name, role, password ? password : "");
    if (!id) {
      std::fprintf(stderr, "e2e_server: %s account: %s\n", role, id.error().message().c_str());
      return 1;
    }
  }
  if (jobs) {
    auto seeded = (*app)->DB->Exec(
        "INSERT INTO jobs (id, kind, ref, state, error, created_at, finished_at, not_before) VALUES "
        "(1, 'chunk', 1, 'queued', NULL, 1, NULL, 0), (2, 'chunk', 2, 'failed', 'the disk was gone', 1, 2, 0)");
    if (!seeded) {
      std::fprintf(stderr, "e2e_server: jobs: %s\n", seeded.error().message().c_str());
      return 1;
    }
  }
  server::Start(**app);
  auto srv = server::HTTPServer(**app);
  if (auto r = srv->listen("127.0.0.1:0"); !r) {
    std::fprintf(stderr, "e2e_server: %s\n", r.error().message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)srv->serve(); });
  // The scanner finds files at its own pace: the files are looked for every 50 ms.
  std::jthread placing;
  if (films)
    placing = std::jthread([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        placeFilms(**app);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  if (tmdb) std::printf("fake-tmdb-key %s\n", tmdb->key.c_str());
  std::printf("listening %u\n", unsigned(srv->port()));
  std::fflush(stdout);
  // Stop when the test closes our standard input.
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  if (placing.joinable()) {
    placing.request_stop();
    placing.join();
  }
  server::Shutdown(**app, *srv);
  serving.join();
  return 0;
}
