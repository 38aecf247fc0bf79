/*
 * Derives Argon2id keys from passwords and writes or checks the text under which they are stored.
 * hashPassword draws a fresh salt and uses the fixed costs below, while checkPassword takes salt,
 * costs and key length from the stored text, so hashes made with other costs still verify. Both go
 * through argonKey, whose process-wide semaphore bounds the memory in use.
 */
#include "server/accounts/passwords.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <semaphore>
#include <vector>

#include "base/digest.h"
#include "base/text.h"

namespace brindel::server {

namespace passwords_detail {

constexpr uint32_t kMemoryKiB = 65536;
constexpr uint32_t kPasses = 2;
constexpr uint8_t kLanes = 2;
constexpr size_t kSaltLen = 16;
constexpr uint32_t kKeyLen = 32;

// At most four derivations at once: each takes 64 MiB.
std::counting_semaphore<4>& argonSlots() {
  static std::counting_semaphore<4> s(4);
  return s;
}

std::string secureBytes(size_t n) { return base::secureRandom(n); }

// "m=%d,t=%d,p=%d": each number plain decimal digits, within its type.
template <class T>
bool readNum(std::string_view& s, std::string_view prefix, T& out) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  // from_chars takes no blank or plus sign and reports a number too large for the type. From
  // "m=65536,t=2,p=2" the first call leaves ",t=2,p=2" for the next.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || p == s.data()) return false;
  s.remove_prefix(static_cast<size_t>(p - s.data()));
  return true;
}

bool readParams(std::string_view s, uint32_t& m, uint32_t& t, uint8_t& p) {
  unsigned pl = 0;
  if (!readNum(s, "m=", m) || !readNum(s, ",t=", t) || !readNum(s, ",p=", pl) || !s.empty()) return false;
  // Read into a wider type first, so that p=258 is refused instead of wrapping to 2.
  if (pl > 255) return false;
  p = static_cast<uint8_t>(pl);
  return true;
}

}  // namespace passwords_detail

std::string argonKey(std::string_view password, std::string_view salt, uint32_t passes, uint32_t memoryKiB,
                     uint8_t lanes, uint32_t keyLen) {
  std::string key(keyLen, '\0');
  auto& slots = passwords_detail::argonSlots();
  slots.acquire();
  int rc = argon2id_hash_raw(passes, memoryKiB, lanes, password.data(), password.size(), salt.data(), salt.size(),
                             key.data(), key.size());
  // Released before the result is looked at, so a failed derivation gives its slot back too.
  slots.release();
  if (rc != ARGON2_OK) return "";
  return key;
}

std::string hashPassword(std::string_view password) {
  using namespace passwords_detail;
  std::string salt = secureBytes(kSaltLen);
  std::string key = argonKey(password, salt, kPasses, kMemoryKiB, kLanes, kKeyLen);
  // These numbers repeat kMemoryKiB, kPasses and kLanes and must change with them: checkPassword
  // derives with what the text says, and a mismatch would make every new hash fail.
  std::string out = "$argon2id$v=19$m=65536,t=2,p=2$";
  out += base64Raw(salt, false);
  out += '$';
  out += base64Raw(key, false);
  return out;
}

bool checkPassword(std::string_view password, std::string_view stored) {
  auto parts = base::split(stored, "$");
  // The text starts with "$", so the first of the six parts is empty and the algorithm is
  // parts[1].
  if (parts.size() != 6 || parts[1] != "argon2id") return false;
  uint32_t m = 0, t = 0;
  uint8_t p = 0;
  if (!passwords_detail::readParams(parts[3], m, t, p)) return false;
  std::string salt, key;
  if (!unbase64Raw(parts[4], false, salt) || !unbase64Raw(parts[5], false, key)) return false;
  if (m > 1048576 || t < 1 || t > 16 || p < 1 || key.empty() || key.size() > 64) return false;
  std::string got = argonKey(password, salt, t, m, p, static_cast<uint32_t>(key.size()));
  // An empty result means the derivation failed. It ends here, before CRYPTO_memcmp, which needs
  // equal lengths.
  if (got.size() != key.size()) return false;
  return CRYPTO_memcmp(got.data(), key.data(), key.size()) == 0;
}

const std::string& dummyHash() {
  static std::once_flag once;
  static std::string h;
  std::call_once(once, [] { h = hashPassword("brindel-no-such-user!!"); });
  return h;
}

}  // namespace brindel::server
