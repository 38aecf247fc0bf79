// The VPN that carries the torrents: its part of the setting "torrents" (TorrentVPN), the
// attempt to connect it for an opening of the engine session (startVPN), the watch for the VPN
// server's first answer, the port it forwards, the state the administrator sees (vpnState),
// and the routes of the Torrents page's VPN section.
//
// Secrets: the configuration file, the PIA password and the NordVPN token stay in the setting.
// No log line, VPN event, error or answer of this file carries them; the page gets only
// `saved`.
//
// Threads: startVPN runs on the session opener, which holds TorrentEngine::start; the VPN
// fields of TorrentEngine are read and written under TorrentEngine::mu only, never across
// network work. The first answer's watch and a lost port's restart are tasks of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/mux.h"
#include "server/torrents/engine.h"

namespace brindel::vpn {
class Tunnel;
struct Conf;
}  // namespace brindel::vpn

namespace brindel::server {

class App;

// The member `vpn` of the setting "torrents". Kind: "pia", "conf" or "nordvpn"; empty: none.
struct TorrentVPN {
  std::string kind;
  std::string conf;     // kind conf: the WireGuard file's text
  std::string token;    // kind nordvpn
  std::string country;  // kind nordvpn: a country code; empty: the recommendation anywhere
  std::string user;     // kind pia
  std::string pass;     // kind pia
  std::string region;   // kind pia: the region's id
  bool off = false;     // the administrator disconnected it
  bool direct = false;  // while off, torrents may run without it
  bool saved = false;   // only in the shown form: a file, token or password is stored

  // The place shown and logged: the country, then the region.
  std::string where() const { return country + region; }
  // To be connected.
  bool on() const { return !kind.empty() && !off; }
  // Nothing may run.
  bool blocks() const { return !kind.empty() && off && !direct; }
  // The copy for the page: no file, token or password, only `saved`.
  TorrentVPN shown() const;
};
void to_json(base::Json& j, const TorrentVPN& v);
// Keys absent or null keep their defaults; a key of the wrong type throws (jsonRefusal).
void from_json(const base::Json& j, TorrentVPN& v);
TorrentVPN vpnOfSettings(const base::Json& stored);

// A submitted value checked against the stored one: what to store (never Off, Direct or Saved),
// or a 400 ("choose a VPN", "the PIA username and password are needed", "a PIA region is
// needed", "the NordVPN access token is needed", or the file's parse error). A file, password
// or token left empty keeps the stored one of the same kind only.
base::Result<TorrentVPN> kept(const TorrentVPN& submitted, const TorrentVPN& stored);

// The engine's tunnel made of a running WireGuard tunnel.
class VPNTunnel : public TorrentTunnel {
 public:
  explicit VPNTunnel(std::shared_ptr<vpn::Tunnel> t) : t_(std::move(t)) {}
  kelvo::Net net() override;
  void close() override;
  const std::shared_ptr<vpn::Tunnel>& tunnel() const { return t_; }

 private:
  std::shared_ptr<vpn::Tunnel> t_;
};

// Connects the VPN when it is `on` (none and no error otherwise): a failure less than 60 s ago
// (on the App's clock) gives its text again without a new attempt; an attempt is bounded by
// 30 s and ended by the engine's close ("cancelled"). Logs "connecting", "failed" or
// "cancelled" in the VPN log; with a tunnel, starts the watch for its server's first answer.
base::Result<std::shared_ptr<TorrentTunnel>> startVPN(App& app, const TorrentVPN& v);
// The WireGuard configuration of the kind, then the tunnel.
base::Result<std::shared_ptr<vpn::Tunnel>> openVPN(App& app, const base::Context& ctx, const TorrentVPN& v);
// Waits (every 250 ms) for the first handshake of the tunnel, then logs "connected"; returns
// silently when the tunnel closes first.
void vpnAnswered(App& app, const std::shared_ptr<vpn::Tunnel>& t, base::SysTime began, const TorrentVPN& v);
// The port the tunnel forwards (0: none), asked within 20 s; its later loss restarts the
// torrents.
base::Result<int> vpnForward(App& app, TorrentTunnel& t);

// Adds an entry to the VPN log (five at most, newest first); the caller holds e.mu.
void vpnEvent(App& app, TorrentEngine& e, const std::string& what, const std::string& where,
              const std::string& server = "", const std::string& error = "");

// PUT /api/admin/torrents/vpn: saves the value (or Off) and restarts the torrents.
base::Result<void> setVPN(App& app, const TorrentVPN& v);
// PUT /api/admin/torrents/vpn/direct.
base::Result<void> setVPNDirect(App& app, bool direct);

// What the administrator sees. state: "off", "waiting", "up", "idle", "connecting" or "failed".
struct VPNState {
  std::string state, where, server;
  int64_t since = 0, handshake = 0;
  uint64_t received = 0, sent = 0;
  std::string error;
  std::vector<VPNEvent> log;
};
void to_json(base::Json& j, const VPNState& s);
void to_json(base::Json& j, const VPNEvent& e);
// None when no kind is set.
std::optional<VPNState> vpnState(App& app);
// The state's word: with a tunnel, "up" while its last handshake is under 180 s old, else
// "waiting"; without one, from the last attempt ("failed"; "up" or "connecting" give
// "connecting"; else "idle"). Off is the caller's.
std::string vpnStatus(bool tunnel, const std::optional<base::SysTime>& handshake, base::SysTime now,
                      const std::string& attempt);

// PUT /api/admin/torrents/vpn, PUT /api/admin/torrents/vpn/direct, GET
// /api/admin/torrents/vpn/countries and GET /api/admin/torrents/vpn/regions.
void apiTorrentVPN(App& app, http::Mux& mux);

// Fills the engine's startVPN and vpnForward and the listing's vpnState (installTorrents).
void installTorrentVPN(App& app);

}  // namespace brindel::server
