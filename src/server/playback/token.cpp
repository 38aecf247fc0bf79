/*
 * Signs play tokens and reads them back. Reading checks the signature over the decoded payload
 * before any field is looked at, then splits the payload at its dots and refuses an expired token.
 * The forms that take the App add its secret and clock and keep verified tokens by their text, so
 * a repeated text skips decoding and HMAC but not the expiry check.
 */
#include "server/playback/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/clock.h"
#include "server/core/app.h"
#include "server/playback/plays.h"

namespace brindel::server {

namespace token_detail {

// 18 is a multiple of 3, so the signature takes exactly 24 base64 characters with no spare bits.
constexpr size_t kMacLen = 18;

bool mac(std::string_view secret, std::string_view payload, unsigned char (&out)[EVP_MAX_MD_SIZE]) {
  unsigned int n = 0;
  return HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), out, &n) != nullptr &&
         n >= kMacLen;
}

// A signed 64-bit decimal: an optional "-", then digits only, within range.
bool number(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace token_detail

std::string signToken(std::string_view secret, const PlayToken& t) {
  // parseToken reads the fields back by position, login at index 5, slot at 6 and part at 7, so
  // this order must not change. A dot inside kind or login would shift the fields after it.
  std::string payload = fmt::format("{}.{}.{}.{}.{}.{}.{}.{}", t.kind, t.user, t.media, t.session, t.exp,
                                    std::string_view(t.login).substr(0, 16), t.slot, t.part);
  unsigned char sum[EVP_MAX_MD_SIZE];
  token_detail::mac(secret, payload, sum);
  std::string out = base::base64Raw(payload, true);
  out += '.';
  out += base::base64Raw(std::string_view(reinterpret_cast<const char*>(sum), token_detail::kMacLen), true);
  return out;
}

std::optional<PlayToken> parseToken(std::string_view secret, std::string_view text, int64_t now) {
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string payload, sig;
  if (!base::unbase64Raw(text.substr(0, dot), true, payload) || !base::unbase64Raw(text.substr(dot + 1), true, sig))
    return std::nullopt;
  // The comparison below reads kMacLen bytes of sig, so the length has to be settled first.
  if (sig.size() != token_detail::kMacLen) return std::nullopt;
  unsigned char sum[EVP_MAX_MD_SIZE];
  if (!token_detail::mac(secret, payload, sum)) return std::nullopt;
  if (CRYPTO_memcmp(sum, sig.data(), token_detail::kMacLen) != 0) return std::nullopt;

  std::string_view f[9];
  size_t n = 0;
  std::string_view rest = payload;
  for (;;) {
    size_t p = rest.find('.');
    // Checked before storing, so a tenth field is refused instead of written past f. Exactly nine
    // fields get through here and fail the count below.
    if (n == 9) return std::nullopt;
    f[n++] = rest.substr(0, p);
    if (p == std::string_view::npos) break;
    rest.remove_prefix(p + 1);
  }
  // A payload of six fields, without slot and part, is also accepted; both then keep their default
  // of 0.
  if ((n != 6 && n != 8) || f[0].empty()) return std::nullopt;
  PlayToken t;
  t.kind = std::string(f[0]);
  t.login = std::string(f[5]);
  if (!token_detail::number(f[1], t.user) || !token_detail::number(f[2], t.media) ||
      !token_detail::number(f[3], t.session) || !token_detail::number(f[4], t.exp))
    return std::nullopt;
  if (n == 8 && (!token_detail::number(f[6], t.slot) || !token_detail::number(f[7], t.part))) return std::nullopt;
  // A token is still good in the very second it expires.
  if (t.exp < now) return std::nullopt;
  return t;
}

std::string signToken(App& app, PlayToken t) {
  t.exp = base::unixSeconds(app.clock->now()) + kTokenSeconds;
  return signToken(app.secret, t);
}

std::optional<PlayToken> parseToken(App& app, std::string_view text) {
  const int64_t now = base::unixSeconds(app.clock->now());
  VerifiedTokens* kept = app.play ? app.play->tokens.get() : nullptr;
  if (!kept) return parseToken(app.secret, text, now);
  {
    // Readers share the lock, which is released before the HMAC below. Two tasks may therefore
    // verify the same new text at once; emplace then keeps the first entry.
    std::shared_lock lk(kept->mu);
    if (kept->secret == app.secret)
      if (auto it = kept->byText.find(text); it != kept->byText.end()) {
        if (it->second.exp < now) return std::nullopt;
        return it->second;
      }
  }
  auto t = parseToken(app.secret, text, now);
  if (!t) return t;
  std::unique_lock lk(kept->mu);
  // A changed secret voids all that was verified under the old one. The first token kept comes
  // through here too if the stored secret does not match yet. A full map is emptied whole, which
  // costs later requests one more HMAC per token.
  if (kept->secret != app.secret || kept->byText.size() >= kVerifiedTokens) {
    kept->byText.clear();
    kept->secret = app.secret;
  }
  kept->byText.emplace(std::string(text), *t);
  return t;
}

std::string tokenShown(std::string_view token) { return std::string(token.substr(0, 8)); }

}  // namespace brindel::server
