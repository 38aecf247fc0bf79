/*
 * Fetches picture sources over HTTP and checks the address of each connection at dialling time.
 * imageGet hands internetOnly to the client as its dial check, and a refusal wraps errNotInternet,
 * so that jobImages can tell it from a passing network failure and not try again.
 */
#include "server/images/fetch.h"

#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "http/origin.h"
#include "server/core/app.h"
#include "server/images/job.h"

namespace brindel::server {

const base::Error& errNotInternet() {
  static const base::Error e = base::Error::sentinel(
      base::ErrorKind::Denied, "not an address of the Internet: no picture is fetched from this machine or its network");
  return e;
}

base::Result<void> internetOnly(bool anyAddress, std::string_view address) {
  std::string host(address);
  if (!base::isIPAddress(address)) {
    auto hp = base::splitHostPort(address);
    if (!hp) return base::fail(base::Error::wrap(fmt::format("address {}", address), hp.error()));
    host = hp->host;
  }
  auto ip = base::parseIP(host);
  if (!ip) return base::failf(base::ErrorKind::Invalid, "{}: not an IP address", host);
  // Comes after the parsing, so even with anyAddress set, text that is no IP address is refused.
  if (anyAddress) return {};
  if (!http::internetAddress(ip->str())) return base::fail(base::Error::wrap(ip->str(), errNotInternet()));
  return {};
}

std::string tmdbRaster(std::string_view address) {
  std::string out(address);
  // The suffix test ignores case, so ".SVG" is replaced too; both endings have four characters.
  if (address.find("/t/p/") != std::string_view::npos && base::toLower(address).ends_with(".svg"))
    out.replace(out.size() - 4, 4, ".png");
  return out;
}

base::Result<base::HttpResponse> imageGet(App& app, const base::Context& ctx, const std::string& address) {
  const bool any = imagesOf(app).anyAddress;
  base::HttpRequest req;
  req.url = address;
  req.ctx = ctx;
  req.timeout = std::chrono::seconds(30);
  req.connectTimeout = std::chrono::seconds(10);
  req.noProxy = true;
  req.maxBody = kMaxImageBytes;
  req.cutBody = true;
  // Judges the IP actually dialled, not the host name in the address.
  req.dialCheck = [any](const std::string& ip, int) { return internetOnly(any, ip); };
  return base::httpDo(req);
}

}  // namespace brindel::server
