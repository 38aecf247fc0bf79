/*
 * Supplies the handshake and the transport with hashes, key agreement, key derivation and
 * authenticated ciphers, as thin layers over OpenSSL and libsodium. Hashing, key making and
 * sealing with an Aead throw when the library fails, while dh() and the opening functions return
 * false for input that does not hold, since that input may come from the peer. kdf() is built on
 * hmac(), and hmac() on the plain BLAKE2s digest. The free seal() and open() set up an Aead for a
 * single message; a kept Aead sets its key once and takes only a new nonce per call.
 */
#include "vpn/wg/crypto.h"

#include <cstring>
#include <mutex>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

namespace brindel::vpn::wg {

namespace {

// Fetched once and kept for the life of the process: a fetch searches OpenSSL's providers, too
// slow to repeat for each hash. The static's initialisation is thread-safe.
const EVP_MD* blake2sMd() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

EVP_MAC* blake2sMac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  return m;
}

// If the start throws, call_once leaves the flag unset and the next caller tries again.
void sodiumReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
  });
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Four zero bytes, then the counter in little-endian order: counter 258 (0x0102) gives nonce[4] =
// 2, nonce[5] = 1 and zeros elsewhere.
void nonceOf(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

}  // namespace

void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

// Throws instead of returning an error, so that no caller goes on with an unfilled buffer as a key
// or nonce.
void randomBytes(uint8_t* p, size_t n) {
  if (RAND_bytes(p, int(n)) != 1) throw std::runtime_error("no secure random bytes");
}

Key newPrivateKey() {
  Key k;
  randomBytes(k.data(), k.size());
  // The clamping of X25519: the low three bits are cleared, bit 255 is cleared and bit 254 set, so
  // a last byte of 0xff becomes 0x7f and one of 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

Key publicKey(const Key& priv) {
  Key pub{};
  Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  size_t n = pub.size();
  if (!p || EVP_PKEY_get_raw_public_key(p.get(), pub.data(), &n) != 1) throw std::runtime_error("X25519 fails");
  return pub;
}

bool dh(const Key& priv, const Key& pub, Key& out) {
  Pkey a(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Pkey b(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!a || !b) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(a.get(), nullptr));
  size_t n = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), b.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32)
    return false;
  // All bytes are ORed together without an early exit, so the time taken does not depend on the
  // secret.
  uint8_t any = 0;
  for (auto c : out) any |= c;
  return any != 0;
}

// Hashes the parts as one run of bytes with no lengths between them. After a failed step ok skips
// the rest, and the context is freed before the throw, so nothing leaks.
Hash blake2s(std::initializer_list<Bytes> parts) {
  Hash h{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned n = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, blake2sMd(), nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, h.data(), &n) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("BLAKE2s fails");
  return h;
}

// The 32-byte key is shorter than the 64-byte block, so the upper half of pad keeps the bare 0x36
// or 0x5c. One context serves both the inner and the outer hash.
Hash hmac(const Hash& key, std::initializer_list<Bytes> parts) {
  uint8_t pad[64];
  std::memset(pad, 0x36, sizeof pad);
  for (size_t i = 0; i < key.size(); i++) pad[i] ^= key[i];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Hash inner{}, outer{};
  unsigned n = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx, blake2sMd(), nullptr) == 1 && EVP_DigestUpdate(ctx, pad, 64) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, inner.data(), &n) == 1;
  std::memset(pad, 0x5c, sizeof pad);
  for (size_t i = 0; i < key.size(); i++) pad[i] ^= key[i];
  ok = ok && EVP_DigestInit_ex(ctx, blake2sMd(), nullptr) == 1 && EVP_DigestUpdate(ctx, pad, 64) == 1 &&
       EVP_DigestUpdate(ctx, inner.data(), inner.size()) == 1 && EVP_DigestFinal_ex(ctx, outer.data(), &n) == 1;
  EVP_MD_CTX_free(ctx);
  wipe(pad, sizeof pad);
  wipe(inner);
  if (!ok) throw std::runtime_error("HMAC-BLAKE2s fails");
  return outer;
}

Mac mac(Bytes key, Bytes data) {
  Mac m{};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(blake2sMac());
  // The output size is itself an input of BLAKE2s, so these 16 bytes are not the first half of a
  // 32-byte MAC under the same key.
  size_t size = m.size(), n = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, data.data(), data.size()) == 1 && EVP_MAC_final(ctx, m.data(), &n, m.size()) == 1 &&
            n == m.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw std::runtime_error("keyed BLAKE2s fails");
  return m;
}

