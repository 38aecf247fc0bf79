/*
 * Makes, decodes, encodes and uses P-256 keys through OpenSSL. The generator and the two decoders
 * each put an EVP_PKEY into a Key that copies of an EcKey share and that frees it with the last of
 * them. Signing and verifying hash the message, work on a copy of the context prepared in that
 * Key, and convert between the DER signature OpenSSL handles and the 64-byte form callers see. An
 * EcKey that holds no key is tolerated: its encodings and coordinates are empty, sign fails and
 * verify is false.
 */
#include "base/ec.h"

#include "base/digest.h"

#include <cstring>
#include <mutex>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

namespace brindel::base {

// The key and, made on first use, a context of each operation set up once: each call works
// on a copy of it, which spares the set-up (the provider's algorithm fetched afresh), the
// larger part of a signature's cost.
struct EcKey::Key {
  EVP_PKEY* p = nullptr;
  std::once_flag signOnce, verifyOnce, pkixOnce;
  std::string pkix;  // the public key's encoding, made once (the encoder is slow)
  EVP_PKEY_CTX* signCtx = nullptr;
  EVP_PKEY_CTX* verifyCtx = nullptr;
  ~Key() {
    EVP_PKEY_CTX_free(signCtx);
    EVP_PKEY_CTX_free(verifyCtx);
    EVP_PKEY_free(p);
  }
  // A copy of the operation's prepared context (the caller frees it); none on failure.
  EVP_PKEY_CTX* op(bool sign) {
    std::once_flag& once = sign ? signOnce : verifyOnce;
    EVP_PKEY_CTX*& ctx = sign ? signCtx : verifyCtx;
    // The set-up runs once even when it fails: ctx then stays null and later calls return null
    // too. A context is stored only after its init succeeded, so a copy of it is ready for use.
    std::call_once(once, [&] {
      EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, p, nullptr);
      if (c && (sign ? EVP_PKEY_sign_init(c) : EVP_PKEY_verify_init(c)) == 1) ctx = c;
      else EVP_PKEY_CTX_free(c);
    });
    // Each caller gets its own duplicate, because one context must not serve two threads at the
    // same time.
    return ctx ? EVP_PKEY_CTX_dup(ctx) : nullptr;
  }
};

namespace {

// Takes the oldest entry of this thread's OpenSSL error queue and empties the rest, so that the
// next failure is not described by a leftover.
Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  return Error(ErrorKind::Invalid, std::string(what) + ": " + buf);
}

bool isP256(EVP_PKEY* p) {
  // The key type alone is not enough: it would also let in EC keys on other curves, such as P-384.
  if (EVP_PKEY_get_base_id(p) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (!EVP_PKEY_get_group_name(p, group, sizeof group, &len)) return false;
  return std::string_view(group, len) == SN_X9_62_prime256v1;
}

const BIGNUM* p256Order() {
  static const BIGNUM* order = [] {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    // The order is copied because the group owns the one it returns and is freed next. The copy is
    // kept until the process ends.
    BIGNUM* n = BN_dup(EC_GROUP_get0_order(g));
    EC_GROUP_free(g);
    return n;
  }();
  return order;
}

std::string coordinate(EVP_PKEY* p, const char* name) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(p, name, &bn)) return "";
  std::string out(32, '\0');
  // Pads on the left: a coordinate whose top byte is zero needs only 31 bytes as a number but
  // still fills 32 here.
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_free(bn);
  return out;
}

}  // namespace

Result<EcKey> EcKey::generate() {
  EVP_PKEY* p = EVP_EC_gen(SN_X9_62_prime256v1);
  if (!p) return std::unexpected(sslError("P-256 key not made"));
  EcKey k;
  k.key_ = std::make_shared<Key>();
  k.key_->p = p;
  k.private_ = true;
  return k;
}

