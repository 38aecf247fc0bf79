// A software authenticator for the passkey tests: P-256 or Ed25519 keys made with OpenSSL,
// attestation objects and COSE keys written with libcbor, and the browser's JSON answers
// (bytes as base64url) with every part open to tampering.
#pragma once

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/base64.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/jsonvalue.h"

namespace softkey {

using brindel::base::Json;

// The second argument picks the URL-safe alphabet, in which the browser's JSON carries binary
// fields.
inline std::string b64(std::string_view s) { return brindel::base::base64Raw(s, true); }
// Throws on malformed text, so a badly encoded user id in the server's options stops the test
// inside create.
inline std::string unb64(std::string_view s) {
  std::string out;
  if (!brindel::base::unbase64Raw(s, true, out)) throw std::runtime_error("not base64url");
  return out;
}
// Gives the 32 raw digest bytes, not hex, since they go straight into authenticator data and into
// the signed message.
inline std::string sha(std::string_view s) {
  auto d = brindel::base::sha256(s);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Consumes the caller's reference: once serialized, the item and all it holds are released, so the
// pointer must not be used afterwards.
inline std::string cborBytes(cbor_item_t* item) {
  unsigned char* buf = nullptr;
  size_t size = 0;
  size_t n = cbor_serialize_alloc(item, &buf, &size);
  std::string out(reinterpret_cast<char*>(buf), n);
  free(buf);
  cbor_decref(&item);
  return out;
}
inline cbor_item_t* cbytes(std::string_view s) {
  return cbor_build_bytestring(reinterpret_cast<cbor_data>(s.data()), s.size());
}
// CBOR stores a negative v as the unsigned number -1 - v, so -7 is written as 6 and -8 as 7.
inline cbor_item_t* cint(int64_t v) { return v >= 0 ? cbor_build_uint64(uint64_t(v)) : cbor_build_negint64(uint64_t(-1 - v)); }
// Hands both references to the map: cbor_move gives up the caller's count without freeing, and the
// map takes its own. Neither k nor v needs a decref later. The map must have been made with room
// for each pair put into it.
inline void put(cbor_item_t* map, cbor_item_t* k, cbor_item_t* v) {
  (void)cbor_map_add(map, cbor_pair{cbor_move(k), cbor_move(v)});
}

enum class Alg { es256, eddsa };

class Key {
 public:
  explicit Key(Alg alg) : alg_(alg) {
    key_ = alg == Alg::es256 ? EVP_EC_gen("P-256") : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key_) throw std::runtime_error("no key");
  }
  ~Key() { EVP_PKEY_free(key_); }
  // Not copyable, because the destructor frees key_ and a copy would free it a second time.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  // The COSE algorithm numbers of ES256 and EdDSA. They must agree with label 3 in cose().
  int64_t algNumber() const { return alg_ == Alg::es256 ? -7 : -8; }

  // Builds the public key as a COSE map. Five slots cover the P-256 case; Ed25519 fills four, and
  // the serialized header counts the pairs stored rather than the slots.
  std::string cose() const {
    cbor_item_t* m = cbor_new_definite_map(5);
    if (alg_ == Alg::es256) {
      // An uncompressed point is one format byte, then 32 bytes of X and 32 of Y: 65 in all, with
      // X at offset 1 and Y at 33.
      unsigned char pt[65];
      size_t n = 0;
      EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &n);
      // Label 1 is the key type, 3 the algorithm and -1 the curve; for this type -2 and -3 are the
      // coordinates.
      put(m, cint(1), cint(2));
      put(m, cint(3), cint(-7));
      put(m, cint(-1), cint(1));
      put(m, cint(-2), cbytes(std::string_view(reinterpret_cast<char*>(pt + 1), 32)));
      put(m, cint(-3), cbytes(std::string_view(reinterpret_cast<char*>(pt + 33), 32)));
    } else {
      unsigned char raw[32];
      size_t n = sizeof raw;
      EVP_PKEY_get_raw_public_key(key_, raw, &n);
      // An Ed25519 key has a single 32-byte public value, stored under -2, and no -3.
      put(m, cint(1), cint(1));
      put(m, cint(3), cint(-8));
      put(m, cint(-1), cint(6));
      put(m, cint(-2), cbytes(std::string_view(reinterpret_cast<char*>(raw), 32)));
    }
    return cborBytes(m);
  }
  std::string sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // ES256 hashes with SHA-256 first. Ed25519 does its own hashing and must be given no digest
    // here.
    EVP_DigestSignInit(ctx, nullptr, alg_ == Alg::es256 ? EVP_sha256() : nullptr, nullptr, key_);
    // The first EVP_DigestSign only asks for the largest size, the second signs. A DER-encoded
    // ECDSA signature varies in length and may come out shorter, hence the resize to the n written
    // back.
    size_t n = 0;
    EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(n, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(n);
    return sig;
  }
  // Borrowed: the Key still owns it, so callers must neither free it nor keep it longer than the
  // Key.
  EVP_PKEY* raw() const { return key_; }

 private:
  Alg alg_;
  EVP_PKEY* key_ = nullptr;
};

