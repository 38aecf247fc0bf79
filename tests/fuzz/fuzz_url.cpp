// libFuzzer target: addresses and URLs as torrent files, redirects, Host and forwarding
// headers and people give them, read by base's one module (and the engine's form of it).
// Nothing crashes; what is split joins and splits back the same; escapes undo; a URL
// written back reads back to the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"
#include "kelvo/netx.h"
#include "kelvo/url.h"

using namespace brindel;

namespace {

bool sameURL(const base::Url& a, const base::Url& b) {
  return a.scheme == b.scheme && a.user == b.user && a.host == b.host && a.path == b.path &&
         a.rawQuery == b.rawQuery && a.forceQuery == b.forceQuery && a.fragment == b.fragment &&
         a.authority == b.authority;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  for (auto parse : {base::parseURL, base::parseHostURL}) {
    auto u = parse(in);
    if (!u) continue;
    for (char c : u->port())
      if (c < '0' || c > '9') std::abort();
    if (!u->requestURI().starts_with(u->path.empty() ? "/" : u->path)) std::abort();
    (void)u->hostname();
    auto back = parse(u->str());
    if (!back || !sameURL(*back, *u)) std::abort();
  }
  if (auto hp = base::splitHostPort(in)) {
    auto again = base::splitHostPort(base::joinHostPort(hp->host, hp->port));
    if (!again || *again != *hp) std::abort();
  }
  (void)base::hostOf(in);
  (void)base::isIPAddress(in);

  if (base::unescapeQuery(base::escapeQuery(in)) != in) std::abort();
  if (base::unescapePath(base::escapePath(in)) != in) std::abort();
  if (base::unescapePath(base::escapePathSegment(in)) != in) std::abort();
  auto pairs = base::parseQuery(in);
  if (base::parseQuery(base::encodeQuery(pairs)) != pairs) std::abort();
  (void)base::unescapePath(in);

  // The engine's form.
  if (auto u = kelvo::parseURL(in)) {
    (void)u->hostname();
    (void)u->port();
    (void)u->requestURI();
  }
  (void)kelvo::withoutQuery(in);
  (void)kelvo::IP::parse(in);
  return 0;
}
