// The client of the maker's naming service ("Brindel Connect"): its fixed names, its base
// address, the one request routine every call goes through, each endpoint as a server
// speaks it, the wire records, and the rules for server names and for the IP labels used
// inside host names. Used by the server's remote access and by the desktop shell alike; it
// knows nothing of either.
//
// Threads: every function may be called from any thread; nothing here holds a lock.
// Secrets: bearer tokens and keys travel in headers and bodies only; errors name the base
// address and path, never a header or a body.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/json_fwd.h"
#include "base/url.h"

namespace brindel::connect {

// The maker's domain; the naming zone lies under it as "on." + domain.
inline constexpr std::string_view kDomain = "brindel.app";
inline constexpr std::string_view kZone = "on.brindel.app";
// The service's own base address, used when BRINDEL_CONNECT_API is not set.
inline constexpr std::string_view kDefaultAPI = "https://connect.brindel.app";
// The maker's public site, the base of share links that name no server of their own.
inline constexpr std::string_view kPublicSite = "https://brindel.app";

// BRINDEL_CONNECT_API without one trailing "/" when set and not empty, else kDefaultAPI.
std::string apiBase();
// name + "." + kZone.
std::string fqdn(std::string_view name);

// How a call reaches the service: the general client, or one dialling one address family
// only (with a 10 s connect time-out), as SetAddress needs to show both families.
struct Client {
  base::Duration timeout = std::chrono::seconds(30);
  base::Duration connectTimeout{};
  base::AddressFamily family = base::AddressFamily::Any;
};
const Client& general();
const Client& ipv4Only();
const Client& ipv6Only();

// A refusal of the service: the HTTP status and the message, which is the error's whole text.
struct APIError : base::ErrorDetail {
  int status = 0;
  std::string message;
};
// The APIError behind an error, or none.
const APIError* apiError(const base::Error& e);

// ---- wire records (members in the order the service reads them) ----

struct Availability {
  std::string name, fqdn;
  bool available = false;
  std::string reason;  // omitted when empty
};
struct ClaimAsk {
  std::string name, key;
  int64_t at = 0;
  std::string sig;
};
struct RecoverAsk {
  ClaimAsk claim;
  std::string code;
};
struct Claimed {
  std::string name, fqdn, token;
};
struct Address {  // every member omitted when empty
  std::string ipv6, gateway;
  int port = 0;
  std::string key;
};
struct Status {
  std::string name, fqdn;
  std::string ipv4, ipv6;  // omitted when empty, as are the members below
  bool shared = false;
  int port = 0;
  int64_t updated = 0, recovery = 0;
};
struct ProbeAsk {
  int port = 0;
};
struct Reach {
  std::string address;
  bool ok = false;
  bool certified = false;  // omitted when false
  std::string error;       // omitted when empty
};
struct Probe {
  std::optional<Reach> ipv4, ipv6;  // omitted when absent
};
struct Challenge {
  std::string value;
};
struct RecoveryCode {
  std::string code;
  int64_t at = 0;
};
struct Way {
  std::string kind, url;
  bool ipv4 = false, ipv6 = false;  // omitted when false
  int64_t checked = 0;              // omitted when zero
};
// The service's record of a named server (GET /v1/servers/{name}).
struct Server {
  std::string name, url;
  std::string key;                    // omitted when empty
  std::vector<std::string> replaced;  // omitted when empty
  std::vector<Way> ways;
  // True when key is not empty, equals this record's key, and older is one of replaced.
  bool replaces(std::string_view key, std::string_view older) const;
};

base::Json toJSON(const Availability&);
base::Json toJSON(const ClaimAsk&);
base::Json toJSON(const RecoverAsk&);
base::Json toJSON(const Claimed&);
base::Json toJSON(const Address&);
base::Json toJSON(const Status&);
base::Json toJSON(const ProbeAsk&);
base::Json toJSON(const Reach&);
base::Json toJSON(const Probe&);
base::Json toJSON(const Challenge&);
base::Json toJSON(const RecoveryCode&);
base::Json toJSON(const Way&);
base::Json toJSON(const Server&);
// Fill a record from JSON; members absent or of another type are left as they are.
void fromJSON(const base::Json&, Availability&);
void fromJSON(const base::Json&, ClaimAsk&);
void fromJSON(const base::Json&, RecoverAsk&);
void fromJSON(const base::Json&, Claimed&);
void fromJSON(const base::Json&, Address&);
void fromJSON(const base::Json&, Status&);
void fromJSON(const base::Json&, ProbeAsk&);
void fromJSON(const base::Json&, Reach&);
void fromJSON(const base::Json&, Probe&);
void fromJSON(const base::Json&, Challenge&);
void fromJSON(const base::Json&, RecoveryCode&);
void fromJSON(const base::Json&, Way&);
void fromJSON(const base::Json&, Server&);

// ---- the calls ----

// One request to APIBase() + path: body (when given) as JSON, Content-Type
// "application/json" always, "Authorization: Bearer token" when token is not empty. A
// failure to reach the service is "Brindel Connect unreachable: <cause>"; a status of 300 or
// more is an APIError with the answer's `error` (read from at most 4096 bytes) or "Brindel
// Connect answered <status>"; below 300 the body (at most 1 MiB) is parsed into *answer
// when answer is given, its parse error being the result.
base::Result<void> call(const base::Context& ctx, const Client& client, std::string_view method,
                        std::string_view path, std::string_view token, const base::Json* body,
                        base::Json* answer);

base::Result<Availability> check(const base::Context& ctx, std::string_view name, std::string_view publicKey);
// The claim is signed with the install's private key text; nothing is sent when that fails.
base::Result<Claimed> claim(const base::Context& ctx, std::string_view name, std::string_view privateKey);
base::Result<Claimed> recover(const base::Context& ctx, std::string_view name, std::string_view code,
                              std::string_view privateKey);
// PUT /v1/mine/address over IPv4, then over IPv6 when ipv6 is set. Success when the second
// request succeeded, else the first one's result; *status is the last Status decoded (also
// on failure).
base::Result<void> setAddress(const base::Context& ctx, std::string_view token, std::string_view ipv6,
                              std::string_view gateway, int port, std::string_view publicKey, Status* status);
base::Result<Probe> probeFrom(const base::Context& ctx, std::string_view token, int port);
base::Result<void> removeChallenge(const base::Context& ctx, std::string_view token, std::string_view value);

// ---- names ----

// Why a text cannot be a server name (lower-cased and trimmed by the caller); ok when it can.
base::Result<void> validName(std::string_view name);
// "https://" + FQDN(name), with ":" + port unless the port is 443.
std::string url(std::string_view name, int port);
// An address as one DNS label: dotted decimal with "-" for IPv4 and IPv4-mapped addresses,
// eight groups of four lower-case hexadecimal digits joined by "-" for IPv6.
std::string ipLabel(const base::IPAddress& ip);
// The address a label spells (strict dotted decimal, or eight groups of exactly four hex
// digits that are no IPv4-mapped address); "not an address" otherwise.
base::Result<base::IPAddress> parseIPLabel(std::string_view label);

}  // namespace brindel::connect
