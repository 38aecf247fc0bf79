// What the shell takes of the naming service ("Brindel Connect"): its names, base address,
// record of a named server and the outcomes of the identity proof come from src/connect, the
// one library the server uses too; the proof itself comes in through Identity, which main
// fills with connect::ask.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "connect/identity.h"
#include "connect/naming.h"

namespace brindel::desktop {

using connect::apiBase;
using connect::errOther;
using connect::errReinstalled;
using connect::errUnlisted;
using connect::fqdn;
using connect::hostName;
using connect::validName;
// The service's record of a named server. Its `replaced` holds the identity keys of the
// installs it replaced: the reinstall check compares the saved key against them.
using connect::Server;

// The proof a server gives at "/api/connect/identity": ask checks that it proves the
// expected key for the host name; identify accepts any key it proves. Both return the key
// proved; a failed exchange is returned as it is, any other failure is errOther().
struct Identity {
  std::function<base::Result<std::string>(const base::Context&, const std::string& url, const std::string& host,
                                          const std::string& expected)>
      ask;
  std::function<base::Result<std::string>(const base::Context&, const std::string& url, const std::string& host)>
      identify;
};
// The proof through connect::ask, each exchange bounded by its context only.
Identity connectIdentity();

}  // namespace brindel::desktop
