// SHA-256 and SHA-1 digests (OpenSSL) and their lower-case hexadecimal text; secure random bytes.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace brindel::base {

using Sha256Sum = std::array<unsigned char, 32>;

// A digest fed piece by piece. One instance per thread at a time; sum() ends it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  Sha256Sum sum();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Sha256Sum sha256(std::string_view data);
// SHA-1, for names derived from a text (never for anything that must resist forgery).
using Sha1Sum = std::array<unsigned char, 20>;
Sha1Sum sha1(std::string_view data);
// The digest of data as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);
// Bytes as lower-case hexadecimal digits, two per byte.
std::string hexLower(const unsigned char* bytes, size_t n);
// Hexadecimal digits of either case back to bytes (out cleared first). On failure, the offset
// of the first byte that is not a digit (the length itself for an odd length) and false.
bool unhex(std::string_view text, std::string& out, size_t* badAt = nullptr);

// The 32-byte HMAC-SHA256 of data under the key.
Sha256Sum hmacSHA256(std::string_view key, std::string_view data);

// n bytes from the secure random source (OpenSSL's); a source that fails ends the program,
// since nothing drawn from it could be trusted.
std::string secureRandom(size_t n);
// n secure random bytes as 2n lower-case hexadecimal digits.
std::string randomHex(size_t n);
// n secure random bytes as unpadded base64url (32 bytes: 43 characters): a token handed out
// (a session, a worker's key, a link).
std::string randToken(size_t n);
// The SHA-256 of the token as 64 lower-case hexadecimal digits: the form in which a token
// handed out is stored.
std::string tokenHash(std::string_view token);

}  // namespace brindel::base
