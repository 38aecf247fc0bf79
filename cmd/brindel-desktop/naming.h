// What the shell needs of the naming service ("Brindel Connect"): its base address, the
// names of its zone, its record of a named server, and the identity proof a server gives
// for its name. The proof itself (the signed answer of a server) belongs to the remote
// access subsystem and comes in through Identity.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonvalue.h"

namespace brindel::desktop {

// The maker's public domain of the naming service; its zone is "on." followed by it.
inline constexpr std::string_view kServiceDomain = "brindel.app";

// BRINDEL_CONNECT_API without a final "/" when set, else the service's own address.
std::string apiBase();
// A server name's address in the zone: name + ".on." + the service domain.
std::string fqdn(std::string_view name);
// The server name a host stands for in the zone (a final "." dropped, case ignored): one
// label, or an IP label and the name; empty for anything else.
std::string hostName(std::string_view host);
// Why a text cannot be a server name; ok when it can.
base::Result<void> validName(std::string_view name);
// "192-168-1-20": an IPv4 address written as one label.
bool isIPLabel(std::string_view label);

// The service's record of a named server.
struct ConnectRecord {
  std::string name, url, key;
  std::vector<std::string> replaced;
  base::Json ways;
  // key is this record's key and older one of the keys it replaced.
  bool replaces(std::string_view k, std::string_view older) const;
};
ConnectRecord recordFromJSON(const base::Json& j);

// The outcomes of the identity proof.
const base::Error& errOther();        // "another server answers under this name"
const base::Error& errReinstalled();  // "this server was reinstalled"
const base::Error& errUnlisted();     // "Brindel Connect does not say which install holds this name"
bool isOutcome(const base::Error& e, const base::Error& outcome);

// The proof a server gives at "/api/connect/identity": Ask checks that it proves the
// expected key for the host name; Identify accepts any key it proves. Both return the key
// proved; a failed exchange is returned as it is, any other failure is errOther().
struct Identity {
  std::function<base::Result<std::string>(const base::Context&, const std::string& url, const std::string& host,
                                          const std::string& expected)>
      ask;
  std::function<base::Result<std::string>(const base::Context&, const std::string& url, const std::string& host)>
      identify;
};

}  // namespace brindel::desktop
