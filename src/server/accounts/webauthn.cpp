/*
 * Registers and checks passkeys for a relying party. The begin functions build the options for the
 * browser and put a fresh challenge in a SessionData, which the caller must keep and hand to the
 * matching finish function. Both finish functions decode the answer, then check the client data
 * against that session and the authenticator data against the relying party. Registration reads
 * the new COSE key out of the attestation object and checks the attestation; login looks the
 * user's credentials up by handle and verifies the signature with the stored key. The shared steps
 * are the bounded CBOR reader and the COSE-to-OpenSSL key loader, whose results a KeyCache can
 * keep between logins.
 */
#include "server/accounts/detail/webauthn.h"

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/jsonvalue.h"
#include "server/accounts/passwords.h"
#include "server/core/memo.h"

namespace brindel::server::webauthn {

namespace {

// Five minutes, sent to the browser as a hint in both kinds of options; nothing here measures the
// time itself.
constexpr int64_t kTimeoutMs = 300000;
constexpr size_t kKeysKept = 256;  // loaded public keys a KeyCache holds
// COSE algorithm numbers. beginRegistration offers these three and readCOSE has a branch for each,
// so a new one must be added in both places.
constexpr int64_t kES256 = -7, kEdDSA = -8, kRS256 = -257;
// Bits of the flags byte at offset 32 of the authenticator data.
constexpr uint8_t kUserPresent = 0x01, kUserVerified = 0x04, kBackupEligible = 0x08, kBackupState = 0x10,
                  kAttested = 0x40;

// Failures found here carry the kind Invalid; an error from the caller's lookup is passed on as it
// came.
base::Error reason(std::string r) { return base::Error(base::ErrorKind::Invalid, std::move(r)); }

// The writing side of bytesOf, with the same alphabet flag.
std::string b64(std::string_view bytes) { return base::base64Raw(bytes, true); }

// A base64url member (padding tolerated, as some clients send it).
bool bytesOf(const base::Json& j, const char* key, std::string& out) {
  // A member that is missing, not a string or not decodable gives the same false, so callers can't
  // tell these cases apart.
  const base::Json* v = base::findMember(j, key);
  if (!v || !v->is_string()) return false;
  std::string text = v->get<std::string>();
  while (!text.empty() && text.back() == '=') text.pop_back();
  return base::unbase64Raw(text, true, out);
}

// ---- CBOR ----

struct CborFree {
  // cbor_decref wants the address of a pointer and may null it; here that is the by-value
  // parameter, not the unique_ptr's own copy. Freeing the root item releases its children too.
  void operator()(cbor_item_t* i) const { cbor_decref(&i); }
};
using CborItem = std::unique_ptr<cbor_item_t, CborFree>;

// Whether the bytes begin with one whole item whose declared sizes the bytes can hold, nested
// at most 32 deep and without indefinite lengths (the authenticators' canonical form has none).
// libcbor makes an array or a map of the count its header declares before it reads a single
// element, so that five bytes from a browser could otherwise ask for gigabytes.
bool boundedCBOR(std::string_view b) {
  size_t at = 0;
  // Starts with the single top item. For 82 01 02 the stack goes {1}, {0,2} after the array head,
  // {0,1}, {0,0}, and then both levels are popped with three bytes read.
  std::vector<uint64_t> open{1};  // the items still to read at each level
  while (!open.empty()) {
    if (open.back() == 0) {
      open.pop_back();
      continue;
    }
    // The item is counted off before its head is read, since a container pushes its own level and
    // open.back() is then no longer the parent.
    --open.back();
    if (at >= b.size()) return false;
    const uint8_t head = static_cast<uint8_t>(b[at++]);
    const int major = head >> 5, info = head & 0x1f;
    if (info >= 28) return false;  // reserved, or an indefinite length
    uint64_t n = static_cast<uint64_t>(info);
    // An info of 24 to 27 means the argument follows in 1, 2, 4 or 8 big-endian bytes; smaller
    // values are the argument itself. For 59 01 00, major is 2, info is 25 and n becomes 256.
    if (info >= 24) {
      const size_t len = size_t{1} << (info - 24);
      if (b.size() - at < len) return false;
      n = 0;
      for (size_t i = 0; i < len; ++i) n = n << 8 | static_cast<uint8_t>(b[at++]);
    }
    const uint64_t left = b.size() - at;
    switch (major) {
      case 2:  // bytes
      case 3:  // text
        // Compared before the addition, so that at never passes the end and the subtractions
        // b.size() - at can't wrap.
        if (n > left) return false;
        at += static_cast<size_t>(n);
        break;
      case 4:  // array: each element takes a byte at least
      case 5:  // map: each pair two
        // Halving left, instead of doubling n, keeps the test clear of overflow and makes 2 * n
        // below fit. The first container finds one open level, so 32 nested ones pass and the 33rd
        // is refused.
        if (n > (major == 4 ? left : left / 2) || open.size() > 32) return false;
        open.push_back(major == 4 ? n : 2 * n);
        break;
      case 6:  // a tag before one item
        // Tags count as levels as well, so a long run of them meets the same depth limit.
        if (open.size() > 32) return false;
        open.push_back(1);
        break;
      // Argument bytes, including those of a float, were already skipped when n was read.
      default:  // integers, simple values and floats: the head is the whole item
        break;
    }
  }
  // Bytes after the first item are not looked at: in authenticator data the public key may be
  // followed by extension data.
  return true;
}

// The first item of the bytes and how many bytes it took; none when they do not decode.
CborItem loadCBOR(std::string_view bytes, size_t* read = nullptr) {
  // Must come before cbor_load, which allocates from the declared counts. Empty input is refused
  // here too.
  if (!boundedCBOR(bytes)) return nullptr;
  cbor_load_result res{};
  cbor_item_t* item = cbor_load(reinterpret_cast<cbor_data>(bytes.data()), bytes.size(), &res);
  if (!item || res.error.code != CBOR_ERR_NONE) {
    if (item) cbor_decref(&item);
    return nullptr;
  }
  // Written only on success; readAuthData uses it to find where the public key ends.
  if (read) *read = res.read;
  return CborItem(item);
}

// CBOR stores a negative number v as -1 - v, so the algorithm -7 arrives as 6 and is turned back
// by -1 - 6.
std::optional<int64_t> cborInt(const cbor_item_t* i) {
  if (cbor_isa_uint(i)) return static_cast<int64_t>(cbor_get_int(i));
  if (cbor_isa_negint(i)) return -1 - static_cast<int64_t>(cbor_get_int(i));
  return std::nullopt;
}

// Gives a copy, which stays valid after the CBOR tree is freed. A string in chunks has no single
// buffer to copy, so only definite ones are accepted.
std::optional<std::string> cborBytes(const cbor_item_t* i) {
  if (!cbor_isa_bytestring(i) || !cbor_bytestring_is_definite(i)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(i)), cbor_bytestring_length(i));
}

std::optional<std::string> cborText(const cbor_item_t* i) {
  if (!cbor_isa_string(i) || !cbor_string_is_definite(i)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(i)), cbor_string_length(i));
}

