// libFuzzer target: the credentials a request carries before anything is looked up: play
// and download tokens, the source links of remote workers, session cookies and Bearer
// headers. Byte 0 picks the mode:
//   even  the rest as a token of each kind, and as Cookie and Authorization headers
//   odd   fields of the fuzzer's choosing are signed first (a play token's kind and login
//         text and its numbers; a source link's payload), so that the field splitting after
//         the signature check is reached: what reads back is what was signed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/clock.h"
#include "base/digest.h"
#include "http/request.h"
#include "server/accounts/sessions.h"
#include "server/core/app.h"
#include "server/jobs/claims.h"
#include "server/playback/token.h"

using namespace brindel;

namespace {

constexpr int64_t kNow = 1700000000;

struct Bare {
  base::FakeClock clock{base::SysTime(std::chrono::seconds(kNow))};
  server::App app;
  Bare() {
    app.secret = std::string(32, '\x5a');
    app.clock = &clock;
  }
};

// Reads an int64 from the front of the input (fewer bytes: what is there).
int64_t take(std::string_view& in) {
  uint64_t v = 0;
  size_t n = std::min<size_t>(8, in.size());
  if (n > 0) std::memcpy(&v, in.data(), n);
  in.remove_prefix(n);
  return int64_t(v);
}

// Text up to the next NUL byte.
std::string_view text(std::string_view& in) {
  size_t z = in.find('\0');
  std::string_view t = in.substr(0, z);
  in = z == std::string_view::npos ? std::string_view() : in.substr(z + 1);
  return t;
}

void playRoundTrip(const server::App& app, std::string_view in) {
  server::PlayToken t;
  t.kind = std::string(text(in));
  t.login = std::string(text(in).substr(0, 16));
  t.user = take(in);
  t.media = take(in);
  t.session = take(in);
  t.exp = take(in);
  t.slot = take(in);
  t.part = take(in);
  std::string tok = server::signToken(app.secret, t);
  auto back = server::parseToken(app.secret, tok, kNow);
  bool plain = !t.kind.empty() && t.kind.find('.') == std::string::npos && t.login.find('.') == std::string::npos;
  if (back && *back != t && plain) std::abort();
  if (plain && t.exp >= kNow && !back) std::abort();
  if (back && back->exp < kNow) std::abort();
  // A token short of its last character, or under another secret, no longer reads.
  if (server::parseToken(app.secret, tok.substr(0, tok.size() - 1), kNow)) std::abort();
  if (server::parseToken(std::string(32, 'b'), tok, kNow)) std::abort();
}

void sourceRoundTrip(server::App& app, std::string_view payload) {
  auto sum = base::hmacSHA256(app.secret, "source." + std::string(payload));
  std::string mac = base::base64Raw(std::string_view(reinterpret_cast<const char*>(sum.data()), 18), true);
  auto got = server::parseSourceToken(app, std::string(payload) + "." + mac);
  if (got && std::count(payload.begin(), payload.end(), '.') != 2) std::abort();
  auto own = server::sourceToken(app, 7, int64_t(payload.size()));
  auto back = server::parseSourceToken(app, own);
  if (!back || back->first != 7 || back->second != int64_t(payload.size())) std::abort();
}

void headers(std::string_view in) {
  for (bool tls : {false, true}) {
    auto r = http::Request::make("GET", "/api/me");
    r.tls = tls;
    r.headers.add("Cookie", in);
    r.headers.add("Host", "brindel.example");
    (void)server::requestCookie(r, "brindel_session");
    std::string tok = server::sessionToken(r);
    if (tok.size() > in.size()) std::abort();
    auto b = http::Request::make("GET", "/api/me");
    b.tls = tls;
    b.headers.add("Authorization", in);
    b.headers.add("Cookie", "brindel_session=x");
    std::string bt = server::sessionToken(b);
    if (std::string_view(in).starts_with("Bearer ") && bt != in.substr(7)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bare* bare = new Bare;  // lives for the whole run
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    playRoundTrip(bare->app, in);
    sourceRoundTrip(bare->app, in);
    return 0;
  }
  if (auto t = server::parseToken(bare->app, in); t && t->exp < kNow) std::abort();
  (void)server::parseToken(bare->app.secret, in, kNow);
  (void)server::parseSourceToken(bare->app, in);
  (void)server::tokenShown(in);
  headers(in);
  return 0;
}
