// An App that New made on a fresh temporary data folder, nothing started, for the tests of the
// server's concerns. Going, it closes the App and removes the folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "db/db.h"
#include "network/upnp.h"
#include "server/assembly/assembly.h"
#include "server/core/app.h"
#include "server/remote/router.h"
#include "server/torrents/engine.h"

namespace brindel::testing {

// Keeps a test's App on this machine: its torrent engine asks no router, no public DHT router
// and no port of another test (keepTorrentsLocal), and remote access finds no router (no SSDP
// search, no NAT-PMP: errNoRouter at once). A test that runs a router of its own, in its
// namespaces, gives the discovery back (TempApp::withRouters).
inline void keepAppLocal(server::App& app) {
  server::keepTorrentsLocal(app);
  server::gatewaysOf(app).discoverWith(
      [](const base::Context&) -> base::Result<network::Gateway> { return base::fail(network::errNoRouter()); });
}

struct TempAppOptions {
  // Changes the configuration before New (the data folder is set already).
  std::function<void(server::Config&)> configure;
  // Where the App's fake clock (TempApp::clock) starts: the present when empty. New loads the
  // ended playbacks by the real clock, before the fake one is set.
  std::optional<base::SysTime> clockAt;
  // The App's clock when it is not TempApp::clock: &base::realClock(), or a clock the test
  // shares between Apps.
  base::Clock* clock = nullptr;
  // The test calls open() itself (a fixture whose configuration is known in SetUp).
  bool openLater = false;
};

struct TempApp {
  std::filesystem::path dir;
  std::unique_ptr<server::App> app;
  base::FakeClock clock;
  TempAppOptions options;

  // The folder, brindel-<name>-XXXXXX in the temporary folder, is new to this TempApp.
  explicit TempApp(const std::string& name, TempAppOptions options = {})
      : clock(options.clockAt.value_or(base::fromUnixSeconds(base::nowUnix()))), options(std::move(options)) {
    std::string path = (std::filesystem::temp_directory_path() / ("brindel-" + name + "-XXXXXX")).string();
    if (!::mkdtemp(path.data())) {
      ADD_FAILURE() << "mkdtemp " << path;
      return;
    }
    dir = path;
    if (!this->options.openLater) open();
  }
  TempApp(const TempApp&) = delete;
  TempApp& operator=(const TempApp&) = delete;

  // A new App on the folder, keeping what an earlier one left there (after close).
  void open() {
    server::Config cfg;
    cfg.dataDir = dir.string();
    if (options.configure) options.configure(cfg);
    auto a = server::makeNew(cfg);
    if (!a) {
      ADD_FAILURE() << a.error().message();
      return;
    }
    app = std::move(*a);
    app->detectCaps = nullptr;  // no real encoder detection in these tests
    keepAppLocal(*app);
    app->clock = options.clock ? options.clock : &clock;
  }
  // The router is looked for as a household's server does (SSDP, then NAT-PMP): for a test
  // whose router runs in its own namespaces, before the App's first look.
  void withRouters() { server::gatewaysOf(*app).discoverWith(network::discoverGateway); }
  void close() {
    if (app) server::close(*app);
    app.reset();
  }
  ~TempApp() {
    close();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // The single integer a query answers (-1 when it fails).
  int64_t count(const char* sql) {
    int64_t n = -1;
    EXPECT_TRUE(app->db->queryRow(sql).scan(n));
    return n;
  }
};

}  // namespace brindel::testing
