// libFuzzer target: announce addresses as torrent files and redirects give them, and the
// host:port split of the addresses dialled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvo/netx.h"
#include "kelvo/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto u = kelvo::parseURL(in)) {
    for (char c : u->Port())
      if (c < '0' || c > '9') std::abort();
    if (!u->RequestURI().starts_with(u->Path.empty() ? "/" : u->Path)) std::abort();
    (void)u->Hostname();
    if (kelvo::withoutQuery(in).find('?') != std::string::npos) std::abort();
  }
  if (auto hp = kelvo::netx::SplitHostPort(in)) {
    auto again = kelvo::netx::SplitHostPort(kelvo::netx::JoinHostPort(hp->first, hp->second));
    if (!again || *again != *hp) std::abort();
  }
  (void)kelvo::netx::IP::parse(in);
  return 0;
}
