// Comparisons of two ways of doing one thing, taken in turn so that both meet the same load
// of the machine, and one request at a time on a kept-alive loopback connection (the test
// kit's raw connection: include from benches that link brindel::testsupport).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "http/testkit.h"

namespace brindel::benchkit {

// The best of some rounds of n calls of each, their rounds taken in turn, in seconds.
template <class F, class G>
std::pair<double, double> bestInTurn(int n, F first, G second, int rounds = 5) {
  using Clk = std::chrono::steady_clock;
  auto since = [](Clk::time_point t) { return std::chrono::duration<double>(Clk::now() - t).count(); };
  double a = 1e9, b = 1e9;
  for (int round = 0; round < rounds; ++round) {
    auto t = Clk::now();
    for (int i = 0; i < n; ++i) first();
    a = std::min(a, since(t));
    t = Clk::now();
    for (int i = 0; i < n; ++i) second();
    b = std::min(b, since(t));
  }
  return {a, b};
}

// One request on a kept-alive connection: its answer read whole (the head, then the body by
// its Content-Length); the status, 0 when the connection broke.
inline int askKeptAlive(http::testkit::RawConn& c, std::string_view request) {
  if (!c.send(request)) return 0;
  const std::string head = c.readUntil("\r\n\r\n");
  const size_t at = head.find("\r\nContent-Length: ");
  if (!head.ends_with("\r\n\r\n") || at == std::string::npos) return 0;
  const size_t length = size_t(std::atoll(head.c_str() + at + 18));
  if (c.readBytes(length).size() != length) return 0;
  return std::atoi(head.c_str() + 9);
}

}  // namespace brindel::benchkit
