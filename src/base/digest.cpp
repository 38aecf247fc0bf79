#include "base/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "base/base64.h"

namespace brindel::base {

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
};

namespace {
// The digest's implementation looked up once, as sha1's: EVP_sha256() makes every digest look
// it up again in the provider's store (under its lock), which costs more than hashing a
// session's token, as every signed-in request does.
const EVP_MD* sha256Impl() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}
}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  // Without a context or the digest nothing could be hashed at all: a broken OpenSSL.
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, sha256Impl(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_->md); }

void Sha256::update(const void* data, size_t n) {
  if (n) EVP_DigestUpdate(ctx_->md, data, n);
}

Sha256Sum Sha256::sum() {
  Sha256Sum out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
  return out;
}

Sha256Sum hmacSHA256(std::string_view key, std::string_view data) {
  Sha256Sum out{};
  unsigned int n = 0;
  HMAC(sha256Impl(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &n);
  return out;
}

Sha256Sum sha256(std::string_view data) {
  Sha256Sum out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256Impl(), nullptr) != 1) std::abort();
  return out;
}

Sha1Sum sha1(std::string_view data) {
  // The digest's implementation looked up once: EVP_sha1() makes every digest look it up
  // again, which costs more than hashing a short text (a torrent's 24-byte key hash).
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  Sha1Sum out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md ? md : EVP_sha1(), nullptr) != 1) std::abort();
  return out;
}

std::string hexLower(const unsigned char* bytes, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

bool unhex(std::string_view text, std::string& out, size_t* badAt) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int h = digit(text[i]);
    int l = i + 1 < text.size() ? digit(text[i + 1]) : -1;
    if (h < 0 || l < 0) {
      if (badAt) *badAt = h < 0 ? i : i + 1;
      return false;
    }
    out += char(h * 16 + l);
  }
  return true;
}

std::string sha256Hex(std::string_view data) {
  auto d = sha256(data);
  return hexLower(d.data(), d.size());
}

std::string secureRandom(size_t n) {
  std::string b(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) {
    std::fputs("secure random source failed\n", stderr);
    std::abort();
  }
  return b;
}

std::string randomHex(size_t n) {
  std::string b = secureRandom(n);
  return hexLower(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

std::string randToken(size_t n) { return base64Raw(secureRandom(n), true); }

std::string tokenHash(std::string_view token) { return sha256Hex(token); }

}  // namespace brindel::base
