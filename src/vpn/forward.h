// The port a tunnel's VPN server forwards to us: asked of PIA's forwarding API for a PIA
// tunnel, else by NAT-PMP (RFC 6886) at the tunnel's private gateways, both through the
// tunnel, then kept alive by a task of its own, which calls back once when the port is lost
// (two failed renewals in a row, or another port). Closing the tunnel ends the keeping
// silently.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "vpn/tunnel.h"

namespace brindel::vpn {

inline constexpr uint16_t kPmpPort = 5351;
inline constexpr auto kPmpTry = std::chrono::seconds(2);
inline constexpr int kPmpTries = 2;
inline constexpr uint32_t kPmpLifetime = 60;
inline constexpr auto kRenewalTime = std::chrono::seconds(20);
inline constexpr std::string_view kPmpSilent = "NAT-PMP: no answer";
inline constexpr int kPiaForwardPort = 19999;
inline constexpr auto kPiaRenewal = std::chrono::minutes(15);

// The port we ask a gateway to forward to when we have none yet: the usual BitTorrent port.
inline constexpr uint16_t kPmpFirstPort = 51413;

// The 12-byte mapping request: version 0, opcode (1 UDP, 2 TCP), the internal port (the port of
// ours the gateway sends the mapped port's traffic to), the suggested external port (0: any),
// a lifetime of 60 s.
std::array<uint8_t, 12> pmpRequest(uint8_t opcode, uint16_t internal, uint16_t suggested);
struct PmpAnswer {
  uint16_t code = 0, port = 0;
  uint32_t lifetime = 0;
};
// A mapping answer for the opcode; none for a datagram under 16 bytes, of another version or of
// another opcode.
std::optional<PmpAnswer> pmpAnswer(std::span<const uint8_t> datagram, uint8_t opcode);

// PIA's answer to getSignature: the payload and signature a bind sends back, and the port the
// payload gives (standard base64 of a JSON object with "port"). Errors: "PIA's port
// forwarding: <status> <message>" unless status is "OK", "…: no port given".
struct PiaSignature {
  std::string payload, signature;
  int port = 0;
};
base::Result<PiaSignature> piaSignature(const base::Json& answer);
// PIA's answer to bindPort: "PIA's port forwarding: port N not bound (<status> <message>)" unless
// status is "OK".
base::Result<void> piaBound(const base::Json& answer, int port);

// One mapping of UDP then TCP at the gateway's port 5351 through the tunnel, to the suggested
// port of ours (suggesting none: to port 51413, any external port): the common port and the
// lower lifetime. "NAT-PMP: no answer" after 2 tries of 2 s (or a send error); "the
// VPN's gateway refuses to forward a port: NAT-PMP code %d" / "…: no common port"; the
// context's error when it ends.
struct PmpMapping {
  int port = 0;
  base::Duration lifetime{};
};
base::Result<PmpMapping> pmpMap(const base::Context& ctx, Tunnel& t, const IP& gateway, int suggested);

// A renewal: the port it gives and the period until the next one.
using Renewal = std::function<base::Result<std::pair<int, base::Duration>>(const base::Context&)>;
// Starts the keeping task: every period the renewal (within 20 s); a failure sets a mark and
// divides the period by 10, a second in a row or another port ends the keeping and calls lost.
void keep(const std::shared_ptr<Tunnel>& t, int port, base::Duration period, Renewal renew,
          std::function<void()> lost);

// PIA's forwarded port: HTTPS through the tunnel to the server's address inside it (port
// 19999, the certificate checked as piaTLS does): "/getSignature" with the token, then
// "/bindPort" with the payload and signature as received, renewed every 15 minutes.
// "PIA's port forwarding: …" (no answer, the URL cut before "?"), "…: it answers <status>",
// "…: <status> <message>", "…: no port given", "…: port <n> not bound (<status> <message>)".
base::Result<int> piaForward(const std::shared_ptr<Tunnel>& t, const base::Context& ctx, std::function<void()> lost);

// NAT-PMP at the tunnel's gateways in order (a silent one passed over): port 0 without error
// when every gateway is silent, else the last refusal. A gateway that maps another port than
// 51413 is asked once more for that port onto the same port of ours (torrents listen on the
// port they are given); a third port there is "…: no common port".
base::Result<int> pmpForward(const std::shared_ptr<Tunnel>& t, const base::Context& ctx, std::function<void()> lost);

// The forwarded port: PIA's for a tunnel with PIA's forwarding state, else NAT-PMP's; port 0
// without error for a tunnel with neither.
base::Result<int> forward(const std::shared_ptr<Tunnel>& t, const base::Context& ctx, std::function<void()> lost);

}  // namespace brindel::vpn
