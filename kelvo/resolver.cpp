/*
 * Turns "host:port" text into an IPv4 endpoint: the port is parsed first, so a bad one costs no
 * lookup, then the host is read as a literal address or looked up, and the blocklist is asked
 * last. The callback-style lookup is wrapped so that coroutines can await it.
 */
#include "kelvo/resolver.h"

#include <charconv>

namespace kelvo::detail {


namespace resolverimpl {
// The lambda holds references, so the caller must keep all three arguments alive until the await
// ends; resolveIPv4 has them in its own frame.
Awaitable<Result<std::vector<IP>>> lookupOnce(const LookupFunc& lookup, const Context& ctx, const std::string& host) {
  return asyncCallback<Result<std::vector<IP>>>(asio::use_awaitable,
                                                      [&](auto cb) { lookup(ctx, host, std::move(cb)); });
}
}  // namespace resolverimpl

Awaitable<Result<IP>> resolveIPv4(Context ctx, LookupFunc lookup, Duration timeout, std::string host) {
  auto [lctx, cancel] = brindel::base::withTimeout(ctx, timeout);
  auto r = co_await resolverimpl::lookupOnce(lookup, lctx, host);
  cancel();
  if (!r) co_return fail(r.error());
  for (auto& ip : *r) {
    if (auto v4 = ip.to4()) co_return *v4;
  }
  co_return fail(Errc::NotIPv4);
}

Awaitable<Result<Resolved>> resolveHostPort(Context ctx, LookupFunc lookup, std::string hostport, Duration timeout,
                                    const Blocklist* bl) {
  auto hp = splitHostPort(hostport);
  if (!hp) co_return fail(hp.error());
  auto& [host, portText] = *hp;
  int64_t port = 0;
  // The wide type lets 70000 parse and then fail the range check, while "80x" stops at the x and
  // is a syntax error.
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || p != portText.data() + portText.size()) {
    if (ec == std::errc::result_out_of_range) co_return fail(Errc::InvalidPort);
    co_return fail(Error("parsing port \"" + portText + "\": invalid syntax"));
  }
  if (port < 1 || port > 65535) co_return fail(Errc::InvalidPort);
  IP ip;
  if (auto lit = IP::parse(host)) {
    ip = *lit;
  } else {
    auto r = co_await resolveIPv4(ctx, lookup, timeout, host);
    if (!r) co_return fail(r.error());
    ip = *r;
  }
  auto v4 = ip.to4();
  // An IPv6 literal such as 2001:db8::1 skips the lookup and is refused here.
  if (!v4) co_return fail(Errc::NotIPv4);
  if (bl && bl->blocked(v4->bytes())) co_return fail(Errc::Blocked);
  co_return Resolved{*v4, static_cast<int>(port)};
}

}  // namespace kelvo::detail