// The value under a text key (attestation objects) or an integer key (COSE keys).
const cbor_item_t* member(const cbor_item_t* map, std::string_view text) {
  // The pointer returned is borrowed from the map and lives only as long as the root item. With
  // duplicate keys the first one wins, and keys that aren't text are passed over.
  if (!cbor_isa_map(map)) return nullptr;
  cbor_pair* p = cbor_map_handle(map);
  for (size_t k = 0; k < cbor_map_size(map); ++k)
    if (auto t = cborText(p[k].key); t && *t == text) return p[k].value;
  return nullptr;
}
// The same search for COSE labels, with the same borrowed result; keys that are not integers are
// passed over.
const cbor_item_t* member(const cbor_item_t* map, int64_t key) {
  if (!cbor_isa_map(map)) return nullptr;
  cbor_pair* p = cbor_map_handle(map);
  for (size_t k = 0; k < cbor_map_size(map); ++k)
    if (auto n = cborInt(p[k].key); n && *n == key) return p[k].value;
  return nullptr;
}

// ---- COSE keys ----

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Frees what it makes but leaves bld to the caller. The builder refers to the pushed numbers and
// strings without copying them until OSSL_PARAM_BLD_to_param runs, so callers must keep those
// alive until this returns. Any failure gives a null key.
Pkey fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  if (params && ctx && EVP_PKEY_fromdata_init(ctx) == 1) (void)EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return Pkey(key);
}

