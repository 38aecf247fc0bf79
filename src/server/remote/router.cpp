// The router ports of remote access, the setting "connect_router" and the refresh lock.
#include "server/remote/router.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "network/upnp.h"
#include "server/core/app.h"
#include "server/remote/detail/connect.h"
#include "server/remote/detail/router.h"
#include "server/remote/detail/state.h"
#include "server/remote/network.h"

namespace brindel::server {

using remote_detail::stateOf;

namespace {

constexpr const char* kRouterSetting = "connect_router";
// The router's answer to the removal of a mapping it does not hold.
constexpr int kNoSuchEntry = 714;

// Whether a TCP listener on every interface (both families where IPv6 is there, as ":port"
// listens) can take the port; the socket is closed at once.
bool listenable(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool v6 = fd >= 0;
  // Without IPv6 on the machine the test falls back to an IPv4 socket.
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1, zero = 0;
  // As every listener of this server: a port whose last connections wait out TIME_WAIT is free.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound;
  // With IPV6_V6ONLY off the IPv6 socket covers IPv4 as well, so one bind tests both families.
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // bind alone does not settle it: with SO_REUSEADDR, Linux lets two sockets bind the same port
  // while neither listens, and listen then refuses the second.
  const bool ok = bound == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

bool isPort(int64_t n) { return n >= 1 && n <= 65535; }

bool separator(char c) { return c == ',' || c == '[' || c == ']' || std::isspace(static_cast<unsigned char>(c)); }

// The whole numbers of a text that is no JSON list, each standing between separators; a run at
// the very end may be cut and is not read.
RouterPorts scanPorts(std::string_view text) {
  // The text "[443, 8443, 90" gives 443 and 8443 with one entry dropped: 90 touches the end and
  // might be the start of a longer number.
  RouterPorts out;
  size_t i = 0;
  while (i < text.size()) {
    if (separator(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !separator(text[end])) ++end;
    std::string_view token = text.substr(i, end - i);
    int64_t n = 0;
    auto [stop, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
    // Comparing stop with the token's end rejects a token such as 80x, of which from_chars reads
    // only the digits.
    if (end < text.size() && ec == std::errc() && stop == token.data() + token.size() && isPort(n))
      out.ports.push_back(static_cast<int>(n));
    else
      ++out.dropped;
    i = end;
  }
  return out;
}

// The port of "connect" while remote access is on, else zero.
int portInUse(App& app) {
  auto c = readConnect(app);
  return c.token.empty() ? 0 : c.port;
}

bool holds(const std::vector<int>& ports, int port) { return std::find(ports.begin(), ports.end(), port) != ports.end(); }

}  // namespace

network::Gateways& gatewaysOf(App& app) { return *stateOf(app).gateways; }

// ---- The refresh lock -----------------------------------------------------------------------

bool RefreshLock::lock(const base::Context& ctx) {
  // Registered before the lock's mutex is taken: a context already done calls back at once.
  auto wake = ctx.onDone([this] {
    // Taking the mutex closes the gap between a waiter's test of the condition and its sleep;
    // without it this wake-up could fall in between and be missed.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !held_ || ctx.done(); });
  // An ended context wins even when the lock has just become free, and held_ is then left
  // untouched for the next waiter.
  if (ctx.done()) return false;
  held_ = true;
  return true;
}

void RefreshLock::unlock() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  // All waiters are woken: a single wake-up could go to one whose context has ended, and the
  // others would sleep on beside a free lock.
  cv_.notify_all();
}

std::optional<RefreshHold> takeRefreshLock(App& app, const base::Context& ctx) {
  auto& st = stateOf(app);
  if (!st.refreshLock.lock(ctx)) return std::nullopt;
  return RefreshHold(&st.refreshLock);
}

// Takes the refresh lock for an operation by cancelling the running pass instead of waiting for it
// to finish its work.
base::Result<RefreshHold> holdRefresh(App& app, const base::Context& ctx) {
  auto& st = stateOf(app);
  std::optional<base::CancelFunc> running;
  {
    std::lock_guard lk(st.stopMu);
    // Raised before the cancel, so that stoppable starts no new work while this caller waits for
    // the lock.
    ++st.holds;
    running = st.runningStop;
  }
  // Cancelled outside the stop lock: the context's callbacks (an exchange's abort, a waiter's
  // wake-up) then never run under it.
  if (running) (*running)();
  auto held = takeRefreshLock(app, ctx);
  {
    // Lowered on failure too, or passes would be held off for good. On success the lock itself
    // keeps them out from here.
    std::lock_guard lk(st.stopMu);
    --st.holds;
  }
  if (!held) return base::fail(ctx.err().value_or(base::Error(base::ErrorKind::Canceled, "context canceled")));
  return std::move(*held);
}

Stoppable stoppable(App& app, const base::Context& ctx) {
  auto& st = stateOf(app);
  std::lock_guard lk(st.stopMu);
  // An operation is waiting in holdRefresh, so the caller gets nothing to run with and has to test
  // ok.
  if (st.holds > 0) return Stoppable(ctx, nullptr, std::nullopt, 0);
  auto [child, cancel] = base::withCancel(ctx);
  st.runningStop = cancel;
  const uint64_t id = ++st.runningID;
  return Stoppable(child, &st, cancel, id);
}

void Stoppable::stop() {
  if (!st_) return;
  {
    std::lock_guard lk(st_->stopMu);
    // Only the latest registration may be removed. If number 4 stops after number 5 has
    // registered, the ids differ and the cancel function of 5 stays in place.
    if (st_->runningID == id_) st_->runningStop.reset();
  }
  st_ = nullptr;
  if (cancel_) (*cancel_)();
  cancel_.reset();
}

// ---- Router ports ---------------------------------------------------------------------------

bool freePort(App& app, int port) {
  if (!isPort(port)) return false;
  if (net::runningDescription(app).ends_with(" :" + std::to_string(port))) return true;
  return listenable(port);
}

std::vector<int> withoutPorts(const std::vector<int>& ports, const std::vector<int>& drop) {
  std::vector<int> out;
  for (int p : ports)
    if (!holds(drop, p)) out.push_back(p);
  return out;
}

// Text that is not JSON is scanned for whatever ports can be rescued. In a valid list each entry
// is judged alone: [443, "x", 70000] gives 443 with two dropped. Null is an empty list with
// nothing dropped, and another single value counts as one dropped entry.
RouterPorts readRouterPorts(std::string_view text) {
  auto j = base::parseJSON(text);
  if (!j) return scanPorts(text);
  RouterPorts out;
  if (j->is_null()) return out;
  if (!j->is_array()) {
    out.dropped = 1;
    return out;
  }
  for (const auto& v : *j) {
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > 65535) && isPort(v.get<int64_t>()))
      out.ports.push_back(v.get<int>());
    else
      ++out.dropped;
  }
  return out;
}

std::string portList(const std::vector<int>& ports) { return fmt::format("[{}]", fmt::join(ports, " ")); }

std::vector<int> mappedPorts(App& app) {
  auto text = db::settingJSON(*app.db, kRouterSetting);
  if (!text) return {};
  auto read = readRouterPorts(*text);
  if (read.dropped > 0) {
    console::warnf("Brindel Connect: the router's ports opened read as {}, without {}", portList(read.ports),
                   console::plural(read.dropped, "entry that is not a port", "entries that are not ports"));
    // Once the readable ports are written back, the next read drops nothing and does not warn
    // again.
    setMapped(app, read.ports);
  }
  return read.ports;
}

void setMapped(App& app, const std::vector<int>& ports) {
  if (auto w = db::setSetting(*app.db, kRouterSetting, base::Json(ports)); !w)
    console::warnf("Brindel Connect: the router's ports opened not kept: {}", w.error().message());
}

// Returns the ports still to be given back. keep is neither unmapped nor part of the result, so
// callers that want it recorded add it themselves; zero keeps nothing, as no port is zero.
std::vector<int> unmapped(const base::Context& ctx, const network::Gateway& gw, const std::vector<int>& ports,
                          int keep) {
  std::vector<int> left;
  for (int p : ports) {
    if (p == keep) continue;
    auto r = gw.unmapProto(ctx, "TCP", p);
    // A mapping the router no longer holds counts as given back, otherwise it would stay in the
    // record and be asked for again.
    if (r || network::upnpCode(r.error()) == kNoSuchEntry) continue;
    console::warnf("Brindel Connect: router port {} given back later: {}", p, r.error().message());
    left.push_back(p);
  }
  return left;
}

// With {443, 8443} recorded, tried {443} and port 9443, 443 leaves the record without being
// unmapped because another client holds it, 8443 is unmapped, and the record becomes {9443}. If
// the router refuses to remove 8443, it stays listed for a later try.
void opened(App& app, const base::Context& ctx, const network::Gateway& gw, int port, const std::vector<int>& tried) {
  auto left = unmapped(ctx, gw, withoutPorts(mappedPorts(app), tried), port);
  left.push_back(port);
  setMapped(app, left);
}

void closeRouter(App& app, const base::Context& ctx) {
  auto ports = mappedPorts(app);
  if (ports.empty()) return;
  auto gw = gatewaysOf(app).findGateway(ctx);
  if (!gw) {
    console::warnf("Brindel Connect: router ports {} given back once the router answers ({})", portList(ports),
                   gw.error().message());
    // The record is left as it is, so closeLeft can try again later.
    return;
  }
  setMapped(app, unmapped(ctx, *gw, ports, 0));
}

void closeLeft(App& app, const base::Context& ctx) {
  auto held = takeRefreshLock(app, ctx);
  if (!held) return;
  auto ports = mappedPorts(app);
  const int port = portInUse(app);
  // With remote access off the port is zero, so every recorded port counts as left over.
  if (withoutPorts(ports, {port}).empty()) return;
  auto stop = stoppable(app, ctx);
  if (!stop.ok) return;
  auto gw = gatewaysOf(app).findGateway(stop.ctx);
  if (!gw) return;
  auto left = unmapped(stop.ctx, *gw, ports, port);
  // unmapped leaves the port in use out of its result, so it is put back, but only if it was
  // recorded before.
  if (holds(ports, port)) left.push_back(port);
  setMapped(app, left);
}

}  // namespace brindel::server
