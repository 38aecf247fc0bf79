/*
 * Turns the stored VPN setting into a running tunnel for the torrent session and reports how that
 * went. A submitted value is checked against the stored one, saved, and followed by a restart of
 * the torrents; an opening session then calls startVPN, which builds a configuration for the kind,
 * opens the tunnel and leaves a separate task polling for the first handshake. These paths meet in
 * the engine's fields vpnAt, vpnErr, vpnTried, vpnCancel and vpnLog, which vpnState copies out
 * under the engine's lock for the administrator's page.
 */
#include "server/torrents/vpn.h"

#include <chrono>
#include <mutex>

#include "base/crash.h"
#include "base/jsonfields.h"
#include "base/text.h"
#include "console/console.h"
#include "db/settings.h"
#include "http/api.h"
#include "http/request.h"
#include "server/core/app.h"
#include "server/torrents/records.h"
#include "server/torrents/detail/seams.h"
#include "server/web/http.h"
#include "vpn/conf.h"
#include "vpn/forward.h"
#include "vpn/nord.h"
#include "vpn/pia.h"
#include "vpn/tunnel.h"

namespace brindel::server {

namespace {

const console::Logger kLog{"torrents"};
constexpr auto kHeldBack = std::chrono::seconds(60);
constexpr auto kAttemptTime = std::chrono::seconds(30);
constexpr auto kAnswerPoll = std::chrono::milliseconds(250);
constexpr auto kForwardTime = std::chrono::seconds(20);
constexpr auto kUpFor = std::chrono::seconds(180);
constexpr size_t kLogEntries = 5;

std::string rounded(base::Duration d) { return base::goDuration(std::chrono::round<std::chrono::seconds>(d)); }

// An absent or null key leaves out as it was, so the caller's default survives; a value of another
// type throws out of get.
void readString(const base::Json& j, const char* key, std::string& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
}
void readBool(const base::Json& j, const char* key, bool& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<bool>();
}

base::Error badRequest(std::string msg) { return http::errStatus(400, std::move(msg)); }

// Null both when the engine has no tunnel and when its tunnel is of another class, so callers need
// one test only.
std::shared_ptr<vpn::Tunnel> tunnelOf(const std::shared_ptr<TorrentTunnel>& t) {
  auto* v = dynamic_cast<VPNTunnel*>(t.get());
  return v ? v->tunnel() : nullptr;
}

// set is the whole "torrents" setting as just read; only its vpn member is replaced, so the other
// torrent settings are written back unchanged.
base::Result<void> storeVPN(App& app, TorrentSettings set, const TorrentVPN& v) {
  set.vpn = v;
  return db::setSetting(*app.db, "torrents", set);
}

}  // namespace

// Kind, user, country, region and the two switches stay visible; the three secrets are reduced to
// the one flag.
TorrentVPN TorrentVPN::shown() const {
  TorrentVPN s = *this;
  s.saved = !conf.empty() || !token.empty() || !pass.empty();
  s.conf.clear();
  s.token.clear();
  s.pass.clear();
  return s;
}

namespace {
// This table writes the secrets too, because the same form goes into the stored setting. Anything
// meant for the page has to pass through shown() first.
constexpr base::Fields kTorrentVPN{
    base::field("kind", &TorrentVPN::kind),
    base::omitEmpty("conf", &TorrentVPN::conf),
    base::omitEmpty("token", &TorrentVPN::token),
    base::omitEmpty("country", &TorrentVPN::country),
    base::omitEmpty("user", &TorrentVPN::user),
    base::omitEmpty("pass", &TorrentVPN::pass),
    base::omitEmpty("region", &TorrentVPN::region),
    base::omitEmpty("off", &TorrentVPN::off),
    base::omitEmpty("direct", &TorrentVPN::direct),
    base::omitEmpty("saved", &TorrentVPN::saved)};
}  // namespace

void to_json(base::Json& j, const TorrentVPN& v) { kTorrentVPN.write(j, v); }

void from_json(const base::Json& j, TorrentVPN& v) {
  if (!j.is_object()) throw std::invalid_argument("the body must be a JSON object");
  readString(j, "kind", v.kind);
  readString(j, "conf", v.conf);
  readString(j, "token", v.token);
  readString(j, "country", v.country);
  readString(j, "user", v.user);
  readString(j, "pass", v.pass);
  readString(j, "region", v.region);
  readBool(j, "off", v.off);
  readBool(j, "direct", v.direct);
}

// A stored value that is no object, or has one key of the wrong type, reads as no VPN set.
TorrentVPN vpnOfSettings(const base::Json& stored) {
  TorrentVPN v;
  if (!stored.is_object()) return v;
  try {
    from_json(stored, v);
  } catch (const std::exception&) {
    // v may be half filled when the exception comes, so a fresh value is returned instead.
    return TorrentVPN{};
  }
  // saved belongs to the shown form only; cleared here, it is not carried back into the setting
  // when setVPN or setVPNDirect store a value derived from this one.
  v.saved = false;
  return v;
}

// out starts empty and takes only the fields of its own kind, so changing from "pia" to "conf"
// drops the stored username and password. Leaving off unset means that storing a submitted VPN
// also connects it again.
base::Result<TorrentVPN> kept(const TorrentVPN& in, const TorrentVPN& stored) {
  TorrentVPN out;
  out.kind = in.kind;
  if (in.kind == "pia") {
    // The kind must match before a stored secret is reused: with "pia" stored, an empty password
    // keeps the old one, while with "conf" stored it stays empty and is refused below.
    out.pass = in.pass.empty() && stored.kind == "pia" ? stored.pass : in.pass;
    if (in.user.empty() || out.pass.empty()) return base::fail(badRequest("the PIA username and password are needed"));
    if (in.region.empty()) return base::fail(badRequest("a PIA region is needed"));
    out.user = std::string(base::trimSpace(in.user));
    out.region = in.region;
    return out;
  }
  if (in.kind == "conf") {
    out.conf = in.conf.empty() && stored.kind == "conf" ? stored.conf : in.conf;
    // Parsed only to refuse a bad file early; the text itself is stored and parsed again by
    // openVPN.
    if (auto c = vpn::parseConf(out.conf); !c) return base::fail(badRequest(c.error().message()));
    return out;
  }
  if (in.kind == "nordvpn") {
    out.token = in.token.empty() && stored.kind == "nordvpn" ? stored.token : in.token;
    if (out.token.empty()) return base::fail(badRequest("the NordVPN access token is needed"));
    out.country = in.country;
    return out;
  }
  return base::fail(badRequest("choose a VPN"));
}

kelvo::Net VPNTunnel::net() { return t_->net(); }

void VPNTunnel::close() { t_->close(); }

// The new entry goes first and older ones follow until the list is full: with five entries
// present, four are copied and the oldest falls out.
void vpnEvent(App& app, TorrentEngine& e, const std::string& what, const std::string& where, const std::string& server,
              const std::string& error) {
  VPNEvent ev{base::unixSeconds(app.clock->now()), what, where, server, error};
  std::vector<VPNEvent> next{std::move(ev)};
  for (size_t i = 0; i < e.vpnLog.size() && next.size() < kLogEntries; ++i) next.push_back(e.vpnLog[i]);
  e.vpnLog = std::move(next);
}

// ctx bounds both the provider's lookup and the start of the tunnel. c begins as a refusal, which
// stands when the kind is none of the three.
base::Result<std::shared_ptr<vpn::Tunnel>> openVPN(App& app, const base::Context& ctx, const TorrentVPN& v) {
  base::Result<vpn::Conf> c = base::fail(badRequest("choose a VPN"));
  if (v.kind == "conf") c = vpn::parseConf(v.conf);
  else if (v.kind == "nordvpn") c = vpn::nord(ctx, v.token, v.country);
  else if (v.kind == "pia") c = vpn::pia(ctx, v.user, v.pass, v.region);
  if (!c) return base::fail(c.error());
  (void)app;
  return vpn::start(ctx, *c);
}

// Takes the lock twice, before and after openVPN, so that the state can be read and the attempt
// cancelled while the network work runs.
base::Result<std::shared_ptr<TorrentTunnel>> startVPN(App& app, const TorrentVPN& v) {
  if (!v.on()) return std::shared_ptr<TorrentTunnel>();
  TorrentEngine& e = engineOf(app);
  const std::string where = v.where();
  base::Context ctx;
  base::CancelFunc cancel;
  {
    std::lock_guard lk(e.mu);
    // vpnTried is set when an attempt ends, so the wait counts from the failure: after one at
    // 12:00:30, a call at 12:01:29 gets the old error and one at 12:01:30 tries again.
    if (e.vpnAt == "failed" && app.clock->now() - e.vpnTried < kHeldBack) return base::fail(base::Error(e.vpnErr));
    std::tie(ctx, cancel) = base::withTimeout(app.ctx, kAttemptTime);
    // Published under the lock so that another thread can end the attempt; it is taken back as
    // soon as openVPN returns. setVPN also reads it as the sign that an attempt is running.
    e.vpnCancel = cancel;
    e.vpnAt = "connecting";
    vpnEvent(app, e, "connecting", where);
  }
  const base::SysTime began = app.clock->now();
  // Two clocks: t0 measures this attempt steadily for the log, while began is on the App's clock,
  // against which vpnAnswered measures the whole time to the first handshake.
  const auto t0 = std::chrono::steady_clock::now();
  auto opened = openVPN(app, ctx, v);
  std::optional<base::Error> failed;
  {
    std::lock_guard lk(e.mu);
    e.vpnCancel = nullptr;
    e.vpnTried = app.clock->now();
    // Success is assumed first and corrected below. Here "up" means that the tunnel was opened,
    // not that its server has answered.
    e.vpnAt = "up";
    e.vpnErr.clear();
    // Asked before cancel() is called below, so that a cancellation seen here came from elsewhere.
    // It wins even over an opened tunnel, and it clears vpnAt rather than setting "failed", so the
    // next call is not held back.
    auto why = ctx.err();
    if (why && why->kind() == base::ErrorKind::Canceled) {
      vpnEvent(app, e, "cancelled", where);
      e.vpnAt.clear();
      failed = base::Error(base::ErrorKind::Canceled, "cancelled");
    } else if (!opened) {
      e.vpnAt = "failed";
      e.vpnErr = opened.error().message();
      vpnEvent(app, e, "failed", where, "", e.vpnErr);
      failed = opened.error();
    }
  }
  const std::string took = rounded(std::chrono::steady_clock::now() - t0);
  cancel();
  if (failed) {
    // A tunnel opened just as the attempt was cancelled goes to no caller, so it is closed here.
    if (opened && *opened) (*opened)->close();
    kLog.warnf("the VPN does not connect after {}: {} (nothing downloads without it)", took, failed->message());
    return base::fail(*failed);
  }
  std::shared_ptr<vpn::Tunnel> t = *opened;
  kLog.infof("the VPN's tunnel is up ({}, in {}): its server's answer awaited", t->server, took);
  // The task holds its own reference to the tunnel and its own copy of the setting, since both
  // outlive this call. The session need not wait for the handshake.
  app.wg.go("VPN answered", [&app, t, began, v] {
    try {
      vpnAnswered(app, t, began, v);
    } catch (...) {
      base::logCrash("VPN answered");
    }
  });
  return std::shared_ptr<TorrentTunnel>(std::make_shared<VPNTunnel>(t));
}

void vpnAnswered(App& app, const std::shared_ptr<vpn::Tunnel>& t, base::SysTime began, const TorrentVPN& v) {
  // This context ends with the App or with the tunnel, which is what makes the sleep below return
  // false and the loop stop.
  auto [ctx, stop] = t->bound(app.ctx);
  for (;;) {
    if (!base::sleep(ctx, kAnswerPoll)) {
      stop();
      return;
    }
    if (t->status().lastHandshake) break;
  }
  stop();
  TorrentEngine& e = engineOf(app);
  {
    std::lock_guard lk(e.mu);
    vpnEvent(app, e, "connected", v.where(), t->server);
  }
  kLog.infof("torrents go through the VPN ({}, connected in {})", t->server, rounded(app.clock->now() - began));
}

// A tunnel of another class forwards nothing and gives 0. A failure is logged and returned.
base::Result<int> vpnForward(App& app, TorrentTunnel& tt) {
  auto* vt = dynamic_cast<VPNTunnel*>(&tt);
  if (!vt) return 0;
  auto [ctx, cancel] = base::withTimeout(app.ctx, kForwardTime);
  App* a = &app;
  // The callback can run long after this function has returned, so it captures the App's pointer
  // and no locals. It hands the restart to a task of its own instead of doing it in the
  // forwarder's call.
  auto port = vpn::forward(vt->tunnel(), ctx, [a] {
    kLog.warnf("the VPN no longer forwards its port: torrents started again");
    a->wg.go("VPN port lost", [a] {
      try {
        restartTorrents(*a);
      } catch (...) {
        base::logCrash("VPN port lost");
      }
    });
  });
  cancel();
  if (!port)
    kLog.warnf("the VPN forwards no port: {} (peers cannot reach Brindel: it sends only to those it reaches itself)",
               port.error().message());
  else if (*port > 0) kLog.infof("the VPN forwards port {}: peers reach Brindel", *port);
  else kLog.infof("the VPN forwards no port (peers cannot reach Brindel: it sends only to those it reaches itself)");
  return port;
}

// The value is saved before the restart, so a refused value or a failed save leaves the running
// session alone. Switching off ignores the other submitted fields and keeps the stored ones,
// secrets included; with no VPN set, or one already off, nothing is restarted.
base::Result<void> setVPN(App& app, const TorrentVPN& v) {
  TorrentSettings set = torrentSettings(app);
  TorrentVPN stored = vpnOfSettings(set.vpn);
  const std::string oldWhere = stored.where();
  TorrentVPN next;
  if (v.off) {
    if (stored.kind.empty() || stored.off) return {};
    next = stored;
    next.off = true;
  } else {
    auto k = kept(v, stored);
    if (!k) return base::fail(k.error());
    next = std::move(*k);
    // direct has its own route, so the stored choice is carried over whatever the body says.
    next.direct = stored.direct;
  }
  if (auto saved = storeVPN(app, std::move(set), next); !saved) return base::fail(saved.error());
  TorrentEngine& e = engineOf(app);
  std::shared_ptr<vpn::Tunnel> idle;
  {
    std::lock_guard lk(e.mu);
    // Lifts the hold after a failure, so that the new setting is tried at once and not answered
    // with the old error.
    if (e.vpnAt == "failed") e.vpnAt.clear();
    // A running attempt writes its own "cancelled" entry. Only an opened tunnel still without a
    // handshake needs one from here, since its watch ends silently when the tunnel closes.
    if (!e.vpnCancel) idle = tunnelOf(e.vpn);
  }
  if (idle && !idle->status().lastHandshake) {
    std::lock_guard lk(e.mu);
    vpnEvent(app, e, "cancelled", oldWhere);
  }
  const bool off = v.off;
  App* a = &app;
  // The "disconnected" entry is left to restartTorrents to trigger, and uses the old place because
  // the setting has already changed.
  restartTorrents(app, [a, off, &e, oldWhere] {
    if (!off) return;
    std::lock_guard lk(e.mu);
    vpnEvent(*a, e, "disconnected", oldWhere);
  });
  return {};
}

base::Result<void> setVPNDirect(App& app, bool direct) {
  TorrentSettings set = torrentSettings(app);
  TorrentVPN stored = vpnOfSettings(set.vpn);
  if (stored.direct != direct) {
    stored.direct = direct;
    if (auto saved = storeVPN(app, std::move(set), stored); !saved) return base::fail(saved.error());
  }
  // While the VPN is on, direct changes nothing about what may run, so no restart is needed.
  if (stored.off) restartTorrents(app);
  return {};
}

std::string vpnStatus(bool tunnel, const std::optional<base::SysTime>& handshake, base::SysTime now,
                      const std::string& attempt) {
  // With a handshake 179 s old the answer is "up", at 180 s "waiting", as it is before the first
  // one.
  if (tunnel) return handshake && now - *handshake < kUpFor ? "up" : "waiting";
  if (attempt == "failed") return "failed";
  // "up" without a tunnel is the short time between startVPN's success and the engine holding the
  // tunnel, so it still shows as connecting.
  if (attempt == "up" || attempt == "connecting") return "connecting";
  return "idle";
}

// Everything needed is copied under the lock and the tunnel is asked afterwards; the shared
// pointer keeps it alive even if the session closes meanwhile. When off, only the state and the
// log are filled.
std::optional<VPNState> vpnState(App& app) {
  const TorrentVPN v = vpnOfSettings(torrentSettings(app).vpn);
  if (v.kind.empty()) return std::nullopt;
  TorrentEngine& e = engineOf(app);
  std::shared_ptr<vpn::Tunnel> t;
  VPNState s;
  std::string attempt, err;
  {
    std::lock_guard lk(e.mu);
    t = tunnelOf(e.vpn);
    attempt = e.vpnAt;
    err = e.vpnErr;
    s.log = e.vpnLog;
  }
  if (v.off) {
    s.state = "off";
    return s;
  }
  s.where = v.where();
  if (t) {
    const vpn::TunnelStatus st = t->status();
    // The handshake's time is the machine's real time, as the device keeps it.
    s.state = vpnStatus(true, st.lastHandshake, base::realClock().now(), attempt);
    s.server = t->server;
    s.since = base::unixSeconds(t->since);
    if (st.lastHandshake) s.handshake = base::unixSeconds(*st.lastHandshake);
    s.received = st.rxBytes;
    s.sent = st.txBytes;
    return s;
  }
  // The empty time is not read, because vpnStatus looks at the clock only when there is a tunnel.
  s.state = vpnStatus(false, std::nullopt, {}, attempt);
  if (s.state == "failed") s.error = err;
  return s;
}

namespace {
constexpr base::Fields kVPNEvent{
    base::field("at", &VPNEvent::at),
    base::field("what", &VPNEvent::what),
    base::omitEmpty("where", &VPNEvent::where),
    base::omitEmpty("server", &VPNEvent::server),
    base::omitEmpty("error", &VPNEvent::error)};
}  // namespace

void to_json(base::Json& j, const VPNEvent& e) { kVPNEvent.write(j, e); }

// state and log are present in every answer, log as an empty array when nothing has happened; the
// other keys are left out when empty or zero.
void to_json(base::Json& j, const VPNState& s) {
  j = base::Json::object();
  j["state"] = s.state;
  base::putOmitEmpty(j, "where", s.where);
  base::putOmitEmpty(j, "server", s.server);
  base::putOmitEmpty(j, "since", s.since);
  base::putOmitEmpty(j, "handshake", s.handshake);
  base::putOmitEmpty(j, "received", s.received);
  base::putOmitEmpty(j, "sent", s.sent);
  base::putOmitEmpty(j, "error", s.error);
  base::Json log = base::Json::array();
  for (const VPNEvent& ev : s.log) log.push_back(ev);
  j["log"] = std::move(log);
}

namespace {

// One of the providers' lists of the App's engine owner.
base::Result<base::Json> cachedList(App& app, std::shared_ptr<const base::Json> TorrentEngine::*slot, const char* what,
                                    const char* unread, const std::function<base::Result<base::Json>()>& fetch) {
  TorrentEngine& e = engineOf(app);
  // Held during the fetch, so requests arriving together wait for one download and then share its
  // result. It is a separate lock from e.mu, so a slow provider does not hold up the VPN's state.
  std::lock_guard lk(e.listsMu);
  if (e.*slot) return *(e.*slot);
  auto got = fetch();
  // The provider's failure (unreachable, or a list that is not what it should be) is a bad
  // gateway in one sentence; the reason goes to the console.
  if (!got) {
    console::warnf("{}: {}", what, got.error().message());
    // A cancelled fetch is not the provider's fault and keeps its own error instead of becoming a
    // 502.
    if (got.error().is(base::ErrorKind::Canceled)) return base::fail(got.error());
    return base::fail(http::errStatus(502, unread));
  }
  // Only a success is stored, and it then serves every later request; after a failure the next
  // request fetches again.
  e.*slot = std::make_shared<const base::Json>(std::move(*got));
  return *(e.*slot);
}

}  // namespace

void apiTorrentVPN(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "PUT /api/admin/torrents/vpn", [a](http::Request& r) -> base::Result<base::Json> {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    TorrentVPN v;
    try {
      v = body->get<TorrentVPN>();
    } catch (const std::exception& e) {
      return base::fail(http::jsonRefusal(e));
    }
    if (auto ok = setVPN(*a, v); !ok) return base::fail(ok.error());
    return base::Json{{"ok", true}};
  });
  adminRoute(mux, "PUT /api/admin/torrents/vpn/direct", [a](http::Request& r) -> base::Result<base::Json> {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    // A body without the key, or with null, counts as false.
    bool direct = false;
    try {
      if (!body->is_object()) throw std::invalid_argument("the body must be a JSON object");
      readBool(*body, "direct", direct);
    } catch (const std::exception& e) {
      return base::fail(http::jsonRefusal(e));
    }
    if (auto ok = setVPNDirect(*a, direct); !ok) return base::fail(ok.error());
    return base::Json{{"ok", true}};
  });
  adminRoute(mux, "GET /api/admin/torrents/vpn/countries", [a](http::Request& r) -> base::Result<base::Json> {
    return cachedList(*a, &TorrentEngine::countries, "NordVPN's countries", "NordVPN's server list could not be read",
                      [&r]() -> base::Result<base::Json> {
      auto list = vpn::nordCountries(r.ctx);
      if (!list) return base::fail(list.error());
      return base::Json(*list);
    });
  });
  adminRoute(mux, "GET /api/admin/torrents/vpn/regions", [a](http::Request& r) -> base::Result<base::Json> {
    return cachedList(*a, &TorrentEngine::regions, "PIA's regions", "PIA's server list could not be read",
                      [&r]() -> base::Result<base::Json> {
      auto list = vpn::piaRegions(r.ctx);
      if (!list) return base::fail(list.error());
      return base::Json(*list);
    });
  });
}

}  // namespace brindel::server
