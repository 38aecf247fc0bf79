// The server's announcement on the local network, renewed after a rename and withdrawn
// when the HTTP server shuts down.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindel::http {
class Server;
}

namespace brindel::server {

class App;

// The name under which the server is announced: the setting server_name when
// server_name_public is true, else empty (the machine's host name is used).
std::string publicName(App& app);

// Announces the server listening on addr; nothing for a loop-back or localhost address.
void announce(App& app, http::Server& srv, const std::string& addr);

// The announcement itself (name, port, version) → the function that withdraws it:
// App::announcer when set (tests put a stand-in there), else the local network's.
using Announcer = std::function<base::Result<std::function<void()>>(std::string_view, int, std::string_view)>;

}  // namespace brindel::server