// The algorithm travels with the key because verifyWith picks the digest from it. Move-only, as
// the key has a single owner.
struct CoseKey {
  int64_t alg = 0;
  Pkey key;
};

}  // namespace

// Stands outside the unnamed namespace so that the interface of KeyCache can name it. It adds no
// members, so assigning the CoseKey part fills it completely.
struct LoadedKey : CoseKey {};

namespace {

base::Result<CoseKey> readCOSE(std::string_view bytes) {
  CborItem map = loadCBOR(bytes);
  if (!map || !cbor_isa_map(map.get())) return base::fail(reason("the public key is not a COSE key"));
  // Label 1 is the key type and 3 the algorithm. The meaning of -1, -2 and -3 depends on the type:
  // curve, x and y for an elliptic curve key, curve and x for Ed25519, modulus and exponent for
  // RSA.
  auto kty = member(map.get(), int64_t{1}), alg = member(map.get(), int64_t{3});
  auto ktyN = kty ? cborInt(kty) : std::nullopt, algN = alg ? cborInt(alg) : std::nullopt;
  if (!ktyN || !algN) return base::fail(reason("the public key has no type or algorithm"));
  const int64_t type = *ktyN, algorithm = *algN;
  CoseKey out;
  out.alg = algorithm;
  auto p1 = member(map.get(), int64_t{-1}), p2 = member(map.get(), int64_t{-2}), p3 = member(map.get(), int64_t{-3});
  // Each branch needs the algorithm and the key type to agree; algorithm -7 with an RSA key type
  // ends in the unsupported case.
  if (algorithm == kES256 && type == 2) {
    auto crv = p1 ? cborInt(p1) : std::nullopt;
    auto x = p2 ? cborBytes(p2) : std::nullopt, y = p3 ? cborBytes(p3) : std::nullopt;
    // An empty optional differs from 1, so a missing curve is refused by the same comparison.
    if (crv != 1 || !x || !y || x->size() != 32 || y->size() != 32)
      return base::fail(reason("an ES256 key must be a P-256 point"));
    // The uncompressed point form OpenSSL takes: the byte 04, then x and y, 65 bytes in all. It
    // must outlive the fromParams call below.
    const std::string point = "\x04" + *x + *y;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    out.key = fromParams("EC", bld);
    OSSL_PARAM_BLD_free(bld);
  } else if (algorithm == kEdDSA && type == 1) {
    auto crv = p1 ? cborInt(p1) : std::nullopt;
    auto x = p2 ? cborBytes(p2) : std::nullopt;
    if (crv != 6 || !x || x->size() != 32) return base::fail(reason("an EdDSA key must be an Ed25519 key"));
    out.key = Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(x->data()), x->size()));
  } else if (algorithm == kRS256 && type == 3) {
    auto n = p1 ? cborBytes(p1) : std::nullopt, e = p2 ? cborBytes(p2) : std::nullopt;
    // The size is in bytes: 256 * 8 = 2048 bits.
    if (!n || !e || n->size() < 256) return base::fail(reason("an RS256 key needs a modulus of 2048 bits or more"));
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), int(n->size()), nullptr);
    BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), int(e->size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    out.key = fromParams("RSA", bld);
    OSSL_PARAM_BLD_free(bld);
    // Only now, since the builder held references to both numbers while fromParams ran.
    BN_free(bn);
    BN_free(be);
  } else {
    return base::fail(reason("unsupported key algorithm " + std::to_string(algorithm)));
  }
  // The one check for the three branches: each leaves a null key when OpenSSL rejects the
  // parameters.
  if (!out.key) return base::fail(reason("the public key does not load"));
  return out;
}

