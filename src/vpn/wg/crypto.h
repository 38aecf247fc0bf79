// The primitives of the WireGuard protocol: X25519, BLAKE2s-256 with its HMAC and its keyed
// 128-bit form, ChaCha20-Poly1305 with a 64-bit counter as nonce, XChaCha20-Poly1305 and
// TAI64N time stamps. X25519, BLAKE2s and ChaCha20-Poly1305 are OpenSSL 3's, XChaCha20 is
// libsodium's. Every function is safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace brindel::vpn::wg {

using Key = std::array<uint8_t, 32>;
using Hash = std::array<uint8_t, 32>;
using Mac = std::array<uint8_t, 16>;
using Tai64n = std::array<uint8_t, 12>;
using Bytes = std::span<const uint8_t>;
inline constexpr size_t kTagSize = 16;

// Overwrites memory that held a secret, in a way the compiler keeps.
void wipe(void* p, size_t n);
template <class T, size_t N>
void wipe(std::array<T, N>& a) { wipe(a.data(), sizeof(a)); }

// A private key from the secure random source (clamped), and the public key of one.
Key newPrivateKey();
Key publicKey(const Key& priv);
// The shared secret of a private and a public key; false for a public key whose result is
// all zeros (a point of small order).
bool dh(const Key& priv, const Key& pub, Key& out);

Hash blake2s(std::initializer_list<Bytes> parts);
Hash hmac(const Hash& key, std::initializer_list<Bytes> parts);
Mac mac(Bytes key, Bytes data);  // keyed BLAKE2s with 16 bytes of output

// The key derivation of the protocol: n outputs (1 to 3) from a chaining key and input.
void kdf(const Hash& ck, Bytes input, Hash* out1, Hash* out2 = nullptr, Hash* out3 = nullptr);

// ChaCha20-Poly1305 with the nonce 0^32 || counter (little-endian). seal writes
// plain.size() + 16 bytes to out; open writes sealed.size() - 16 and is false when the tag
// does not match. out may be the input buffer itself.
void seal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, uint8_t* out);
bool open(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, uint8_t* out);

// A ChaCha20-Poly1305 context kept for one key, for the transport's many packets.
class Aead {
 public:
  explicit Aead(const Key& key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  void seal(uint64_t counter, Bytes plain, Bytes ad, uint8_t* out);
  bool open(uint64_t counter, Bytes sealed, Bytes ad, uint8_t* out);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> enc_, dec_;
};

// XChaCha20-Poly1305 with a 24-byte nonce.
void xseal(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes plain, Bytes ad, uint8_t* out);
bool xopen(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes sealed, Bytes ad, uint8_t* out);

void randomBytes(uint8_t* p, size_t n);

// The TAI64N label of a Unix time in nanoseconds: 8 bytes of seconds since the TAI64 epoch,
// 4 of nanoseconds, big-endian.
Tai64n tai64n(int64_t unixNanos);

inline Bytes bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace brindel::vpn::wg
