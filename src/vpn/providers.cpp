/*
 * Builds the request base that the providers' clients complete with URL, method and body, and
 * turns the JSON parser's exceptions into error results.
 */
#include "vpn/providers.h"

#include <chrono>

namespace brindel::vpn {

base::HttpRequest providerRequest(const base::Context& ctx) {
  base::HttpRequest req;
  req.timeout = std::chrono::seconds(20);
  req.ctx = ctx;
  req.maxBody = kProviderBody;
  req.noProxy = true;
  return req;
}

base::Result<base::Json> decodeJSON(std::string_view text) {
  try {
    return base::Json::parse(text);
  } catch (const std::exception& e) {
    return base::fail(base::Error(base::ErrorKind::Invalid, e.what()));
  }
}

}  // namespace brindel::vpn