Result<EcKey> EcKey::fromPKCS8(std::string_view der) {
  auto* in = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* at = in;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &at, static_cast<long>(der.size()));
  if (!info) return std::unexpected(sslError("private key"));
  // The decoder moves at past what it read, so stopping short of the end means extra bytes after
  // the key.
  if (at != in + der.size()) {
    PKCS8_PRIV_KEY_INFO_free(info);
    return fail(ErrorKind::Invalid, "private key: trailing bytes");
  }
  EVP_PKEY* p = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!p) return std::unexpected(sslError("private key"));
  EcKey k;
  // From here the Key owns p, so the early return below frees it.
  k.key_ = std::make_shared<Key>();
  k.key_->p = p;
  if (!isP256(p)) return fail(ErrorKind::Invalid, "not a P-256 key");
  k.private_ = true;
  return k;
}

Result<EcKey> EcKey::fromPKIX(std::string_view der) {
  auto* in = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* at = in;
  EVP_PKEY* p = d2i_PUBKEY(nullptr, &at, static_cast<long>(der.size()));
  if (!p) return std::unexpected(sslError("public key"));
  EcKey k;
  k.key_ = std::make_shared<Key>();
  k.key_->p = p;
  if (at != in + der.size()) return fail(ErrorKind::Invalid, "public key: trailing bytes");
  if (!isP256(p)) return fail(ErrorKind::Invalid, "not a P-256 key");
  // private_ stays false, which makes sign refuse this key and pkcs8 return nothing.
  return k;
}

std::string EcKey::pkcs8() const {
  if (!key_ || !private_) return "";
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_->p);
  if (!info) return "";
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return "";
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

std::string EcKey::pkix() const {
  if (!key_) return "";
  std::call_once(key_->pkixOnce, [k = key_.get()] {
    unsigned char* out = nullptr;
    int n = i2d_PUBKEY(k->p, &out);
    if (n <= 0) return;
    k->pkix.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
  });
  return key_->pkix;
}

std::string EcKey::x() const { return key_ ? coordinate(key_->p, OSSL_PKEY_PARAM_EC_PUB_X) : ""; }
std::string EcKey::y() const { return key_ ? coordinate(key_->p, OSSL_PKEY_PARAM_EC_PUB_Y) : ""; }

Result<std::string> EcKey::sign(std::string_view message) const {
  if (!key_ || !private_) return fail(ErrorKind::Invalid, "no private key to sign with");
  const Sha256Sum digest = sha256(message);
  EVP_PKEY_CTX* ctx = key_->op(true);
  if (!ctx) return std::unexpected(sslError("signing"));
  // This size is the most a DER signature can take. The real length varies from one signature to
  // the next, so the buffer is cut to len after signing.
  std::string der(EVP_PKEY_get_size(key_->p), '\0');
  size_t len = der.size();
  bool ok = EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len, digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::unexpected(sslError("signing"));
  der.resize(len);
  const unsigned char* at = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der.size()));
  if (!sig) return std::unexpected(sslError("signing"));
  std::string rs(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(rs.data());
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), o, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), o + 32, 32);
  ECDSA_SIG_free(sig);
  return rs;
}

bool EcKey::verify(std::string_view message, std::string_view rs) const {
  if (!key_ || rs.size() != 64) return false;
  auto* in = reinterpret_cast<const unsigned char*>(rs.data());
  BIGNUM* r = BN_bin2bn(in, 32, nullptr);
  BIGNUM* s = BN_bin2bn(in + 32, 32, nullptr);
  const BIGNUM* n = p256Order();
  if (!r || !s || BN_is_zero(r) || BN_is_zero(s) || BN_cmp(r, n) >= 0 || BN_cmp(s, n) >= 0) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // This hands r and s over to sig, so freeing sig frees them as well; they must not be freed
  // again.
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  int dlen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (dlen <= 0) return false;
  const Sha256Sum digest = sha256(message);
  EVP_PKEY_CTX* ctx = key_->op(false);
  bool ok = ctx && EVP_PKEY_verify(ctx, der, static_cast<size_t>(dlen), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  // A rejected signature may leave entries in the thread's error queue, which a later sslError
  // would report as its own cause.
  ERR_clear_error();
  return ok;
}

}  // namespace brindel::base
