// What the torrent side's tests share: the engine of a test's App kept on loopback, and the
// torrents' console lines.
#pragma once

#include <algorithm>
#include <string>

#include "console/console.h"
#include "kelvo/torrent/session.h"
#include "server/logcapture.h"
#include "server/torrents/engine.h"
#include "support/nginx.h"

namespace brindel::testsupport {

// The engine listens on a free port of 127.0.0.1, without DHT.
inline void loopbackEngine(server::App& app) {
  server::engineOf(app).configured = [](kelvo::SessionConfig& c) {
    c.host = "127.0.0.1";
    const int p = freePort();
    c.portBegin = static_cast<uint16_t>(p);
    c.portEnd = static_cast<uint16_t>(p + 1);
    c.dhtEnabled = false;
    c.dhtBootstrapNodes.clear();
  };
}

// Whether the torrents logged exactly this line at the level.
inline bool logged(libtest::LogCapture& log, const std::string& msg, const std::string& level = "info") {
  console::flush();
  const std::string line = level + " torrents " + msg;
  auto lines = log.with(msg);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace brindel::testsupport
