// P-256 ECDSA keys (OpenSSL): made, read and written in their standard encodings (PKCS#8
// for the private key, PKIX SubjectPublicKeyInfo for the public one, both DER), and
// signatures over the SHA-256 digest of a message in the raw form r‖s (32 bytes each,
// big-endian, leading zeros kept) that JOSE and the identity proof use.
//
// Threads: an EcKey is immutable once made; any thread may use it, several at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindel::base {

class EcKey {
 public:
  // A new private key from the secure random source.
  static Result<EcKey> generate();
  // A private key from its PKCS#8 DER bytes; "not a P-256 key" for a key of another kind
  // or curve, the decoder's error for bytes that are no key (trailing bytes included).
  static Result<EcKey> fromPKCS8(std::string_view der);
  // A public key from its PKIX DER bytes; the same errors (a point off the curve is no key).
  static Result<EcKey> fromPKIX(std::string_view der);

  bool hasPrivate() const { return private_; }
  std::string pkcs8() const;  // private keys only; empty for a public one
  std::string pkix() const;
  // The public point's coordinates, 32 bytes each, big-endian.
  std::string x() const;
  std::string y() const;

  // The 64-byte r‖s signature of SHA-256(message), with random signing. Private keys only.
  Result<std::string> sign(std::string_view message) const;
  // Whether rs is a valid 64-byte r‖s signature of SHA-256(message) by this key; false
  // (never an error) for any other length, an r or s of zero or not below the group order.
  bool verify(std::string_view message, std::string_view rs) const;

 private:
  struct Key;
  std::shared_ptr<Key> key_;
  bool private_ = false;
};

}  // namespace brindel::base
