// An App on a temporary data folder (made by New, nothing started) whose clock is a fake one
// set to the present, for the tests of the server's concerns.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "db/db.h"
#include "server/core/app.h"

namespace brindel::testing {

struct TempApp {
  std::filesystem::path dir;
  std::unique_ptr<server::App> app;
  // The present: New loads the ended playbacks by the real clock, before the fake one is set.
  base::FakeClock clock{base::fromUnixSeconds(base::nowUnix())};

  // Changes the configuration before New (the data folder is set already).
  std::function<void(server::Config&)> configure;

  // The folder is named after the name; fresh false keeps what an earlier App left there.
  explicit TempApp(const std::string& name, bool fresh = true, std::function<void(server::Config&)> configure = {})
      : configure(std::move(configure)) {
    dir = std::filesystem::temp_directory_path() / ("brindel-" + name + "-" + std::to_string(::getpid()));
    if (fresh) std::filesystem::remove_all(dir);
    open();
  }
  void open() {
    server::Config cfg;
    cfg.DataDir = dir.string();
    if (configure) configure(cfg);
    auto a = server::New(cfg);
    if (!a) {
      ADD_FAILURE() << a.error().message();
      return;
    }
    app = std::move(*a);
    app->detectCaps = nullptr;
    app->clock = &clock;
  }
  void close() {
    if (app) server::Close(*app);
    app.reset();
  }
  ~TempApp() {
    close();
    std::filesystem::remove_all(dir);
  }
  int64_t count(const char* sql) {
    int64_t n = -1;
    EXPECT_TRUE(app->DB->QueryRow(sql).scan(n));
    return n;
  }
};

}  // namespace brindel::testing