// Ed25519 hashes internally, so OpenSSL must get no digest and the whole message in one call; the
// two others use SHA-256. Results are compared with 1 because OpenSSL reports a mismatch as 0 and
// other errors possibly as negative values.
base::Result<void> verifyWith(const CoseKey& k, std::string_view signedBytes, std::string_view sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = k.alg == kEdDSA ? nullptr : EVP_sha256();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, k.key.get()) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(signedBytes.data()), signedBytes.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return base::fail(reason("the signature does not verify"));
  return {};
}

// ---- client data and authenticator data ----

base::Result<void> checkClientData(const RelyingParty& rp, const SessionData& s, std::string_view raw,
                                   std::string_view type) {
  // Parsed only to check its members. The hash that gets signed covers the raw bytes, so callers
  // keep those and never serialise the JSON again.
  auto cd = base::parseJSON(raw);
  if (!cd || !cd->is_object()) return base::fail(reason("the client data is not JSON"));
  std::string t, challenge, origin;
  base::readMember(*cd, "type", t);
  base::readMember(*cd, "challenge", challenge);
  base::readMember(*cd, "origin", origin);
  // Keeps an answer made for a registration from being used for a login, and the reverse.
  if (t != type) return base::fail(reason("the client data is of type \"" + t + "\""));
  while (!challenge.empty() && challenge.back() == '=') challenge.pop_back();
  // Compared as base64url text, without decoding. The test for empty matters when the session
  // holds no challenge: two empty strings would otherwise match.
  if (challenge.empty() || challenge != s.challenge) return base::fail(reason("the challenge does not match"));
  // The whole origin must equal a listed one, so scheme and port count as well.
  if (std::find(rp.origins.begin(), rp.origins.end(), origin) == rp.origins.end())
    return base::fail(reason("the origin " + origin + " is not allowed"));
  return {};
}

struct AuthData {
  uint8_t flags = 0;
  uint32_t signCount = 0;
  std::string aaguid, credentialId, publicKey;  // with attested credential data only
};

// Fixed layout: bytes 0 to 31 the hash of the relying party id, 32 the flags, 33 to 36 the
// counter. With attested data, 37 to 52 are the AAGUID, 53 and 54 the length of the credential id,
// and the id starts at 55, followed by the key.
base::Result<AuthData> readAuthData(const RelyingParty& rp, std::string_view raw, bool attested) {
  if (raw.size() < 37) return base::fail(reason("the authenticator data is too short"));
  const auto want = base::sha256(rp.id);
  if (raw.substr(0, 32) != std::string_view(reinterpret_cast<const char*>(want.data()), want.size()))
    return base::fail(reason("the relying party id hash does not match"));
  AuthData a;
  a.flags = static_cast<uint8_t>(raw[32]);
  // Big-endian: 00 00 01 02 gives 258.
  for (int i = 0; i < 4; ++i) a.signCount = (a.signCount << 8) | static_cast<uint8_t>(raw[33 + i]);
  // Presence is required, while user verification is only recorded by setFlags, in line with the
  // "preferred" of the options.
  if (!(a.flags & kUserPresent)) return base::fail(reason("the user was not present"));
  if (!attested) return a;
  if (!(a.flags & kAttested) || raw.size() < 37 + 18) return base::fail(reason("no attested credential data"));
  a.aaguid = std::string(raw.substr(37, 16));
  // For the bytes 00 10 the id is 16 long and the public key starts at 55 + 16 = 71.
  const size_t len = (size_t(uint8_t(raw[53])) << 8) | uint8_t(raw[54]);
  // Also protects the substr below, which throws when its start lies past the end. When the id
  // ends exactly at the end, the empty rest fails as CBOR.
  if (raw.size() < 55 + len) return base::fail(reason("the credential id is cut short"));
  a.credentialId = std::string(raw.substr(55, len));
  size_t read = 0;
  // Decoded only to learn its length; the item is freed at once and readCOSE decodes the bytes
  // again.
  if (!loadCBOR(raw.substr(55 + len), &read)) return base::fail(reason("the public key is not CBOR"));
  a.publicKey = std::string(raw.substr(55 + len, read));
  return a;
}

