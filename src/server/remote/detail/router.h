// The router ports of remote access and the refresh lock (docs/network.md, "Router ports and
// the refresh lock"): the ports this server mapped on the home router and has not given back
// (the setting "connect_router", the port in use last), whether a port is free on this
// machine, and the lock that keeps the background work of remote access and an
// administrator's operation apart.
//
// Threads: any. The bookkeeping functions that read and write "connect_router" (closeLeft,
// closeRouter, opened) run under the refresh lock: closeLeft takes it, the others are called
// by code that holds it. Router calls block up to the gateway's time limits and end early with
// their context.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brindel::network {
struct Gateway;
}

namespace brindel::server {

class App;
struct RemoteState;

// ---- The refresh lock -----------------------------------------------------------------------

// The refresh lock: held by the background work of remote access (a pass of the refresh loop,
// closeLeft, the release of queued names) and, through holdRefresh, by every operation that
// changes remote access's stored state. A wait for it ends with its context.
class RefreshLock {
 public:
  // Waits until the lock is free and takes it; false, not taken, once ctx is done.
  bool lock(const base::Context& ctx);
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// A held refresh lock, given back when it goes or at release().
class RefreshHold {
 public:
  RefreshHold() = default;
  explicit RefreshHold(RefreshLock* lock) : lock_(lock) {}
  RefreshHold(RefreshHold&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  RefreshHold& operator=(RefreshHold&& o) noexcept {
    if (this != &o) {
      release();
      lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
  }
  RefreshHold(const RefreshHold&) = delete;
  RefreshHold& operator=(const RefreshHold&) = delete;
  ~RefreshHold() { release(); }

  void release() {
    if (lock_) std::exchange(lock_, nullptr)->unlock();
  }

 private:
  RefreshLock* lock_ = nullptr;
};

// The refresh lock for background work: none when ctx ends first.
std::optional<RefreshHold> takeRefreshLock(App& app, const base::Context& ctx);

// The refresh lock for an operation: the background work running now is cancelled (its child
// context of stoppable), the lock is waited for, and any background work that gets it first
// meanwhile skips its turn. The count of waiting operations goes back down on every way out,
// a wait that ctx ends included (that error is the result). The stop lock is never held while
// waiting.
base::Result<RefreshHold> holdRefresh(App& app, const base::Context& ctx);

// What stoppable gives background work that holds the refresh lock. With ok, ctx is a child of
// the work's context for its outside calls, which holdRefresh cancels; without, an operation
// waits and the work skips its turn (ctx is then the work's own). Stopping, at stop() or when
// it goes, clears the registration and then cancels the child.
class Stoppable {
 public:
  Stoppable(base::Context ctx, RemoteState* st, std::optional<base::CancelFunc> cancel, uint64_t id)
      : ctx(std::move(ctx)), ok(st != nullptr), st_(st), cancel_(std::move(cancel)), id_(id) {}
  Stoppable(Stoppable&& o) noexcept
      : ctx(o.ctx), ok(o.ok), st_(std::exchange(o.st_, nullptr)), cancel_(std::move(o.cancel_)), id_(o.id_) {
    o.cancel_.reset();
  }
  Stoppable(const Stoppable&) = delete;
  Stoppable& operator=(const Stoppable&) = delete;
  Stoppable& operator=(Stoppable&&) = delete;
  ~Stoppable() { stop(); }
  void stop();

  base::Context ctx;
  bool ok = false;

 private:
  RemoteState* st_ = nullptr;
  std::optional<base::CancelFunc> cancel_;
  uint64_t id_ = 0;
};
// Called by background work that holds the refresh lock.
Stoppable stoppable(App& app, const base::Context& ctx);

// ---- Router ports ---------------------------------------------------------------------------

// Whether this machine can take the port: the running extra listeners' description ending in
// " :" + port (remote access's own listener holds it), else a TCP listener on every interface
// opened and closed at once. A port outside 1..65535 is busy. The listener lock is taken here
// only, and only to read the description.
bool freePort(App& app, int port);

// The ports, in order, that are not in drop.
std::vector<int> withoutPorts(const std::vector<int>& ports, const std::vector<int>& drop);

// The entries of a "connect_router" text: every port 1..65535 of a JSON list, in order, and how
// many entries were not ports. A text that is not a list (edited by hand, cut) gives the whole
// numbers that stand between separators ("[7576,475" reads as 7576 alone); null is no port.
struct RouterPorts {
  std::vector<int> ports;
  int dropped = 0;
};
RouterPorts readRouterPorts(std::string_view text);
// The list as "[7576 47576]".
std::string portList(const std::vector<int>& ports);

// The ports of "connect_router"; entries that are not ports are dropped with one warning and
// the list stored again without them.
std::vector<int> mappedPorts(App& app);
// Stores "connect_router"; a failure warns "Brindel Connect: the router's ports opened not
// kept: %v".
void setMapped(App& app, const std::vector<int>& ports);

// Gives back each port of the list but keep, in order; the ports still mapped. The router's
// "no such mapping" (714) counts as given back; any other failure warns "Brindel Connect: router
// port %d given back later: %v" and keeps the port. The result never holds keep.
std::vector<int> unmapped(const base::Context& ctx, const network::Gateway& gw, const std::vector<int>& ports,
                          int keep);

// After port was mapped: the ports tried (refused as another client's) leave "connect_router"
// without being given back, every other port but port is given back, and port ends the list.
void opened(App& app, const base::Context& ctx, const network::Gateway& gw, int port, const std::vector<int>& tried);

// Gives back every port of "connect_router" (remote access off, a name given back). Without a
// router it warns "Brindel Connect: router ports %v given back once the router answers (%v)"
// and keeps the list for closeLeft.
void closeRouter(App& app, const base::Context& ctx);

// Once a turn of the refresh loop, under the refresh lock: every port of "connect_router" but
// the port of "connect" (none while remote access is off) given back; that port stays, last.
// Nothing this turn while an operation waits or no router answers.
void closeLeft(App& app, const base::Context& ctx);

}  // namespace brindel::server
