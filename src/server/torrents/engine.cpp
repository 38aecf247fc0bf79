#include "server/torrents/engine.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/crash.h"
#include "base/jsonfields.h"
#include "base/text.h"
#include "console/console.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "kelvo/logger.h"
#include "kelvo/torrent/session.h"
#include "network/upnp.h"
#include "server/acquire/switch.h"
#include "server/core/app.h"
#include "server/core/loops.h"
#include "server/core/runtime.h"
#include "server/jobs/model.h"
#include "server/playback/bandwidth.h"
#include "server/remote/router.h"
#include "server/torrents/detail/state.h"
#include "server/torrents/records.h"

namespace brindel::server {

namespace fs = std::filesystem;
using kelvo::Session;

namespace {

constexpr int kDefaultPort = 42000;
constexpr std::string_view kMappingName = "Brindel downloads";
constexpr auto kAskTime = std::chrono::seconds(20);
constexpr auto kDropTime = std::chrono::seconds(5);
constexpr auto kRenewAfter = std::chrono::seconds(3000);
constexpr auto kRetryAfter = std::chrono::seconds(1800);

const console::Logger kLog{"torrents"};

// The engine's log: its critical and error records as warnings of the console system
// "torrents", logged as the App whose session it is (on the engine's threads); the rest
// dropped.
class TorrentLog : public kelvo::LogHandler {
 public:
  explicit TorrentLog(std::shared_ptr<base::LogOwner> owner) : owner_(std::move(owner)) {}
  void handle(const kelvo::LogRecord& r) override {
    if (r.level > kelvo::LogLevel::Error) return;
    base::LogOwnerScope logAs(owner_.get());
    kLog.warnf("{}", r.message);
  }
  void setFormatter(std::shared_ptr<kelvo::LogFormatter>) override {}
  void setLevel(kelvo::LogLevel) override {}
  kelvo::Error close() override { return {}; }