// Used at registration and again at each login, so the stored flags follow the latest answer.
void setFlags(Credential& c, uint8_t f) {
  c.flags.userPresent = f & kUserPresent;
  c.flags.userVerified = f & kUserVerified;
  c.flags.backupEligible = f & kBackupEligible;
  c.flags.backupState = f & kBackupState;
}

// The 32 raw bytes, not hex, ready to be appended to the authenticator data as signed.
std::string digest(std::string_view s) {
  auto d = base::sha256(s);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The attestation statement: "none" (empty) or packed self-attestation, signed by the
// credential's own key over the authenticator data and the client data's hash.
base::Result<std::string> checkAttestation(std::string_view fmt, const cbor_item_t* stmt, const CoseKey& key,
                                           std::string_view authRaw, std::string_view clientHash) {
  if (fmt == "none") {
    if (!stmt || !cbor_isa_map(stmt) || cbor_map_size(stmt) != 0)
      return base::fail(reason("an attestation \"none\" carries no statement"));
    return std::string("none");
  }
  if (fmt != "packed") return base::fail(reason("unsupported attestation format \"" + std::string(fmt) + "\""));
  // A certificate chain would mean a signature by another key than the credential's; without one,
  // the packed format is self-attestation.
  if (member(stmt, "x5c")) return base::fail(reason("attestation certificates are not supported"));
  auto alg = member(stmt, "alg");
  auto sig = member(stmt, "sig");
  auto algN = alg ? cborInt(alg) : std::nullopt;
  auto sigB = sig ? cborBytes(sig) : std::nullopt;
  if (!algN || !sigB) return base::fail(reason("a packed statement needs alg and sig"));
  if (*algN != key.alg) return base::fail(reason("the self-attestation's algorithm is not the key's"));
  if (auto v = verifyWith(key, std::string(authRaw) + std::string(clientHash), *sigB); !v)
    return base::fail(reason("the self-attestation does not verify"));
  return std::string("self");
}

// response points into the body given to readAnswer, so an Answer must not outlive that body; the
// two strings are decoded copies.
struct Answer {
  std::string id, clientData;
  const base::Json* response = nullptr;
};

base::Result<Answer> readAnswer(const base::Json& body) {
  Answer a;
  if (!body.is_object()) return base::fail(reason("the answer is not a JSON object"));
  std::string type;
  base::readMember(body, "type", type);
  if (type != "public-key") return base::fail(reason("the credential is not of type public-key"));
  // rawId is preferred and id is the fallback. When both decode they must be the same bytes.
  if (!bytesOf(body, "rawId", a.id) && !bytesOf(body, "id", a.id)) return base::fail(reason("no credential id"));
  std::string other;
  if (bytesOf(body, "id", other) && other != a.id) return base::fail(reason("id and rawId differ"));
  a.response = base::findMember(body, "response");
  if (!a.response || !a.response->is_object() || !bytesOf(*a.response, "clientDataJSON", a.clientData))
    return base::fail(reason("no client data"));
  return a;
}

}  // namespace

// The stored form of a credential, with binary fields as base64url. readCredential reads the same
// member names, so a rename on one side loses the field on the other.
base::Json credentialJSON(const Credential& c) {
  base::Json j = base::Json::object();
  j["id"] = b64(c.id);
  j["publicKey"] = b64(c.publicKey);
  j["attestationType"] = c.attestationType;
  j["attestationFormat"] = c.attestationFormat;
  j["transport"] = c.transport;
  j["flags"] = {{"userPresent", c.flags.userPresent},
                {"userVerified", c.flags.userVerified},
                {"backupEligible", c.flags.backupEligible},
                {"backupState", c.flags.backupState}};
  j["authenticator"] = {{"AAGUID", b64(c.authenticator.aaguid)},
                        {"signCount", c.authenticator.signCount},
                        {"cloneWarning", c.authenticator.cloneWarning},
                        {"attachment", c.authenticator.attachment}};
  j["attestation"] = {{"clientDataJSON", b64(c.attestation.clientDataJSON)},
                      {"clientDataHash", b64(c.attestation.clientDataHash)},
                      {"authenticatorData", b64(c.attestation.authenticatorData)},
                      {"publicKeyAlgorithm", c.attestation.publicKeyAlgorithm},
                      {"object", b64(c.attestation.object)}};
  return j;
}

