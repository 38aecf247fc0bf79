/*
 * Turns a listening address into a local network announcement and keeps the function that
 * withdraws it. After the first announcement, two closures remain: one in App::renamed that
 * withdraws and announces again, one run at the server's shutdown. Both share one Announced, whose
 * mutex makes them take turns.
 */
#include "server/core/announce.h"

#include <arpa/inet.h>

#include <charconv>
#include <mutex>

#include "base/jsonvalue.h"
#include "base/url.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "http/server.h"
#include "lan/lan.h"
#include "server/core/app.h"
#include "server/core/banner.h"

namespace brindel::server {

namespace announce_detail {

std::string publicNameOf(db::DB& d) {
  bool pub = false;
  std::string name;
  db::getSetting(d, "server_name_public", pub);
  if (!pub) return "";
  db::getSetting(d, "server_name", name);
  return name;
}

bool loopback(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(buf, buf + 16, one)) return true;
    return std::equal(buf, buf + 12, mapped) && buf[12] == 127;  // ::ffff:127.x.y.z
  }
  return false;
}

// The port's number; 0 when the text is not a number.
int portOf(const std::string& text) {
  int port = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars accepts no leading plus, so "+7575" is read from its first digit.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, port);
  // Trailing text is refused: "7575x" parses as 7575 but stops before the end, giving 0.
  return ec == std::errc() && p == e ? port : 0;
}

base::Result<std::function<void()>> announceOnce(const Announcer& a, std::string_view name, int port,
                                                 std::string_view version) {
  if (a) return a(name, port, version);
  return lan::announce(name, port, version);
}

// The announcement in force: renewed after a rename, withdrawn for good at shutdown.
struct Announced {
  std::mutex mu;
  // A no-op, since calling an empty std::function throws.
  std::function<void()> stop = [] {};
  bool ended = false;
};

}  // namespace announce_detail

std::string publicName(App& app) { return app.db ? announce_detail::publicNameOf(*app.db) : ""; }

void announce(App& app, http::Server& srv, const std::string& addr) {
  using namespace announce_detail;
  auto hp = base::splitHostPort(addr);
  if (!hp) return;
  if (loopback(hp->host)) return;
  int port = portOf(hp->port);
  Announcer how = app.announcer;
  auto first = announceOnce(how, publicName(app), port, versionText());
  // Without a first announcement neither closure is installed, so a later rename does not retry.
  if (!first) {
    console::warnf("Not announced on the local network: {}", first.error());
    return;
  }
  auto state = std::make_shared<Announced>();
  state->stop = *first;
  // The re-announcement runs in a task of its own, maybe while the server stops: it holds the
  // database, not the App, and does nothing once the server has shut down.
  app.renamed.store(std::make_shared<std::function<void()>>([d = app.db, state, port, how] {
    // Held across withdrawal and renewal, so a shutdown arriving meanwhile waits and then
    // withdraws the new announcement.
    std::lock_guard lk(state->mu);
    if (state->ended) return;
    state->stop();
    auto again = announceOnce(how, d ? publicNameOf(*d) : "", port, versionText());
    if (!again) {
      // The old announcement is already withdrawn; the no-op keeps the next rename or shutdown
      // from withdrawing it twice.
      state->stop = [] {};
      console::warnf("Not announced on the local network: {}", again.error());
      return;
    }
    state->stop = *again;
  }));
  srv.registerOnShutdown([state] {
    std::lock_guard lk(state->mu);
    state->stop();
    state->stop = [] {};
    // A renewal that was waiting for the lock sees this and returns without announcing.
    state->ended = true;
  });
}

}  // namespace brindel::server
