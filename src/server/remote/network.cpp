#include "server/remote/network.h"

#include "base/jsonvalue.h"
#include "db/migrate.h"
#include "http/request.h"

namespace brindel::server {

std::string publicBase(db::DB& db, const http::Request& r) {
  base::Json net;
  std::string url;
  if (db::getSetting(db, "network", net) && net.is_object()) base::readMember(net, "public_url", url);
  if (!url.empty()) {
    if (url.back() == '/') url.pop_back();
    return url;
  }
  const bool https = r.tls || r.header("X-Forwarded-Proto") == "https";
  return std::string(https ? "https" : "http") + "://" + std::string(r.header("Host"));
}

}  // namespace brindel::server