// Only the id and the public key are required. An absent flags, authenticator or attestation
// object leaves that part of c as the caller passed it.
bool readCredential(const base::Json& j, Credential& c) {
  if (!j.is_object() || !bytesOf(j, "id", c.id) || !bytesOf(j, "publicKey", c.publicKey)) return false;
  base::readMember(j, "attestationType", c.attestationType);
  base::readMember(j, "attestationFormat", c.attestationFormat);
  base::readEach(j, "transport", c.transport);
  if (const base::Json* f = base::findMember(j, "flags"); f && f->is_object()) {
    base::readMember(*f, "userPresent", c.flags.userPresent);
    base::readMember(*f, "userVerified", c.flags.userVerified);
    base::readMember(*f, "backupEligible", c.flags.backupEligible);
    base::readMember(*f, "backupState", c.flags.backupState);
  }
  if (const base::Json* a = base::findMember(j, "authenticator"); a && a->is_object()) {
    (void)bytesOf(*a, "AAGUID", c.authenticator.aaguid);
    int64_t count = 0;
    base::readMember(*a, "signCount", count);
    c.authenticator.signCount = static_cast<uint32_t>(count);
    base::readMember(*a, "cloneWarning", c.authenticator.cloneWarning);
    base::readMember(*a, "attachment", c.authenticator.attachment);
  }
  if (const base::Json* a = base::findMember(j, "attestation"); a && a->is_object()) {
    (void)bytesOf(*a, "clientDataJSON", c.attestation.clientDataJSON);
    (void)bytesOf(*a, "clientDataHash", c.attestation.clientDataHash);
    (void)bytesOf(*a, "authenticatorData", c.attestation.authenticatorData);
    (void)bytesOf(*a, "object", c.attestation.object);
    base::readMember(*a, "publicKeyAlgorithm", c.attestation.publicKeyAlgorithm);
  }
  return true;
}

// The user id is already base64url text, set by beginRegistration, so it is not encoded again.
base::Json sessionJSON(const SessionData& s) { return base::Json{{"challenge", s.challenge}, {"user_id", s.userId}}; }

// Reports no error: a session left without a challenge is refused later by checkClientData.
SessionData readSession(const base::Json& j) {
  SessionData s;
  base::readMember(j, "challenge", s.challenge);
  base::readMember(j, "user_id", s.userId);
  return s;
}

// Fills session, which must reach finishRegistration unchanged. The credentials already held are
// listed as excluded, so that an authenticator holding one of them does not make a second for the
// same account.
base::Json beginRegistration(const RelyingParty& rp, const UserEntity& user, const std::vector<Credential>& held,
                             SessionData& session) {
  session.challenge = randToken(32);
  session.userId = b64(user.id);
  base::Json exclude = base::Json::array();
  for (const Credential& c : held) {
    base::Json e{{"type", "public-key"}, {"id", b64(c.id)}};
    if (!c.transport.empty()) e["transports"] = c.transport;
    exclude.push_back(std::move(e));
  }
  base::Json params = base::Json::array();
  // Browsers take the order as preference, the first being the most wanted.
  for (int64_t alg : {kES256, kEdDSA, kRS256}) params.push_back({{"type", "public-key"}, {"alg", alg}});
  base::Json o = base::Json::object();
  o["rp"] = {{"name", rp.name}, {"id", rp.id}};
  o["user"] = {{"name", user.name}, {"displayName", user.displayName}, {"id", session.userId}};
  o["challenge"] = session.challenge;
  o["pubKeyCredParams"] = std::move(params);
  o["timeout"] = kTimeoutMs;
  o["excludeCredentials"] = std::move(exclude);
  // A discoverable credential is needed because beginLogin names no credentials and finishLogin
  // finds the user by the handle stored with the key. requireResidentKey says the same to clients
  // that know only the earlier member.
  o["authenticatorSelection"] = {
      {"residentKey", "required"}, {"requireResidentKey", true}, {"userVerification", "preferred"}};
  // Asks for no statement; checkAttestation still accepts packed self-attestation if one comes.
  o["attestation"] = "none";
  return base::Json{{"publicKey", std::move(o)}};
}

