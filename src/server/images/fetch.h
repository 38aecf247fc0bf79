// Getting a picture's source: the fetch of a web address through the images client, whose
// every connection (redirects included) is checked where it is dialled, so that a source
// address, or a name that resolves or rebinds to one, never reaches this machine or its
// network; and TMDB's raster copies of vector logos.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"

namespace brindel::server {

class App;

// "not an address of the Internet: no picture is fetched from this machine or its network"
const base::Error& errNotInternet();

// The check before each connection of the images client: address is "ip:port" (or a bare
// IP). A parse error is returned as it is. Unless anyAddress (BRINDEL_TMDB_BASE was set at
// start: a replacement TMDB, which may live on the local network), the IP must be an address
// of the Internet (http::internetAddress); otherwise "<ip>: " and errNotInternet (which the
// result wraps).
base::Result<void> internetOnly(bool anyAddress, std::string_view address);

// For a TMDB image path ("/t/p/") whose lower-cased form ends in ".svg": the same address
// ending in ".png" (TMDB's raster copy); any other address unchanged.
std::string tmdbRaster(std::string_view address);

// The most bytes of a source kept; a longer body is cut there.
inline constexpr size_t kMaxImageBytes = 30u << 20;

// One GET of the address through the images client: 30 s for the whole exchange, 10 s to
// connect and for TLS, no proxy, http and https only, internetOnly on every connection, the
// body cut at kMaxImageBytes. Any HTTP status is a response.
base::Result<base::HttpResponse> imageGet(App& app, const base::Context& ctx, const std::string& address);

}  // namespace brindel::server