 private:
  std::shared_ptr<base::LogOwner> owner_;
};

// The VPN part of the setting "torrents".
struct VpnPart {
  std::string kind;
  bool off = false;
  bool direct = false;
  // Kind set, switched off and torrents not let go without it: nothing may run.
  bool blocks() const { return !kind.empty() && off && !direct; }
  // Kind set and not switched off: the VPN is to be connected.
  bool on() const { return !kind.empty() && !off; }
};
VpnPart vpnOf(const base::Json& v) {
  VpnPart p;
  if (!v.is_object()) return p;
  base::readMember(v, "kind", p.kind);
  base::readMember(v, "off", p.off);
  base::readMember(v, "direct", p.direct);
  return p;
}

base::Context timeLimited(const base::Context& parent, base::Duration d, base::CancelFunc& cancel) {
  base::Context ctx;
  std::tie(ctx, cancel) = base::withTimeout(parent, d);
  return ctx;
}

std::string mappingKey(std::string_view proto, int64_t port) { return fmt::format("{}:{}", proto, port); }

// The VPN's step of an opening: the tunnel (none without a VPN to connect) and, with one, the
// port it forwards with the router state it gives.
struct VpnStep {
  std::shared_ptr<TorrentTunnel> tunnel;
  int port = 0;
  TorrentRouter router;
};
base::Result<VpnStep> connectVPN(App& app, TorrentEngine& e, const base::Json& vpn) {
  VpnStep step;
  if (!vpnOf(vpn).on()) return step;
  if (!e.startVPN)
    return base::fail(base::Error("the VPN does not connect: this server has no VPN tunnel to make"));
  auto t = e.startVPN(app, vpn);
  if (!t) return base::fail(base::Error::wrap("the VPN does not connect", t.error()));
  step.tunnel = *t;
  if (!step.tunnel) return step;
  base::Result<int> fwd = 0;
  if (e.vpnForward) fwd = e.vpnForward(app, *step.tunnel);
  if (fwd && *fwd >= 1) {
    step.port = *fwd;
    step.router = {"vpn", "", *fwd};
  } else {
    step.port = kDefaultPort;
    step.router = {"vpn", fwd ? std::string() : fwd.error().message(), 0};
  }
  return step;
}

// The engine's Config of the table of settings. reachable: peers can dial us (a port the
// router opened, now or at an earlier opening, or one the VPN forwards).
kelvo::SessionConfig sessionConfig(App& app, const TorrentSettings& ts, int port, bool reachable) {
  auto c = kelvo::defaultSessionConfig();
  const fs::path dir = fs::path(app.cfg.dataDir) / "torrents";
  c.database = (dir / "session.db").string();
  c.dataDir = (dir / "dirs").string();
  c.dataDirIncludesTorrentID = true;
  c.resumeOnStartup = true;
  c.rpcEnabled = false;
  c.maxOpenFiles = 0;
  const Runtime* rt = app.cfg.runtime.get();
  c.customLogHandler = rt && rt->engineLog ? rt->engineLog : std::make_shared<TorrentLog>(app.outlet);
  if (rt) c.random = rt->engineRandom;
  c.filePermissions = 0777;
  c.speedLimitUpload = uploadLimit(bandwidthSettings(app).upload_kbps, ts.upShare);
  c.speedLimitDownload = downloadLimit(ts.downMbps);
  c.sharedPort = true;
  c.portBegin = static_cast<uint16_t>(port);
  c.portEnd = static_cast<uint16_t>(port + 1);
  c.dhtPort = static_cast<uint16_t>(port);
  c.maxPeers = 300;
  if (ts.dhtNodes) c.dhtBootstrapNodes = *ts.dhtNodes;
  // Peers that cannot reach the server are dialled for whole torrents too.
  c.seedDial = !reachable;
  return c;
}

// Makes the engine's torrents agree with the table: a torrent whose row is gone or done leaves
// the engine (its link removed first, so that the engine's removal of its data cannot reach the
// library's files); a seeding row waits while its torrent is stopped. A failed read of the
// table removes nothing.
void reconcile(App& app, Session& s) {
  std::map<std::string, std::string> states;
  auto rows = app.db->query("SELECT id, state FROM torrents");
  bool ok = bool(rows);
  if (rows) {
    while (rows->next()) states[rows->str(0)] = rows->str(1);
    ok = !rows->err();
  }
  if (!ok) {
    kLog.errorf("the downloads could not be read, so the engine keeps its torrents until the next opening: {}",
                rows ? rows->err()->message() : rows.error().message());
    return;
  }
  const fs::path dirs = fs::path(app.cfg.dataDir) / "torrents" / "dirs";
  for (const auto& t : s.listTorrents()) {
    auto row = states.find(t.id());
    if (row == states.end() || row->second == "done") {
      std::error_code ec;
      const fs::path link = dirs / t.id();
      if (fs::is_symlink(fs::symlink_status(link, ec))) fs::remove(link, ec);
      if (ec) db::bestEffort(base::Error(fmt::format("remove {}: {}", link.string(), ec.message())));
      else if (auto r = s.removeTorrent(t.id()); !r) db::bestEffort(base::Error(r.error().message()));
      continue;
    }
    if (row->second == "seeding") {
      auto st = t.stats().status;
      bool stopped = st == kelvo::TorrentStatus::stopped || st == kelvo::TorrentStatus::stopping;
      db::bestEffort(app.db->exec("UPDATE torrents SET waits = ? WHERE id = ?", stopped ? 1 : 0, t.id()));
    }
  }
}

// What an opening keeps when it cannot go on: the tunnel closed, the VPN attempt recorded as
// failed, the TCP mapping dropped.
void openingFailed(App& app, TorrentEngine& e, const VpnStep& vpn, const TorrentRouter& router,
                   const base::Error& why) {
  if (vpn.tunnel) {
    vpn.tunnel->close();
    std::lock_guard lk(e.mu);
    e.vpnAt = "failed";
    e.vpnTried = app.clock->now();
    e.vpnErr = why.message();
  }
  if (router.state == "opened" && e.closePort) {
    base::CancelFunc cancel;
    auto ctx = timeLimited(base::background(), kDropTime, cancel);
    db::bestEffort(e.closePort(ctx, "TCP", static_cast<int>(router.port)));
    cancel();
  }
}

// The router asked for the port of a session that already listens on it (torrentPort's
// candidates, that port first). Kept only for the session it was asked for; a router that
// gives another port (ours taken there) moves the downloads to it with a restart.
void askRouter(App& app, TorrentEngine& e, const std::weak_ptr<Session>& weak, int port) {
  auto [given, router] = torrentPort(app);
  const base::SysTime now = app.clock->now();
  bool moved = false;
  {
    std::lock_guard lk(e.mu);
    auto cur = weak.lock();
    if (!cur || e.s != cur) return;
    e.asking = false;
    if (router.state == "opened" && given != port) {
      moved = true;
    } else if (router.state == "opened") {
      e.router = router;
      e.mapped[mappingKey("TCP", port)] = now + kRenewAfter;
    } else {
      e.router = {router.state, router.error, port};
      e.probed = now;
    }
  }
  if (moved) {
    kLog.infof("the router gives port {} for {}: the downloads move to it", given, port);
    if (auto& restart = torrentsOf(app).restartTorrents) restart(app);
  } else if (router.state != "opened") {
    kLog.warnf("port {} not opened on the router: {} (downloads go on, sharing less well)", port, router.error);
  }
}

// The opening of the session, `start` held by the caller.
base::Result<std::shared_ptr<Session>> openSession(App& app, TorrentEngine& e) {
  if (!acqOn(app)) return base::fail(http::errStatus(404, "The acquisitions are turned off in the settings."));
  // A stopping server opens nothing: its loops' last runs find the session closed.
  if (app.ctx.done()) return base::fail(base::Error(base::ErrorKind::Canceled, "the server is stopping"));
  const TorrentSettings ts = torrentSettings(app);
  if (vpnOf(ts.vpn).blocks())
    return base::fail(http::errStatus(409, "the VPN is disconnected: connect it, or let torrents go without it"));
  std::error_code ec;
  const fs::path dirs = fs::path(app.cfg.dataDir) / "torrents" / "dirs";
  fs::create_directories(dirs, ec);
  if (ec) return base::fail(base::Error(base::ErrorKind::IO, fmt::format("mkdir {}: {}", dirs.string(), ec.message())));

  auto vpn = connectVPN(app, e, ts.vpn);
  if (!vpn) return base::fail(vpn.error());
  int port = vpn->port;
  TorrentRouter router = vpn->router;
  bool reachable = router.state == "vpn" && router.port > 0;
  // Without a VPN the session does not wait for the router: it listens on the port the router
  // gave last time (else the default one) and the router is asked beside it (askRouter).
  const bool ask = !vpn->tunnel;
  if (ask) {
    const int saved = static_cast<int>(torrentPorts(app));
    port = saved > 0 ? saved : kDefaultPort;
    router = {"none", "", port};
    reachable = saved > 0;
  }

  auto cfg = sessionConfig(app, ts, port, reachable);
  if (vpn->tunnel) cfg.net = vpn->tunnel->net();
  if (e.configured) e.configured(cfg);
  auto made = kelvo::Session::create(std::move(cfg));
  if (!made) {
    base::Error why = base::Error::wrap("torrents", base::Error(made.error().message()));
    openingFailed(app, e, *vpn, router, why);
    return base::fail(why);
  }
  std::shared_ptr<Session> s(std::move(*made));
  const base::SysTime now = app.clock->now();
  {
    std::lock_guard lk(e.mu);
    e.s = s;
    e.router = router;
    e.mapped.clear();
    e.vpn = vpn->tunnel;
    // The ask beside the session answers first: the loop asks again 30 minutes after it.
    if (ask) e.probed = now, e.asking = true;
  }
  reconcile(app, *s);
  // Every turn starts again with the session, so that the time limits do not count the time
  // it was closed.
  db::bestEffort(
      app.db->exec("UPDATE torrents SET started_at = ? WHERE state IN ('downloading', 'seeding')", jobNow(app)));
  if (ask) {
    // Asked from the network the opening ran in (a thread may have entered another one).
    std::shared_ptr<int> net(new int(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)), [](int* fd) {
      if (*fd >= 0) ::close(*fd);
      delete fd;
    });
    std::weak_ptr<Session> weak = s;
    app.wg.go("torrent port", [&app, &e, weak, port, net] {
      try {
        if (*net >= 0) (void)::setns(*net, CLONE_NEWNET);
        askRouter(app, e, weak, port);
      } catch (...) {
        base::logCrash("torrent port");
      }
    });
  }
  return s;
}

// Whether the session is still the one a run started with (under mu).
bool same(TorrentEngine& e, const std::shared_ptr<Session>& s) { return e.s == s; }

// Asks the router for one protocol's mapping when it is due; the new due time is kept only for
// the session it was asked for.
void renew(App& app, TorrentEngine& e, const base::Context& ctx, const std::shared_ptr<Session>& s,
           std::string_view proto, int64_t port) {
  const std::string key = mappingKey(proto, port);
  {
    std::lock_guard lk(e.mu);
    if (!same(e, s)) return;
    auto it = e.mapped.find(key);
    if (it != e.mapped.end() && !(app.clock->now() > it->second)) return;
  }
  const base::SysTime asked = app.clock->now();
  auto r = e.openPort(ctx, proto, static_cast<int>(port), kMappingName);
  base::SysTime next = asked + kRenewAfter;
  if (!r) {
    kLog.warnf("the router does not open port {}: {}", key, r.error().message());
    next = app.clock->now() + kRetryAfter;
  }
  std::lock_guard lk(e.mu);
  if (same(e, s)) e.mapped[key] = next;
}

constexpr base::Fields kTorrentRouter{
    base::field("state", &TorrentRouter::state),
    base::omitEmpty("error", &TorrentRouter::error),
    base::field("port", &TorrentRouter::port)};
}  // namespace

