// How the server is reached from outside its machine: the setting "network" (public
// address, TLS mode, the extra listen addresses, the trusted proxies, local only), its checks
// and storing, the base addresses of absolute links, and the extra listeners that the
// setting asks for beside the main one (docs/network.md).
//
// Threads: any. The setting is read afresh at each call; the listener set is guarded by the
// remote state's listener lock, taken inside these functions only.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "http/server.h"

namespace brindel::http {
class Request;
}

namespace brindel::server {

class App;

namespace net {

// The value of the setting "network". The defaults are filled on every read (load), never
// by the JSON reading itself.
struct Settings {
  std::string publicURL;   // "public_url": without a trailing "/"
  std::string tls;         // "tls": "none", "acme", "connect" or "proxy"
  std::string domain;      // "domain": the name of built-in HTTPS
  std::string email;       // "email": the contact given to the certificate authority
  bool acceptTOS = false;  // "accept_tos"
  std::string httpsAddr;   // "https_addr": ":443" by default
  std::string httpAddr;    // "http_addr": ":80" by default
  std::vector<std::string> trustedProxies;  // "trusted_proxies": "127.0.0.1", "::1" by default
  bool localOnly = false;  // "local_only": left out of the JSON when false

  bool operator==(const Settings&) const = default;
};
// The JSON members in the order above.
base::Json toJSON(const Settings& s);
// Every member present is read; one of another type is the 400 "invalid request: …" refusal
// of a request body.
base::Result<void> fromJSON(const base::Json& j, Settings& s);

// The stored settings with the defaults filled; in mode "connect" with a held name the public
// URL is that name's address. A missing or unreadable setting reads as the defaults. Nothing
// is written back.
Settings load(App& app);
// The checks made before storing, completing s in place (public URL trimmed, the domain of
// mode "acme" taken from it); the error's text is the message shown to the administrator.
base::Result<void> normalize(App& app, Settings& s);
// Stores s exactly as received, then apply; the storing error, else apply's. The record stays
// stored when apply fails.
base::Result<void> save(App& app, const Settings& s);

// The example host of the invalid-URL message.
inline constexpr const char* kExampleHost = "media.example.com";

// Hands the trusted proxies and the local-only choice of s to the request origin.
void applyOrigin(App& app, const Settings& s);

// ---- The extra listeners (listeners.cpp) ----

// Keeps the request handler and the root context, stops every extra listener when the root
// context ends, repairs remote access, applies the settings, makes the install's key and starts
// the remote-access loop. Called once, by listenAndServe, before the main listener serves.
// Returns apply's error.
base::Result<void> start(App& app, http::Handler handler);
// Brings the extra listeners and the request origin in line with the stored settings. Safe at
// any time from any thread; before start only the request origin is set.
base::Result<void> apply(App& app);

// Whether the extra HTTPS listeners serve, and why not: the last serving error of their
// configuration, or for built-in HTTPS the certificate not obtained yet ("certificate for
// <domain> not obtained yet", or "… not obtained: " and the authority's last error) with the
// time of the next try (Unix seconds, 0 when none is planned).
struct HTTPSState {
  bool serving = false;
  std::string error;
  int64_t retry = 0;
};
HTTPSState https(App& app);
// The description of the running configuration ("" when no extra listener runs), read under the
// listener lock: remote access counts a port it ends with (" :" + port) as served here.
std::string runningDescription(App& app);

}  // namespace net

// The base address for absolute links built for this request: the setting's public URL, else
// "https" (over TLS, or forwarded with X-Forwarded-Proto "https") or "http", "://" and the
// request's Host when it reads as a host or address with an optional port, else the main
// listen address.
std::string publicBase(App& app, const http::Request& r);
// The base address of share links (invitations, sign-in links, the pairing link): the maker's
// public site and the held name in mode "connect" with a name held, else publicBase.
std::string shareBase(App& app, const http::Request& r);

}  // namespace brindel::server
