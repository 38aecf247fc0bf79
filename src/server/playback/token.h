// Play tokens: the signed text that names one playback or download in every media address
// ("/hls/{tok}/…", "/s/{tok}/…", download links), so that players fetch those addresses
// without a sign-in cookie. The text is base64url (unpadded) of the payload
// "kind.user.media.session.exp.login.slot.part", ".", and base64url of the first 18 bytes of
// the payload's HMAC-SHA256 under the server's 32-byte secret. Tokens are credentials: logs
// show only tokenShown of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/readmostly.h"

namespace brindel::server {

class App;

// A token lives a day from its signing.
constexpr int64_t kTokenSeconds = 86400;

struct PlayToken {
  int64_t user = 0;     // the acting user (profile or account)
  int64_t media = 0;    // the media file played
  int64_t session = 0;  // the play session's id
  int64_t exp = 0;      // expiry, Unix seconds
  std::string kind;     // "p" playback, "l" an administrator's preview, "d" a download
  std::string login;    // the first 16 characters of the sign-in's token hash
  int64_t slot = 0;     // the title slot played; 0 without a slot
  int64_t part = 0;     // the part within the slot from 1; 0 without a slot
  bool operator==(const PlayToken&) const = default;
};

// The text form of the token under the secret (the login cut to 16 bytes). Never fails.
std::string signToken(std::string_view secret, const PlayToken& t);
// The token's fields when the text is a well-formed, correctly signed token whose Exp is at
// least now (Unix seconds); none otherwise, without a reason.
std::optional<PlayToken> parseToken(std::string_view secret, std::string_view text, int64_t now);

// With the App's secret; signing sets Exp to the App clock's now + kTokenSeconds. Parsing
// checks a text's signature once: the fields of the texts it verified are kept (at most
// kVerifiedTokens of them, in the App's VerifiedTokens), so a player asking for segment after
// segment with one token pays for its HMAC once; the expiry is checked at every use.
std::string signToken(App& app, PlayToken t);
std::optional<PlayToken> parseToken(App& app, std::string_view text);

constexpr size_t kVerifiedTokens = 4096;

// The tokens whose signature was checked, by their text, under the secret they were checked
// with. Thread-safe; owned by the App's PlayState.
struct VerifiedTokens {
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  base::ReadMostlyMutex mu;  // read by every media request
  std::string secret;  // under mu
  std::unordered_map<std::string, PlayToken, TextHash, std::equal_to<>> byText;  // under mu
};

// What a log line shows of a token (or of an address holding one): its first 8 characters.
std::string tokenShown(std::string_view token);

}  // namespace brindel::server