void to_json(base::Json& j, const TorrentRouter& r) { kTorrentRouter.write(j, r); }

TorrentEngine& engineOf(App& app) { return *torrentsOf(app).engine; }

int64_t uploadLimit(int64_t uploadKbps, int64_t upShare) {
  if (uploadKbps <= 0) return 0;
  const int64_t share = upShare == 0 ? 25 : upShare;
  return std::max<int64_t>(uploadKbps * share / 800, 32);
}

int64_t downloadLimit(double downMbps) {
  if (!(downMbps > 0)) return 0;
  return std::max<int64_t>(static_cast<int64_t>(std::trunc(downMbps * 1'000'000 * 0.125 / 1024)), 16);
}

base::Result<std::shared_ptr<Session>> torrentSession(App& app) {
  TorrentEngine& e = engineOf(app);
  std::lock_guard started(e.start);
  {
    std::lock_guard lk(e.mu);
    if (e.s) return e.s;
  }
  return openSession(app, e);
}

void TorrentEngine::close() {
  {
    std::lock_guard lk(mu);
    if (vpnCancel) vpnCancel();
  }
  std::lock_guard started(start);
  std::shared_ptr<Session> session;
  std::map<std::string, base::SysTime> mappings;
  std::shared_ptr<TorrentTunnel> tunnel;
  {
    std::lock_guard lk(mu);
    session = std::exchange(s, nullptr);
    mappings = std::exchange(mapped, {});
    tunnel = std::exchange(vpn, nullptr);
    vpnAt.clear();
    vpnErr.clear();
    asking = false;
  }
  if (!session) return;
  if (tunnel) tunnel->close();
  if (auto r = session->close(); !r) kLog.warnf("the torrents' session closed with an error: {}", r.error().message());
  session.reset();
  if (!closePort) return;
  // Each mapping within its own time, apart from the server's root context, which may be
  // cancelled already.
  for (const auto& [key, due] : mappings) {
    size_t colon = key.find(':');
    int port = std::atoi(key.c_str() + colon + 1);
    base::CancelFunc cancel;
    auto ctx = timeLimited(base::background(), kDropTime, cancel);
    (void)closePort(ctx, key.substr(0, colon), port);
    cancel();
  }
}