// Each step relies on the one before: the answer gives the client data, the attestation object
// gives the authenticator data, and that gives the key which the attestation check needs. A
// credential is returned only when all of them pass; storing it is up to the caller.
base::Result<Credential> finishRegistration(const RelyingParty& rp, const SessionData& session,
                                            const base::Json& body) {
  auto a = readAnswer(body);
  if (!a) return base::fail(a.error());
  if (auto c = checkClientData(rp, session, a->clientData, "webauthn.create"); !c) return base::fail(c.error());
  std::string objectRaw;
  if (!bytesOf(*a->response, "attestationObject", objectRaw)) return base::fail(reason("no attestation object"));
  CborItem object = loadCBOR(objectRaw);
  auto fmt = object ? member(object.get(), "fmt") : nullptr;
  auto authRaw = object ? member(object.get(), "authData") : nullptr;
  auto fmtText = fmt ? cborText(fmt) : std::nullopt;
  auto authBytes = authRaw ? cborBytes(authRaw) : std::nullopt;
  if (!fmtText || !authBytes) return base::fail(reason("the attestation object is malformed"));
  auto auth = readAuthData(rp, *authBytes, true);
  if (!auth) return base::fail(auth.error());
  // The id in the answer stands outside the authenticator data, so it must equal the one inside.
  if (auth->credentialId != a->id) return base::fail(reason("the credential id is not the one attested"));
  auto key = readCOSE(auth->publicKey);
  if (!key) return base::fail(key.error());
  const std::string clientHash = digest(a->clientData);
  auto type = checkAttestation(*fmtText, member(object.get(), "attStmt"), *key, *authBytes, clientHash);
  if (!type) return base::fail(type.error());
  Credential c;
  c.id = a->id;
  // Kept in its COSE form, exactly the bytes that readCOSE and KeyCache::load take at login.
  c.publicKey = auth->publicKey;
  c.attestationType = *type;
  c.attestationFormat = *fmtText;
  base::readEach(*a->response, "transports", c.transport);
  setFlags(c, auth->flags);
  c.authenticator.aaguid = auth->aaguid;
  c.authenticator.signCount = auth->signCount;
  // Filled by position, so the values must follow the member order of the struct. The raw inputs
  // are kept beside the results.
  c.attestation = {a->clientData, clientHash, *authBytes, objectRaw, key->alg};
  return c;
}

// Sends no list of credentials, since the user isn't known yet; clearing userId drops what an
// earlier use of the same session object left there.
base::Json beginLogin(const RelyingParty& rp, SessionData& session) {
  session.challenge = randToken(32);
  session.userId.clear();
  base::Json o = base::Json::object();
  o["challenge"] = session.challenge;
  o["timeout"] = kTimeoutMs;
  o["rpId"] = rp.id;
  o["userVerification"] = "preferred";
  return base::Json{{"publicKey", std::move(o)}};
}

