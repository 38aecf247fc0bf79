// A real server for the browser tests: a fresh data folder, 127.0.0.1 on a free port.
// Prints "listening <port>" once it serves, and stops when standard input closes.
//
// usage: e2e_server <data folder>
// With BRINDEL_E2E_ADMIN and BRINDEL_E2E_PASSWORD set, the server starts with that
// administrator account.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "console/console.h"
#include "server/core/app.h"
#include "server/accounts/auth.h"
#include "server/web/http.h"

using namespace brindel;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: e2e_server <data folder>\n");
    return 2;
  }
  server::Config cfg;
  cfg.DataDir = argv[1];
  cfg.Listen = "127.0.0.1:0";
  auto app = server::New(cfg);
  if (!app) {
    std::fprintf(stderr, "e2e_server: %s\n", app.error().message().c_str());
    return 1;
  }
  const char* admin = std::getenv("BRINDEL_E2E_ADMIN");
  const char* password = std::getenv("BRINDEL_E2E_PASSWORD");
  if (admin && *admin) {
    auto id = server::createUser(**app, admin, admin, "admin", password ? password : "");
    if (!id) {
      std::fprintf(stderr, "e2e_server: administrator: %s\n", id.error().message().c_str());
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
  std::printf("listening %u\n", unsigned(srv->port()));
  std::fflush(stdout);
  // Stop when the test closes our standard input.
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  server::Shutdown(**app, *srv);
  serving.join();
  return 0;
}