base::Result<FollowedSession> followSession(App& app) {
  TorrentEngine& e = engineOf(app);
  for (;;) {
    auto s = torrentSession(app);
    if (!s) return base::fail(s.error());
    std::unique_lock lock(torrentsOf(app).torrentsMu);
    {
      std::lock_guard lk(e.mu);
      if (e.s == *s) return FollowedSession{*s, std::move(lock)};
    }
  }
}

void restartTorrents(App& app, const std::function<void()>& between) {
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(torrentsOf(app).torrentsMu);
    engineOf(app).close();
    const auto took = std::chrono::steady_clock::now() - t0;
    if (took > std::chrono::seconds(5))
      kLog.warnf("the torrents' session took {} to stop",
                 base::goDuration(std::chrono::round<std::chrono::seconds>(took)));
    if (between) between();
  }
  app.wg.go("torrents restarted", [&app] {
    try {
      if (auto& follow = engineOf(app).followTorrents) follow(app);
      else if (auto s = torrentSession(app); !s) kLog.errorf("{}", s.error().message());
    } catch (...) {
      base::logCrash("torrents restarted");
    }
  });
}

std::pair<int, TorrentRouter> torrentPort(App& app) {
  TorrentEngine& e = engineOf(app);
  const int saved = static_cast<int>(torrentPorts(app));
  std::vector<int> candidates;
  if (saved > 0) candidates.push_back(saved);
  candidates.push_back(kDefaultPort);
  for (int p : network::portsElsewhere(kDefaultPort)) candidates.push_back(p);
  if (saved > 0) candidates.erase(std::remove(candidates.begin() + 1, candidates.end(), saved), candidates.end());
  const int fallback = saved != 0 ? saved : kDefaultPort;

  base::CancelFunc cancel;
  auto ctx = timeLimited(app.ctx, kAskTime, cancel);
  for (int port : candidates) {
    auto r = e.openPort(ctx, "TCP", port, kMappingName);
    if (r) {
      cancel();
      if (port != saved) db::bestEffort(saveTorrentPorts(app, port));
      return {port, {"opened", "", port}};
    }
    if (r.error().is(network::errPortTaken())) continue;
    cancel();
    if (r.error().is(network::errNoRouter())) return {fallback, {"none", r.error().message(), fallback}};
    return {fallback, {"refused", r.error().message(), fallback}};
  }
  cancel();
  return {fallback, {"taken", network::errPortTaken().message(), fallback}};
}

