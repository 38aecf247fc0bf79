// The refresh loop of remote access and its pass over the router, the published addresses,
// the certificate and the probe.
#include "server/remote/detail/refresh.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "connect/naming.h"
#include "console/console.h"
#include "network/addrs.h"
#include "network/upnp.h"
#include "server/core/app.h"
#include "server/remote/detail/certs.h"
#include "server/remote/detail/connect.h"
#include "server/remote/detail/router.h"
#include "server/remote/detail/state.h"
#include "server/remote/network.h"
#include "server/remote/router.h"

namespace brindel::server {

using remote_detail::stateOf;

namespace {

// The router's answer to a mapping of a port that another client holds.
constexpr int kConflict = 718;

bool conflict(const base::Error& e) { return network::upnpCode(e) == kConflict; }

// Empties `busy` when it goes: every way out of a pass.
struct BusyCleared {
  App& app;
  ~BusyCleared() {
    update(app, [](ConnectStatus& s) { s.busy.clear(); });
  }
};

// Starting a step also wipes the error of an earlier one, so a message from failed stays visible
// until the next call of step.
void step(App& app, const char* name) {
  update(app, [name](ConnectStatus& s) {
    s.busy = name;
    s.error.clear();
  });
}

void failed(App& app, const std::string& message) {
  update(app, [&](ConnectStatus& s) { s.error = message; });
}

struct RouterOutcome {
  std::string local, external;
  bool ended = false;  // the pass ends (cancelled, or a moved port not stored)
};

RouterOutcome routerStep(App& app, const base::Context& ctx, ConnectSettings& c, bool& full) {
  step(app, "router");
  RouterOutcome out;
  out.local = network::localIPv4();
  auto& gateways = gatewaysOf(app);
  auto gw = gateways.findGateway(ctx);
  if (ctx.done()) return out.ended = true, out;
  if (!gw) {
    // Having no router does not end the pass: external stays empty and the address step still
    // sends the IPv6 address.
    setRouter(app, "none", {}, &gw.error());
  } else {
    out.external = gw->externalIP(ctx);
    out.local = gw->local;
    std::vector<int> tried;
    std::optional<base::Error> failure;
    if (auto r = gw->mapProto(ctx, "TCP", c.port, "Brindel"); r) {
      opened(app, ctx, *gw, c.port, {});
    } else if (conflict(r.error()) && !c.chosen) {
      failure = r.error();
      tried.push_back(c.port);
      for (int p : network::portsElsewhere(c.port)) {
        if (!freePort(app, p)) continue;  // busy here: not asked, not counted
        auto m = gw->mapProto(ctx, "TCP", p, "Brindel");
        if (m) {
          // The mapping is recorded before the port is stored. If setPort then fails, closeLeft
          // finds a recorded port that is not the one in use and gives it back.
          opened(app, ctx, *gw, p, tried);
          console::infof("Brindel Connect: the router does not give port {}, Brindel answers on port {}", c.port, p);
          c.port = p;
          if (auto w = setPort(app, c); !w) {
            failed(app, w.error().message());
            return out.ended = true, out;
          }
          // The port seen from outside has changed, so this pass has to end with a probe even if
          // it was not started as a full one.
          full = true;
          failure.reset();
          tried.clear();
          break;
        }
        failure = m.error();
        // Only a conflict leads on to the next candidate. Another error ends the search and, being
        // the last failure, selects the "refused" branch below although the first port met a
        // conflict.
        if (!conflict(m.error())) break;
        tried.push_back(p);
      }
    } else {
      failure = r.error();
    }
    if (ctx.done()) return out.ended = true, out;
    if (failure && conflict(*failure)) {
      gateways.forgetGateway();
      // These ports belong to another client, so they leave the record; otherwise a later clean-up
      // would ask the router to remove mappings that are not ours. c.port is added separately
      // because tried is empty when the port was chosen by the administrator.
      auto drop = tried;
      drop.push_back(c.port);
      setMapped(app, withoutPorts(mappedPorts(app), drop));
      setRouter(app, "taken", tried, &*failure);
    } else if (failure) {
      gateways.forgetGateway();
      console::warnf("Brindel Connect: the router does not open port {}: {}", c.port, failure->message());
      setRouter(app, "refused", {}, &*failure);
    } else {
      setRouter(app, "opened", {}, nullptr);
    }
  }
  update(app, [&](ConnectStatus& s) { s.local = out.local; });
  return out;
}

// False when the pass ends.
bool addressStep(App& app, const base::Context& ctx, ConnectSettings& c, const std::string& external) {
  step(app, "address");
  auto key = identityKey(app);
  if (!key) {
    failed(app, key.error().message());
    return false;
  }
  connect::Status status;
  auto sent = connect::setAddress(ctx, c.token, network::globalIPv6(), external, c.port, *key, &status);
  if (!sent) {
    const auto* api = connect::apiError(sent.error());
    // On a 401 the name is reclaimed and the address is sent once more with the token that brings.
    // A second 401 is not retried and ends the pass as an ordinary failure.
    if (api && api->status == 401 && !ctx.done()) {
      auto again = reclaim(app, ctx, c);
      if (!again) {
        failed(app, again.error().message());
        console::warnf("Brindel Connect: {}", again.error().message());
        return false;
      }
      c = *again;
      // Nothing that the first call may have written is carried into the second.
      status = {};
      sent = connect::setAddress(ctx, c.token, network::globalIPv6(), external, c.port, *key, &status);
    }
  }
  // Cancellation is tested before the error, so a pass that was stopped on purpose leaves no
  // failure message.
  if (ctx.done()) return false;
  if (!sent) {
    failed(app, sent.error().message());
    console::warnf("Brindel Connect: {}", sent.error().message());
    return false;
  }
  update(app, [&](ConnectStatus& s) { s.address = status; });
  // A code is made only when the service counts none and none is held locally. Failing to make one
  // does not end the pass: a 403 goes by silently, while a 429, a 500 or an error without a
  // service answer is logged.
  if (status.recovery == 0 && c.code.empty()) {
    if (auto made = newCode(app, ctx, c); !made) {
      const auto* api = connect::apiError(made.error());
      const bool refused = api && api->status < 500 && api->status != 429;
      if (!refused) console::warnf("Brindel Connect: recovery code: {}", made.error().message());
    } else {
      // The later steps must work with the settings as they are stored after newCode.
      c = readConnect(app);
    }
  }
  return true;
}

void probeStep(App& app, const base::Context& ctx, const ConnectSettings& c) {
  step(app, "probe");
  auto probe = connect::probeFrom(ctx, c.token, c.port);
  if (!probe) {
    // The previous probe result and its time stay in the status; only the error changes.
    failed(app, probe.error().message());
    return;
  }
  const int64_t now = base::unixSeconds(app.clock->now());
  update(app, [&](ConnectStatus& s) {
    s.probe = *probe;
    s.checked = now;
  });
}

}  // namespace

// Starting from zero, repeated failures wait 1, 2, 4, 8 and 16 hours, then 24, since the doubled
// 32 is cut to the upper bound.
base::Duration nextBackoff(base::Duration previous) {
  return std::clamp<base::Duration>(previous * 2, std::chrono::hours(1), std::chrono::hours(24));
}

void setRouter(App& app, const std::string& state, const std::vector<int>& tried, const base::Error* err) {
  update(app, [&](ConnectStatus& s) {
    s.router = state;
    s.tried = tried;
    s.routerError = err ? err->message() : "";
  });
}

// Returns false only when obtaining the certificate fails and the context has ended. A refused
// certificate still returns true, so the probe that may follow is not lost.
bool certificateStep(App& app, const base::Context& ctx, const std::string& token, const std::string& fqdn) {
  auto& st = stateOf(app);
  base::SysTime expiry = loadCertificate(app, fqdn);
  bool due;
  {
    std::lock_guard lk(st.attemptMu);
    // The failures of a name given up are not held against the next one.
    if (st.attemptFor != fqdn) {
      st.attemptFor = fqdn;
      st.failedAt = {};
      st.backoff = {};
      st.failure.clear();
    }
    // A zero failedAt means no failure is pending. After a failure at 10:00 with a backoff of two
    // hours, a pass at 11:00 does not ask and one at 12:00 does.
    due = st.failedAt == base::SysTime{} || app.clock->now() - st.failedAt >= st.backoff;
  }
  const bool renew = expiry == base::SysTime{} || expiry - app.clock->now() < kRenewBefore;
  if (renew && due) {
    update(app, [](ConnectStatus& s) { s.busy = "certificate"; });
    auto got = obtainCertificate(app, ctx, token, fqdn);
    // A cancelled request is not counted as a failure, so stopping a pass does not lengthen the
    // backoff.
    if (!got && ctx.done()) return false;
    if (!got) {
      base::Duration wait;
      {
        std::lock_guard lk(st.attemptMu);
        st.failedAt = app.clock->now();
        st.backoff = nextBackoff(st.backoff);
        st.failure = got.error().message();
        // Copied under the lock so that the warning below can be written after releasing it.
        wait = st.backoff;
      }
      console::warnf("Brindel Connect: certificate for {}: {} (asked again in {})", fqdn, got.error().message(),
                     console::duration(wait));
    } else {
      {
        std::lock_guard lk(st.attemptMu);
        st.failedAt = {};
        st.backoff = {};
        st.failure.clear();
      }
      expiry = loadCertificate(app, fqdn);
    }
  }
  std::string failure;
  {
    std::lock_guard lk(st.attemptMu);
    failure = st.failure;
  }
  const bool known = expiry != base::SysTime{};
  update(app, [&](ConnectStatus& s) {
    // A pending failure outranks a certificate that is still known: cert reads "error" while
    // certUntil keeps the expiry.
    s.cert = !failure.empty() ? "error" : known ? "ok" : "";
    s.certUntil = known ? base::unixSeconds(expiry) : 0;
    s.certError = failure;
  });
  return true;
}

void refresh(App& app, const base::Context& ctx, bool full) {
  auto hold = takeRefreshLock(app, ctx);
  if (!hold) return;
  // Declared after hold and so destroyed before it: busy is emptied while the lock is still held,
  // and cannot wipe the text of the next pass.
  BusyCleared cleared{app};
  // Read under the refresh lock, so the pass sees what the previous holder stored.
  ConnectSettings c = readConnect(app);
  if (c.token.empty()) return;
  auto work = stoppable(app, ctx);
  if (!work.ok) return;
  // A remote-access listener that could not bind is started again: a port freed since is
  // served without the administrator.
  if (auto h = net::https(app); !h.serving && !h.error.empty()) (void)net::apply(app);

  // The order matters: the router step yields the external address and perhaps a new port, the
  // address step publishes both and may replace the token, and the certificate step uses that
  // token.
  auto router = routerStep(app, work.ctx, c, full);
  if (router.ended) return;
  if (!addressStep(app, work.ctx, c, router.external)) return;
  if (!certificateStep(app, work.ctx, c.token, c.fqdn())) return;
  if (full) probeStep(app, work.ctx, c);
}

void connectLoop(App& app) {
  auto& st = stateOf(app);
  const base::Context ctx = app.ctx;
  // The ticker: every kRefreshEvery of the App's clock; a tick while a turn runs is kept for
  // the next wait, more are not made up.
  struct Ticker {
    std::mutex mu;
    std::shared_ptr<base::Timer> timer;
    bool stopped = false;
  };
  auto ticker = std::make_shared<Ticker>();
  {
    // The callback holds the ticker weakly, because the ticker owns the timer and a strong
    // reference would keep both alive in a cycle. The lock is held across the assignment, so a
    // callback that fires early waits until timer is set.
    std::weak_ptr<Ticker> weak = ticker;
    std::lock_guard lk(ticker->mu);
    ticker->timer = app.clock->afterFunc(kRefreshEvery, [weak, &st] {
      auto t = weak.lock();
      if (!t) return;
      std::lock_guard lk(t->mu);
      if (t->stopped) return;
      st.refreshWake.notify();
      t->timer->reset(kRefreshEvery);
    });
  }
  // Makes the first turn a full one.
  bool asked = true;
  while (!ctx.done()) {
    // Both clean-ups run even without a token, so leftovers are still given back after remote
    // access is turned off.
    releasePending(app, ctx);
    closeLeft(app, ctx);
    if (!readConnect(app).token.empty()) {
      const base::SysTime now = app.clock->now();
      const bool full = asked || st.lastFull == base::SysTime{} || now - st.lastFull > kFullEvery;
      refresh(app, ctx, full);
      if (full) st.lastFull = app.clock->now();
    }
    ++st.turns;
    // The 24 hours only bound a single wait; a timeout goes back to waiting and does not start a
    // turn.
    while (!st.refreshWake.wait(ctx, std::chrono::hours(24)) && !ctx.done()) {
    }
    asked = takeRefresh(app);
  }
  // Under the lock, a callback has either re-armed the timer already, and stop ends it, or will
  // see stopped and leave it alone.
  std::lock_guard lk(ticker->mu);
  ticker->stopped = true;
  ticker->timer->stop();
}

}  // namespace brindel::server