// Returns a changed copy of the matching credential, with new counter, flags and possibly a clone
// warning; the caller must store it, or the next login is compared with an old counter. Without a
// KeyCache the key is decoded anew on each call.
base::Result<Assertion> finishLogin(const RelyingParty& rp, const SessionData& session, const base::Json& body,
                                    const HandleLookup& lookup, KeyCache* keys) {
  auto a = readAnswer(body);
  if (!a) return base::fail(a.error());
  Assertion out;
  std::string authRaw, signature;
  if (!bytesOf(*a->response, "authenticatorData", authRaw) || !bytesOf(*a->response, "signature", signature))
    return base::fail(reason("the assertion is incomplete"));
  // The handle is the decoded user id given at registration and the only clue to whose credentials
  // to look up, so an empty one is refused.
  if (!bytesOf(*a->response, "userHandle", out.handle) || out.handle.empty())
    return base::fail(reason("no user handle"));
  if (auto c = checkClientData(rp, session, a->clientData, "webauthn.get"); !c) return base::fail(c.error());
  auto auth = readAuthData(rp, authRaw, false);
  if (!auth) return base::fail(auth.error());
  auto held = lookup(out.handle);
  if (!held) return base::fail(held.error());
  // Ties the handle to the key: the credential must be among those the lookup returned for this
  // very user.
  auto it = std::find_if(held->begin(), held->end(), [&](const Credential& c) { return c.id == a->id; });
  if (it == held->end()) return base::fail(reason("the credential is not one of the user's"));
  out.credential = *it;
  std::shared_ptr<const LoadedKey> key;
  if (keys) {
    auto kept = keys->load(out.credential.publicKey);
    if (!kept) return base::fail(kept.error());
    key = std::move(*kept);
  } else {
    auto read = readCOSE(out.credential.publicKey);
    if (!read) return base::fail(read.error());
    auto made = std::make_shared<LoadedKey>();
    static_cast<CoseKey&>(*made) = std::move(*read);
    key = std::move(made);
  }
  // The signature covers the raw authenticator data followed by the hash of the raw client data,
  // so both must be used as received.
  if (auto v = verifyWith(*key, authRaw + digest(a->clientData), signature); !v) return base::fail(v.error());
  // A counter that does not move forward hints at a cloned authenticator; it is noted, as
  // authenticators that keep no counter always send 0.
  Credential& c = out.credential;
  // With 5 stored, an answer of 6 passes, while 5 or 0 sets the warning; 0 stored and 0 sent does
  // not. The login still succeeds, and nothing here clears a warning once set.
  if ((auth->signCount != 0 || c.authenticator.signCount != 0) && auth->signCount <= c.authenticator.signCount)
    c.authenticator.cloneWarning = true;
  c.authenticator.signCount = auth->signCount;
  setFlags(c, auth->flags);
  return out;
}

// Keyed by the COSE bytes themselves, so an entry can't go stale: a different key has different
// bytes.
struct KeyCache::Map {
  Capped<std::string, std::shared_ptr<const LoadedKey>> keys{kKeysKept};
};

KeyCache::KeyCache() : map_(std::make_unique<Map>()) {}
// Defined here, where Map is complete, as the unique_ptr needs the full type to delete it.
KeyCache::~KeyCache() = default;

// Returns the kept key or decodes and keeps it. Keys that fail to decode are not stored, so the
// same bad bytes are tried again each time. The shared pointer keeps a key usable for a caller
// even after the cache drops it.
base::Result<std::shared_ptr<const LoadedKey>> KeyCache::load(std::string_view coseKey) {
  std::string bytes(coseKey);
  if (auto kept = map_->keys.load(bytes)) return *kept;
  auto read = readCOSE(bytes);
  if (!read) return base::fail(read.error());
  auto made = std::make_shared<LoadedKey>();
  static_cast<struct CoseKey&>(*made) = std::move(*read);
  std::shared_ptr<const LoadedKey> key = std::move(made);
  map_->keys.store(bytes, key);
  return key;
}

// A bare signature check for a COSE key, with no session, origin or counter involved and nothing
// cached.
base::Result<void> verifyCOSE(std::string_view coseKeyBytes, std::string_view signedBytes,
                              std::string_view signature) {
  auto key = readCOSE(coseKeyBytes);
  if (!key) return base::fail(key.error());
  return verifyWith(*key, signedBytes, signature);
}

}  // namespace brindel::server::webauthn
