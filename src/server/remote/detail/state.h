// The remote state of an App: everything remote access and the network settings keep
// between calls. Made by installRemote at New; two Apps share nothing.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <shared_mutex>

#include <re2/re2.h>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "connect/acme.h"
#include "db/cache.h"
#include "http/server.h"
#include "server/remote/detail/connect.h"
#include "server/remote/detail/router.h"

namespace brindel::network {
class Gateways;
}

namespace brindel::server {

// One extra listener: its server, the address it listens on and, for TLS, its context.
struct ExtraServer {
  std::string addr;
  std::shared_ptr<http::Server> server;
  std::shared_ptr<boost::asio::ssl::context> tls;
  // The certificate manager of built-in HTTPS, shared by both of its servers: its task runs
  // while a server holding it does.
  std::shared_ptr<connect::AcmeManager> manager;
};

struct RemoteState {
  // Held while the install's identity key is read and, when missing, made and stored.
  std::mutex installKeyMu;
  // The settings "connect" and "identity" as last read (read again after any settings write).
  db::SettingCache<ConnectSettings> connect;
  db::SettingCache<std::string> key;
  // Runs of characters other than a-z and 0-9, replaced by "-" in a suggested server name.
  std::unique_ptr<RE2> nameRuns;

  // Kept by net::start: the request handler every extra listener serves.
  std::mutex startMu;
  bool started = false;
  http::Handler handler;

  // The listener lock and what it guards.
  std::mutex listenerMu;
  std::string description;  // of the running configuration; empty when nothing extra runs
  std::vector<std::shared_ptr<ExtraServer>> servers;
  std::string lastError;
  // How many configurations were started (tests tell a kept one from a new one by it).
  uint64_t generation = 0;

  // The certificate authority of built-in HTTPS: Let's Encrypt's production directory, with
  // the system's roots. Tests put a local authority and the roots of its listener here.
  std::string acmeDirectory = std::string(connect::kLetsEncrypt);
  std::string acmeCAFile;
  base::Clock* acmeClock = nullptr;          // the renewal's clock; the App's when null
  std::vector<std::string> acmeChallenges;   // the challenge types in order; the manager's when empty
  base::Duration acmeRenewBefore{};          // the renewal window; the manager's when zero

  // The served certificate of remote access (certs.h) and the lock that guards it: the name it
  // belongs to, the certificate read from its file and the self-signed fallback, each none
  // while absent.
  std::shared_mutex certMu;
  std::string certName;
  std::shared_ptr<const connect::Certified> certLoaded;
  std::shared_ptr<const connect::Certified> certFallback;
  // The time limit of one certificate's issue; the roots of the authority's HTTPS (the
  // system's when empty). Tests shorten the one and set the other.
  base::Duration certTimeout = std::chrono::seconds(180);
  std::string connectCAFile;

  // The live status of remote access and its lock; the refresh queue of one.
  std::mutex statusMu;
  ConnectStatus status;
  std::mutex refreshMu;
  bool refreshAsked = false;

  // The home router found by UPnP, shared with the downloads' engine (remote/router.h).
  std::shared_ptr<network::Gateways> gateways;

  // The refresh lock (detail/router.h), and the stop lock with what it guards: how many
  // operations wait for, or are taking, the refresh lock, and the stop function of the
  // background work running now (none while none runs) with the number of its registration.
  RefreshLock refreshLock;
  std::mutex stopMu;
  int holds = 0;
  std::optional<base::CancelFunc> runningStop;
  uint64_t runningID = 0;

  // The refresh loop of remote access (detail/refresh.h), run by net::start as a counted task
  // with the root context; set by installRemote. Woken by its ticker and by askRefresh.
  std::function<void(App&)> connectLoop;
  base::Wake refreshWake;
  // The loop's own state, its task's alone: the time of the last full pass (zero at start),
  // and how many turns ended (tests wait for a turn by it).
  base::SysTime lastFull{};
  std::atomic<uint64_t> turns{0};

  // The certificate attempt state, under its lock: the name it is for (a change of the held
  // name starts it afresh), the time of the last failed attempt (zero when none), the back-off
  // and the last failure's text.
  std::mutex attemptMu;
  std::string attemptFor;
  base::SysTime failedAt{};
  base::Duration backoff{};
  std::string failure;
};

namespace remote_detail {
RemoteState& stateOf(App& app);
}

}  // namespace brindel::server