// HKDF: t0 is extracted from ck and input, then each output is the HMAC under t0 of the output
// before it and a counter byte. out1 is written last and ck is read only at the start, so callers
// may pass the same object as both.
void kdf(const Hash& ck, Bytes input, Hash* out1, Hash* out2, Hash* out3) {
  Hash t0 = hmac(ck, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Hash t1 = hmac(t0, {{&one, 1}});
  if (out2 || out3) {
    Hash t2 = hmac(t0, {t1, {&two, 1}});
    if (out3) *out3 = hmac(t0, {t2, {&three, 1}});
    if (out2) *out2 = t2;
    wipe(t2);
  }
  *out1 = t1;
  wipe(t0);
  wipe(t1);
}

struct Aead::Ctx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

// Sets cipher and key in both contexts without a nonce. Sealing and opening have a context each,
// so neither disturbs the other's state, but two seals, or two opens, on one Aead must not
// overlap.
Aead::Aead(const Key& key) : enc_(std::make_unique<Ctx>()), dec_(std::make_unique<Ctx>()) {
  if (!enc_->c || !dec_->c || EVP_EncryptInit_ex(enc_->c, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_->c, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1)
    throw std::runtime_error("ChaCha20-Poly1305 fails");
}
// Defined here because unique_ptr needs the complete Ctx to destroy it.
Aead::~Aead() = default;

// A counter must not be used twice under one key, and the caller sees to that. The null cipher and
// key keep those set by the constructor. ChaCha20 is a stream cipher, so the ciphertext is as long
// as plain and the tag follows it directly.
void Aead::seal(uint64_t counter, Bytes plain, Bytes ad, uint8_t* out) {
  uint8_t nonce[12];
  nonceOf(counter, nonce);
  EVP_CIPHER_CTX* c = enc_->c;
  int len = 0;
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) == 1) &&
            (plain.empty() || EVP_EncryptUpdate(c, out, &len, plain.data(), int(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(c, out + plain.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, int(kTagSize), out + plain.size()) == 1;
  if (!ok) throw std::runtime_error("ChaCha20-Poly1305 fails");
}

// The plaintext is written before the tag is checked, so on false the caller must discard what is
// in out.
bool Aead::open(uint64_t counter, Bytes sealed, Bytes ad, uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  size_t n = sealed.size() - kTagSize;
  uint8_t nonce[12], tag[kTagSize];
  std::memcpy(tag, sealed.data() + n, kTagSize);
  nonceOf(counter, nonce);
  EVP_CIPHER_CTX* c = dec_->c;
  int len = 0;
  return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
         (ad.empty() || EVP_DecryptUpdate(c, nullptr, &len, ad.data(), int(ad.size())) == 1) &&
         (n == 0 || EVP_DecryptUpdate(c, out, &len, sealed.data(), int(n)) == 1) &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, int(kTagSize), tag) == 1 &&
         EVP_DecryptFinal_ex(c, out + n, &len) == 1;
}

void seal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, uint8_t* out) {
  Aead(key).seal(counter, plain, ad, out);
}
bool open(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, uint8_t* out) {
  return Aead(key).open(counter, sealed, ad, out);
}

void xseal(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes plain, Bytes ad, uint8_t* out) {
  sodiumReady();
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &n, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                             nonce.data(), key.data());
}

bool xopen(const Key& key, const std::array<uint8_t, 24>& nonce, Bytes sealed, Bytes ad, uint8_t* out) {
  sodiumReady();
  unsigned long long n = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &n, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), nonce.data(), key.data()) == 0;
}

Tai64n tai64n(int64_t unixNanos) {
  Tai64n t{};
  int64_t secs = unixNanos / 1000000000, nanos = unixNanos % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns gives secs 0 and
  // nanos -1, which become -1 and 999999999.
  if (nanos < 0) secs -= 1, nanos += 1000000000;
  uint64_t label = (uint64_t(1) << 62) + 10 + uint64_t(secs);
  // Big-endian order lets two stamps be compared by time with a plain memcmp.
  for (int i = 0; i < 8; i++) t[i] = uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) t[8 + i] = uint8_t(uint32_t(nanos) >> (24 - 8 * i));
  return t;
}

}  // namespace brindel::vpn::wg
