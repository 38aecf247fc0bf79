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
base::Result<std::string> InstallKey(App& app);
// The public key text of InstallKey.
base::Result<std::string> identityKey(App& app);

// GET /api/connect/probe: 200 {"name":fqdn} while a name is held, else 404 "{}".
void ProbeHandler(App& app, http::ResponseWriter& w, http::Request& r);
// GET /api/connect/identity?n=nonce: the install's signature over the fqdn and the nonce.
void IdentityHandler(App& app, http::ResponseWriter& w, http::Request& r);

}  // namespace brindel::server
