/*
 * Announces the server on the local network and keeps that announcement in step with its public
 * name. The first announcement creates a shared state holding the function that ends it; a rename
 * ends it and makes another, and the HTTP server's shutdown ends the last one.
 */
#include "server/announce.h"

#include <arpa/inet.h>

#include <mutex>

#include "console/console.h"
#include "db/migrate.h"
#include "http/server.h"
#include "lan/lan.h"
#include "server/app.h"
#include "server/banner.h"

namespace brindel::server {

// The name is given out only if server_name_public reads true; without a database or that switch
// the result is empty.
std::string publicName(App& app) {
  if (!app.DB) return "";
  bool pub = false;
  std::string name;
  db::GetSetting(*app.DB, "server_name_public", pub);
  if (!pub) return "";
  db::GetSetting(*app.DB, "server_name", name);
  return name;
}

namespace {

bool loopback(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, one);
  }
  return false;
}

// Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:7575" gives "::1" and
// "7575", ":7575" an empty host, which loopback does not match.
bool splitAddr(const std::string& addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

struct Announced {
  std::mutex mu;
  // Starts as a function that does nothing, so it can be called without a test.
  lan::StopFunc stop = [] {};
};

}  // namespace

void announce(App& app, http::Server& srv, const std::string& addr) {
  std::string host, portText;
  if (!splitAddr(addr, host, portText)) return;
  if (loopback(host)) return;
  int port = 0;
  try {
    port = std::stoi(portText);
  } catch (...) {
    port = 0;
  }
  auto first = lan::Announce(publicName(app), port, versionText());
  if (!first) {
    console::Warnf("Not announced on the local network: {}", first.error());
    return;
  }
  auto state = std::make_shared<Announced>();
  state->stop = *first;
  App* a = &app;
  app.renamed.store(std::make_shared<std::function<void()>>([a, state, port] {
    std::lock_guard lk(state->mu);
    state->stop();
    auto again = lan::Announce(publicName(*a), port, versionText());
    if (!again) {
      // The old stop function has already run; the empty one keeps a later rename or the shutdown
      // from calling it again.
      state->stop = [] {};
      console::Warnf("Not announced on the local network: {}", again.error());
      return;
    }
    state->stop = *again;
  }));
  srv.registerOnShutdown([state] {
    std::lock_guard lk(state->mu);
    state->stop();
    state->stop = [] {};
  });
}

}  // namespace brindel::server
