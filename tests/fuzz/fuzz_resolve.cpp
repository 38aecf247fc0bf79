// libFuzzer target: the engine's name look-ups as a name server's answers reach them, and the
// external addresses peers and interfaces tell it. The look-up answers with addresses (or an
// error) of the fuzzer's own, for a host and port of its own; the same addresses go to the
// tests of public and external addresses. The input is
//   byte 0   bit 0: the look-up fails
//   a line   "host:port"
//   rest     addresses, each a length byte (4 or 16 read as such, others cut to 4) and bytes
// Nothing crashes; a resolved address is an IPv4 address that the blocklist does not hold,
// with a port in 1..65535; a name whose look-up fails does not resolve.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/blocklist.h"
#include "kelvo/externalip.h"
#include "kelvo/resolver.h"
#include "kelvo_support.h"

using namespace kelvo;

namespace resolve_fz {

const detail::Blocklist& blocked() {
  static const detail::Blocklist* bl = [] {
    auto* b = new detail::Blocklist;
    std::istringstream rules("10.6.0.0/16\n203.0.113.0/24\n");
    if (!b->reload(rules)) std::abort();
    return b;
  }();
  return *bl;
}

Awaitable<void> run(std::string hostport, bool failing, std::vector<kelvo::IP> ips) {
  auto answers = std::make_shared<std::vector<kelvo::IP>>(std::move(ips));
  detail::LookupFunc lookup = [=](const Context&, const std::string&, kelvo::LookupHandler h) {
    if (failing) return h(Result<std::vector<kelvo::IP>>(fail(Error("no such host"))));
    h(Result<std::vector<kelvo::IP>>(*answers));
  };
  auto r = co_await detail::resolveHostPort(Context(), lookup, hostport, std::chrono::milliseconds(1), &blocked());
  std::string host = hostport.substr(0, hostport.rfind(':'));
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const bool literal = kelvo::IP::parse(host).has_value();
  if (r) {
    if (failing && !literal) std::abort();
    if (r->ip.bytes().size() != 4 || blocked().blocked(r->ip.bytes()) || r->port < 1 || r->port > 65535) std::abort();
  }
  auto v4 = co_await detail::resolveIPv4(Context(), lookup, std::chrono::milliseconds(1), host);
  if (v4 && (failing || v4->bytes().size() != 4)) std::abort();
}

}  // namespace resolve_fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvofuzz::silence();
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t nl = in.find('\n');
  std::string hostport(in.substr(0, nl));
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  std::vector<kelvo::IP> ips;
  for (size_t at = 0; at < rest.size();) {
    size_t n = uint8_t(rest[at++]) == 16 ? 16 : 4;
    if (at + n > rest.size()) break;
    ips.push_back(kelvo::IP::fromBytes(std::span(reinterpret_cast<const uint8_t*>(rest.data()) + at, n)));
    at += n;
  }
  // What the interfaces and peers say of this machine's address.
  detail::ExternalIPs ours;
  std::vector<kelvo::IP> pub;
  for (auto& ip : ips)
    if (detail::isPublicIP(ip)) pub.push_back(ip);
  ours.set(pub);
  for (auto& ip : ips)
    if (detail::isPublicIP(ip) != ours.has(ip)) std::abort();

  asio::io_context io;
  asio::co_spawn(io, resolve_fz::run(hostport, data[0] & 1, ips), asio::detached);
  io.run();
  return 0;
}
