// A small driver: one identity answer through the server's whole handler chain, in process,
// against one bare P-256 signature as `openssl speed -seconds 3 ecdsap256` reports it in the
// same run (aim: at most 2x), and verifySig against openssl's verify rate (aim: at least
// 0.8x). Prints the figures and both ratios.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/jsonvalue.h"
#include "connect/identity.h"
#include "db/settings.h"
#include "http/recorder.h"
#include "http/request.h"
#include "server/assembly/server.h"
#include "server/core/app.h"
#include "server/remote/detail/connect.h"
#include "server/web/http.h"
#include "support/benchkit.h"

using namespace brindel;

namespace {

// OpenSSL's signs and verifies per second for P-256; zeros when the command is missing.
std::pair<double, double> opensslRates() {
  std::FILE* p = ::popen("openssl speed -mr -seconds 3 ecdsap256 2>/dev/null", "r");
  if (!p) return {0, 0};
  char line[512];
  double sign = 0, verify = 0;
  while (std::fgets(line, sizeof line, p)) {
    unsigned idx = 0, bits = 0;
    if (std::sscanf(line, "+F4:%u:%u:%lf:%lf", &idx, &bits, &sign, &verify) == 4 && bits == 256) break;
  }
  ::pclose(p);
  return {sign, verify};
}

// Mean seconds per call of fn over about `seconds` of calls.
template <class F>
double perCall(double seconds, F&& fn) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 50; ++i) fn();  // warm
  size_t n = 0;
  auto start = Clock::now();
  double spent = 0;
  while (spent < seconds) {
    for (int i = 0; i < 100; ++i) fn();
    n += 100;
    spent = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return spent / static_cast<double>(n);
}

}  // namespace

int main() {
  benchkit::NewApp na("identity-bench");
  auto& app = *na.app;
  if (!db::setSetting(*app.db, "connect", base::Json{{"name", "homer"}, {"token", "t"}, {"port", 7576}})) {
    std::fprintf(stderr, "the setting was not stored\n");
    return 1;
  }
  http::Handler chain = server::handler(app);
  int bad = 0;
  double answer = perCall(3, [&] {
    auto r = http::Request::make("GET", "/api/connect/identity?n=AAAAAAAAAAAAAAAA", "");
    r.remoteAddr = "127.0.0.1:40000";
    r.headers.add("Host", "127.0.0.1:7575");
    http::Recorder w;
    chain(w, r);
    w.finish();
    if (w.status != 200) ++bad;
  });
  if (bad) std::fprintf(stderr, "%d answers were not 200\n", bad);

  // The keys decoded once, as the server's runtime keeps them.
  connect::KeyCache keys;
  auto key = connect::makeKey();
  std::string pub;
  const std::string msg = connect::identityMessage("homer.on.brindel.app", "AAAAAAAAAAAAAAAA");
  auto sig = connect::sign(*key, msg, &pub, &keys);
  double verify = perCall(3, [&] {
    if (!connect::verifySig(pub, msg, *sig, &keys)) ++bad;
  });

  auto installKey = server::installKey(app);
  double prove = perCall(3, [&] {
    if (!connect::prove(*installKey, "homer.on.brindel.app", "AAAAAAAAAAAAAAAA", &keys)) ++bad;
  });
  double proveDecoding = perCall(1, [&] {
    if (!connect::prove(*installKey, "homer.on.brindel.app", "AAAAAAAAAAAAAAAA")) ++bad;
  });

  auto [osSign, osVerify] = opensslRates();
  std::printf("identity answer through the handler chain: %.1f us\n", answer * 1e6);
  std::printf("connect::Prove alone (the signature and its text): %.1f us\n", prove * 1e6);
  std::printf("connect::Prove decoding the key each time (no cache): %.1f us\n", proveDecoding * 1e6);
  std::printf("verifySig: %.1f us (%.0f per second)\n", verify * 1e6, 1 / verify);
  if (osSign <= 0 || osVerify <= 0) {
    std::printf("openssl speed gave no figures: no ratios\n");
    return bad ? 1 : 0;
  }
  std::printf("openssl speed ecdsap256: sign %.1f us (%.0f/s), verify %.1f us (%.0f/s)\n", 1e6 / osSign, osSign,
              1e6 / osVerify, osVerify);
  double r1 = answer * osSign, r2 = (1 / verify) / osVerify;
  std::printf("answer / openssl sign = %.2f (aim: at most 2)\n", r1);
  std::printf("verifySig rate / openssl verify rate = %.2f (aim: at least 0.8)\n", r2);
  return bad ? 1 : 0;
}