// What a test may change in an answer before it is sent.
struct Tamper {
  std::string type;       // client data type; empty: the right one
  std::string challenge;  // empty: the one asked
  std::string origin;     // empty: the authenticator's
  std::string rpId;       // empty: the one asked
  uint8_t flags = 0x05;   // user present and verified
  // Not owned, so it must outlive the call. Only get() looks at it, as with credentialId and
  // handle.
  const Key* signer = nullptr;   // another key's signature
  std::string credentialId;      // another credential's id
  std::string handle;            // another user handle
  bool packed = false;           // packed self-attestation instead of "none"
  // Takes effect only together with packed, as "none" carries no signature.
  bool badSelfSignature = false;
};

// One credential: its key, id, the user handle it was made for and its counter.
class Passkey {
 public:
  Passkey(Alg alg, std::string origin) : key(alg), origin_(std::move(origin)) {
    id.resize(16);
    RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), int(id.size()));
  }

  // Lays out the hash of rpId (32 bytes), the flags (1) and the counter (4), 37 bytes in all. With
  // attested set, the credential's id and public key follow.
  std::string authData(const std::string& rpId, uint8_t flags, bool attested) const {
    std::string a = sha(rpId);
    // Bit 0x40 announces attested credential data: the default flags 0x05 become 0x45.
    a += static_cast<char>(flags | (attested ? 0x40 : 0));
    // Big-endian, highest byte first: a counter of 258 gives 00 00 01 02.
    for (int i = 3; i >= 0; --i) a += static_cast<char>((counter >> (8 * i)) & 0xff);
    if (attested) {
      // A fixed 16-byte authenticator model id, then the credential id's length in two big-endian
      // bytes: 00 10 for the 16-byte id.
      a += std::string(16, '\x11');
      a += static_cast<char>(id.size() >> 8);
      a += static_cast<char>(id.size() & 0xff);
      a += id;
      a += key.cose();
    }
    return a;
  }
  // The challenge is copied as the base64url text it arrived in. The caller must hash and send the
  // same returned string, because the signature covers these exact bytes.
  std::string clientData(const std::string& type, const std::string& challenge, const Tamper& t) const {
    return Json{{"type", t.type.empty() ? type : t.type},
                {"challenge", t.challenge.empty() ? challenge : t.challenge},
                {"origin", t.origin.empty() ? origin_ : t.origin},
                {"crossOrigin", false}}
        .dump();
  }

  // The answer to creation options.
  Json create(const Json& options, const Tamper& t = {}) {
    const Json& pk = options["publicKey"];
    // Kept for get(), which returns it as userHandle; a passkey that never went through create()
    // answers with an empty one.
    handle = unb64(pk["user"]["id"].get<std::string>());
    const std::string rpId = t.rpId.empty() ? pk["rp"]["id"].get<std::string>() : t.rpId;
    const std::string cd = clientData("webauthn.create", pk["challenge"], t);
    const std::string auth = authData(rpId, t.flags, true);
    // Stays empty unless packed, which is what the "none" format requires.
    cbor_item_t* stmt = cbor_new_definite_map(2);
    if (t.packed) {
      // Self-attestation: the new credential's own key signs the authenticator data followed by
      // the client data's hash.
      std::string sig = key.sign(auth + sha(cd));
      // Still a well-formed signature by the right key, but over other bytes, so only real
      // verification can reject it.
      if (t.badSelfSignature) sig = key.sign("something else");
      put(stmt, cbor_build_string("alg"), cint(key.algNumber()));
      put(stmt, cbor_build_string("sig"), cbytes(sig));
    }
    cbor_item_t* obj = cbor_new_definite_map(3);
    put(obj, cbor_build_string("fmt"), cbor_build_string(t.packed ? "packed" : "none"));
    put(obj, cbor_build_string("attStmt"), stmt);
    put(obj, cbor_build_string("authData"), cbytes(auth));
    const std::string object = cborBytes(obj);
    return Json{{"id", b64(id)},
                {"rawId", b64(id)},
                {"type", "public-key"},
                {"response", {{"clientDataJSON", b64(cd)}, {"attestationObject", b64(object)}, {"transports", {"internal"}}}},
                {"clientExtensionResults", Json::object()}};
  }

  // The answer to request options.
  Json get(const Json& options, const Tamper& t = {}) {
    const Json& pk = options["publicKey"];
    // Raised before authData reads it, so the first sign-in reports 1 after the 0 sent at
    // creation.
    ++counter;
    const std::string rpId = t.rpId.empty() ? pk["rpId"].get<std::string>() : t.rpId;
    const std::string cd = clientData("webauthn.get", pk["challenge"], t);
    const std::string auth = authData(rpId, t.flags, false);
    // A foreign signer changes the signature alone; the id and the rest of the answer still name
    // this credential.
    const Key& signer = t.signer ? *t.signer : key;
    const std::string cred = t.credentialId.empty() ? id : t.credentialId;
    return Json{{"id", b64(cred)},
                {"rawId", b64(cred)},
                {"type", "public-key"},
                {"response",
                 {{"clientDataJSON", b64(cd)},
                  {"authenticatorData", b64(auth)},
                  {"signature", b64(signer.sign(auth + sha(cd)))},
                  {"userHandle", b64(t.handle.empty() ? handle : t.handle)}}},
                {"clientExtensionResults", Json::object()}};
  }

  Key key;
  // Both hold raw bytes and are encoded only when an answer is written.
  std::string id, handle;
  uint32_t counter = 0;

 private:
  std::string origin_;
};

}  // namespace softkey
