// The server's one engine session and its torrent port: opened when something needs it, filled
// from the settings (paths, speed limits, the port, the VPN's tunnel), reconciled with the
// table `torrents`, closed at shutdown, when acquisitions are turned off and for a restart; and
// the port kept mapped on the home router (TCP at the opening, UDP by the loop "torrent
// ports").
//
// Locks, in this order: TorrentsState::torrentsMu, TorrentEngine::start, TorrentEngine::mu.
// `start` is held through a whole opening or closing; `mu` only for short reads and writes of
// the fields, never across a network or engine call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kelvo {
struct Net;
}
namespace kelvo {
class Session;
struct SessionConfig;
}  // namespace kelvo

namespace brindel::server {

class App;

// The torrent port on the router, as the administrator sees it. state: "opened" (mapped to
// this machine), "taken" (every candidate refused), "none" (no router answered), "refused"
// (another error, in `error`), "vpn" (the torrents go through the VPN; port: the forwarded one,
// 0 when none, and `error` why none).
struct TorrentRouter {
  std::string state;
  std::string error;  // left out when empty
  int64_t port = 0;
  bool operator==(const TorrentRouter&) const = default;
};
void to_json(base::Json& j, const TorrentRouter& r);

// The tunnel every engine connection goes through while a VPN carries the torrents; the VPN
// side makes it.
class TorrentTunnel {
 public:
  virtual ~TorrentTunnel() = default;
  // Its six network operations, for the engine's SessionConfig.
  virtual kelvo::Net net() = 0;
  virtual void close() = 0;
};

// One entry of the VPN log.
struct VPNEvent {
  int64_t at = 0;  // Unix seconds
  std::string what, where, server, error;
};

struct TorrentEngine {
  std::mutex start;  // held through an opening or a closing
  std::mutex mu;     // the fields below
  std::shared_ptr<kelvo::Session> s;  // the open session
  TorrentRouter router;
  std::shared_ptr<TorrentTunnel> vpn;
  std::string vpnAt;  // the last VPN attempt: "", "connecting", "up" or "failed"
  base::SysTime vpnTried{};
  std::string vpnErr;
  std::function<void()> vpnCancel;  // of an attempt in progress
  std::vector<VPNEvent> vpnLog;     // newest first
  // The providers' lists for the VPN section (NordVPN's countries, PIA's regions), fetched once
  // for the App (again after a fetch that gave none), under listsMu held across the fetch.
  std::mutex listsMu;
  std::shared_ptr<const base::Json> countries, regions;
  // "TCP:42000" → when that router mapping is to be made again.
  std::map<std::string, base::SysTime> mapped;
  // When the router was last asked for the port while it was not opened.
  base::SysTime probed{};
  // Set while an opening's ask of the router runs beside the open session (the session
  // listens on the saved or default port at once; router stays "none" until the answer).
  bool asking = false;

  // The replaceable values, set once before the engine is used (New sets the defaults).
  // The router's mappings (network::Gateways' openPort and closePort by default).
  std::function<base::Result<void>(const base::Context&, std::string_view proto, int port, std::string_view desc)>
      openPort;
  std::function<base::Result<void>(const base::Context&, std::string_view proto, int port)> closePort;
  // Sees the finished SessionConfig before the session is made; empty: nothing changes.
  std::function<void(kelvo::SessionConfig&)> configured;
  // The VPN side: the tunnel of the settings' VPN part (none when it is not to be connected)
  // and the port it forwards (0: none). Empty while no VPN side exists: a VPN to connect then
  // keeps the session closed.
  std::function<base::Result<std::shared_ptr<TorrentTunnel>>(App&, const base::Json& vpn)> startVPN;
  std::function<base::Result<int>(App&, TorrentTunnel&)> vpnForward;
  // A pass of following the downloads (the loop "torrents", a restart's reopening); empty: the
  // loop does nothing and a restart opens the session itself.
  std::function<void(App&)> followTorrents;

  // Closes the session and the tunnel (a VPN attempt in progress cancelled first, an opening in
  // progress waited for) and drops every router mapping, each within 5 s of its own.
  void close();
};

TorrentEngine& engineOf(App& app);

// The open session, opening it when there is none: 404 "The acquisitions are turned off in the
// settings.", 409 "the VPN is disconnected: connect it, or let torrents go without it", "the
// VPN does not connect: …" or "torrents: …" (the engine's refusal) leave it closed.
base::Result<std::shared_ptr<kelvo::Session>> torrentSession(App& app);

// The session with torrentsMu held (the lock comes back with it), the session being the current
// one; on error the lock is not held.
struct FollowedSession {
  std::shared_ptr<kelvo::Session> session;
  std::unique_lock<std::mutex> lock;
};
base::Result<FollowedSession> followSession(App& app);

// Closes the session under torrentsMu, runs `between` (when given), then opens the session
// again in a counted task.
void restartTorrents(App& app, const std::function<void()>& between = {});

// The listening port without a VPN: the saved port, 42000, then the ports elsewhere, each asked
// of the router for TCP within 20 s in all; the fallback (the saved port, else 42000) when the
// router maps none.
std::pair<int, TorrentRouter> torrentPort(App& app);

// One run of the loop "torrent ports": the port asked again every 30 minutes while it is not
// opened, and the TCP and UDP mappings renewed when due. Results are kept only for the session
// they were asked for.
void syncTorrentPorts(App& app);

// The start's step "torrents": the session opened in a counted task when unfinished downloads
// exist (acquisitions on), and the loops "torrents" and "torrent ports", every 5 s.
void torrentsStart(App& app);

// The engine closed at the end of Close (after the HTTP server and the loops stopped).
void closeTorrents(App& app);

// The engine's speed limits in KiB/s (0: none): the upload from the server's upload budget
// (kbit/s) and the torrents' share of it in % (0 counts as 25), at least 32; the download from
// its limit in Mbit/s, at least 16.
int64_t uploadLimit(int64_t uploadKbps, int64_t upShare);
int64_t downloadLimit(double downMbps);

// For tests: no router is ever asked (every mapping answers "no router answered") and the
// engine's DHT is off, so that a session a test opens sends nothing off this machine; without
// a tunnel the session listens on a port the system gives free when it opens, not on 42000,
// so that tests run side by side never take the same port. A test that runs a router of its
// own sets openPort and closePort again.
void keepTorrentsLocal(App& app);

}  // namespace brindel::server