void syncTorrentPorts(App& app) {
  if (!acqOn(app)) return;
  TorrentEngine& e = engineOf(app);
  std::shared_ptr<Session> s;
  TorrentRouter router;
  {
    std::lock_guard lk(e.mu);
    s = e.s;
    router = e.router;
  }
  if (!s || router.state == "vpn") return;
  base::CancelFunc cancel;
  auto ctx = timeLimited(app.ctx, kAskTime, cancel);
  if (router.state != "opened") {
    {
      std::lock_guard lk(e.mu);
      if (app.clock->now() - e.probed < kRetryAfter) {
        cancel();
        return;
      }
      e.probed = app.clock->now();
    }
    const base::SysTime asked = app.clock->now();
    if (auto r = e.openPort(ctx, "TCP", static_cast<int>(router.port), kMappingName); !r) {
      cancel();
      return;
    }
    {
      std::lock_guard lk(e.mu);
      if (!same(e, s)) {
        cancel();
        return;
      }
      e.router = {"opened", "", router.port};
      e.mapped[mappingKey("TCP", router.port)] = asked + kRenewAfter;
    }
    kLog.infof("the router gives port {}", router.port);
  }
  renew(app, e, ctx, s, "TCP", router.port);
  renew(app, e, ctx, s, "UDP", router.port);
  cancel();
}

void torrentsStart(App& app) {
  int64_t unfinished = 0;
  if (auto r = app.db->queryRow("SELECT COUNT(*) FROM torrents WHERE state NOT IN ('done', 'failed')").scan(unfinished);
      !r) {
    db::readFailed(r.error(), std::source_location::current());
    unfinished = 0;
  }
  if (unfinished > 0 && acqOn(app)) {
    app.wg.go("torrents read again", [&app] {
      auto release = hold(app, "torrents read again");
      try {
        timed("torrents read again", [&app] {
          if (auto s = torrentSession(app); !s) kLog.errorf("{}", s.error().message());
        });
      } catch (...) {
        base::logCrash("torrents read again");
      }
      release();
    });
  }
  every(app, std::chrono::seconds(5), "torrents", [&app] {
    if (auto& follow = engineOf(app).followTorrents) follow(app);
  });
  every(app, std::chrono::seconds(5), "torrent ports", [&app] { syncTorrentPorts(app); });
}

void closeTorrents(App& app) {
  if (app.torrents && app.torrents->engine) app.torrents->engine->close();
}

namespace {

// Whether a socket of the type can be bound on every IPv4 address at the port (0: any); the
// port bound, else 0. The socket is closed at once.
int bindsHere(int type, int port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  int got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    got = ntohs(a.sin_port);
  ::close(fd);
  return got;
}

// A port the system gives free now for both TCP and UDP, as the engine's shared port takes
// both; 0 when a few tries found none.
int portFreeHere() {
  for (int tries = 0; tries < 20; ++tries) {
    const int port = bindsHere(SOCK_STREAM, 0);
    if (port > 0 && bindsHere(SOCK_DGRAM, port) == port) return port;
  }
  return 0;
}

}  // namespace

void keepTorrentsLocal(App& app) {
  TorrentEngine& e = engineOf(app);
  e.openPort = [](const base::Context&, std::string_view, int, std::string_view) -> base::Result<void> {
    return base::fail(network::errNoRouter());
  };
  e.closePort = [](const base::Context&, std::string_view, int) -> base::Result<void> {
    return base::fail(network::errNoRouter());
  };
  e.configured = [](kelvo::SessionConfig& c) {
    c.dhtEnabled = false;
    c.dhtBootstrapNodes.clear();
    // Tests run side by side: an engine on this machine's own sockets (no tunnel) listens on a
    // port of its own, never on the one default port that two tests would both take.
    if (const int port = c.net.dial ? 0 : portFreeHere(); port > 0) {
      c.portBegin = static_cast<uint16_t>(port);
      c.portEnd = static_cast<uint16_t>(port + 1);
      c.dhtPort = static_cast<uint16_t>(port);
    }
  };
}

}  // namespace brindel::server
