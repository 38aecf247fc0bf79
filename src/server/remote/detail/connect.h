// Remote access's stored state as far as the identity endpoints need it: the setting
// "connect" (the claimed name, its bearer token and the remote-access port) and the
// install's identity key in the setting "identity".
//
// Threads: any. The settings are read again after any settings write through the App's
// handle; InstallKey takes the remote state's install-key lock so that concurrent first calls
// make one key.
// Secrets: the token, the recovery code and the private key are never logged or answered.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json_fwd.h"

namespace brindel::http {
class ResponseWriter;
class Request;
}  // namespace brindel::http

namespace brindel::server {

class App;

// The setting "connect". A missing setting reads as all empty: remote access off.
struct ConnectSettings {
  std::string name;   // the claimed server name, lower case
  std::string token;  // the service's bearer token; remote access is on exactly when set
  int port = 0;       // the remote-access HTTPS port
  bool chosen = false;  // the administrator chose the port (omitted when false)
  std::string code;     // a recovery code not yet written down (omitted when empty)

  std::string fqdn() const;  // name + "." + the naming zone
  std::string url() const;   // connect::URL(name, port)
};
base::Json toJSON(const ConnectSettings&);
void fromJSON(const base::Json&, ConnectSettings&);
ConnectSettings readConnect(App& app);

// The install's private key text, made with connect::NewKey and stored on first need; a
// stored key is never replaced.
base::Result<std::string> installKey(App& app);
// The public key text of InstallKey.
base::Result<std::string> identityKey(App& app);

// GET /api/connect/probe: 200 {"name":fqdn} while a name is held, else 404 "{}".
void probeHandler(App& app, http::ResponseWriter& w, http::Request& r);
// GET /api/connect/identity?n=nonce: the install's signature over the fqdn and the nonce.
void identityHandler(App& app, http::ResponseWriter& w, http::Request& r);

}  // namespace brindel::server

// ---- Remote access on and off (docs/network.md, "Remote access") ----------------------------

namespace brindel::base {
class Context;
}
namespace brindel::server::net {
struct Settings;
}

#include <functional>
#include <optional>
#include <vector>

#include "connect/naming.h"

namespace brindel::server {

// The live status of remote access, one per App, changed only through update.
struct ConnectStatus {
  bool on = false;
  std::string name, fqdn, url, suggest, zone;
  int port = 0;
  bool chosen = false;
  std::string local, localURL;
  std::string router;  // "none", "opened", "taken" or "refused"
  std::vector<int> tried;
  std::string routerError;
  std::optional<connect::Status> address;
  std::string cert;  // "ok", "error" or empty
  int64_t certUntil = 0;
  std::string certError;
  std::optional<connect::Probe> probe;
  int64_t checked = 0;
  std::string busy;  // "router", "address", "certificate" or "probe"
  std::string code;
  std::string error;
};
// Members in the order above; all but "on" and "zone" left out when empty.
base::Json toJSON(const ConnectStatus&);

// What the administrator sees: the setting read afresh and the live status.
ConnectStatus connect(App& app);
// A name proposed from "server_name", else the host name before its first "."; empty when none
// is a valid name.
std::string suggestName(App& app);
struct NameCheck {
  std::string name, fqdn;
  bool available = false;
  std::string reason;
};
base::Result<NameCheck> checkName(App& app, const base::Context& ctx, std::string_view name);
// Claims name, or takes it back with a recovery code, and turns remote access on under it.
base::Result<void> enableConnect(App& app, const base::Context& ctx, std::string_view name, std::string_view code);
// Turns remote access off and gives the name back, or queues it while the service is away.
base::Result<void> disableConnect(App& app, const base::Context& ctx);
base::Result<void> setConnectPort(App& app, const base::Context& ctx, int port);
base::Result<void> freeConnectPort(App& app, const base::Context& ctx);
base::Result<void> newConnectCode(App& app, const base::Context& ctx);
base::Result<void> codeWrittenDown(App& app, const base::Context& ctx);
void recheckConnect(App& app);

// For the refresh loop and the start.
base::Result<ConnectSettings> reclaim(App& app, const base::Context& ctx, ConnectSettings c);
base::Result<void> newCode(App& app, const base::Context& ctx, const ConnectSettings& c);
// Stores "connect" and, when given, "network" in one write transaction, then applies the
// listeners.
base::Result<void> saveConnect(App& app, const ConnectSettings& c, const net::Settings* network);
void repairConnect(App& app);
base::Result<void> releaseLater(App& app, const std::string& token);
base::Result<void> releaseName(App& app, const base::Context& ctx, const ConnectSettings& c);
// Gives back the names queued in "connect_release"; once a turn of the refresh loop.
void releasePending(App& app, const base::Context& ctx);
void update(App& app, const std::function<void(ConnectStatus&)>& change);
// Stores "connect" with its port and applies the listeners.
base::Result<void> setPort(App& app, const ConnectSettings& c);

// The refresh queue (room for one): askRefresh never waits; the refresh loop takes a pending
// request with takeRefresh.
void askRefresh(App& app);
bool takeRefresh(App& app);

}  // namespace brindel::server
