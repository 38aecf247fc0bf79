/*
 * Obtains, caches, renews and serves one domain's TLS certificate over ACME. Free functions build
 * the cryptographic pieces: signed requests, certificate requests, challenge answers and parsed
 * key pairs. AcmeClient speaks the protocol, carrying account address and nonce from one request
 * to the next; account must succeed before newOrder, since it loads the directory. AcmeManager
 * runs a background task that drives the client and publishes its results in a shared Impl under a
 * mutex, from which TLS callbacks and http01 answer on other threads.
 */
#include "connect/acme.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>

#include "base/atomicfile.h"
#include "base/base64.h"
#include "base/digest.h"
#include "base/httpclient.h"
#include "base/json.h"
#include "base/jsonvalue.h"
#include "base/text.h"

namespace brindel::connect {

namespace fs = std::filesystem;
using base::Json;

namespace acme_detail {
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
}  // namespace acme_detail
using namespace acme_detail;

namespace {

std::string b64(std::string_view bytes) { return base::base64Raw(bytes, true); }

std::string sha256Bytes(std::string_view s) {
  auto sum = base::sha256(s);
  return std::string(reinterpret_cast<const char*>(sum.data()), sum.size());
}

std::string dump(const Json& j) { return j.dump(); }


base::Error sslError(std::string what) { return base::Error(std::move(what), base::ErrorKind::Other); }

// Goes through PKCS#8 because that is the form the key type hands out. The d2i call moves p along
// the buffer, so der must stay in place until it returns. Null when the key does not decode.
PkeyPtr pkeyOf(const base::EcKey& key) {
  std::string der = key.pkcs8();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) return nullptr;
  PkeyPtr k(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  return k;
}

std::string pemOf(std::string_view label, std::string_view der) {
  std::string text = base::base64Padded(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // Lines of 64 characters, the last one shorter: a text of 100 characters gives lines of 64 and
  // 36.
  for (size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

// The PKCS#8 DER of a PEM "PRIVATE KEY" block; empty when there is none.
std::string derOfPEM(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!k) return {};
  // Encoded anew rather than cut out of the PEM text, so the result is PKCS#8 whichever private
  // key block OpenSSL accepted.
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k.get());
  if (!info) return {};
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  return der;
}

bool addExt(X509* x, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is its own issuer and subject here, as the challenge certificate signs itself.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext still belongs to this function and is freed on success and
  // failure alike.
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

// A certificate with its chain and key, handed out as a pointer to const once built, so that
// threads can share it without a lock. stack only borrows the certificates that chain owns: the
// destructor frees the stack alone, before the members release the certificates.
struct Certified {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;  // after the leaf
  PkeyPtr key;
  STACK_OF(X509) * stack = nullptr;  // the chain as OpenSSL takes it
  ~Certified() {
    if (stack) sk_X509_free(stack);
  }
};

// The text is hashed by thumbprint, so it is built by hand: the members in alphabetical order and
// no spaces. Any other order or spacing would give a different thumbprint, and the authority would
// reject every challenge answer.
std::string jwkOf(const base::EcKey& key) {
  return R"({"crv":"P-256","kty":"EC","x":")" + b64(key.x()) + R"(","y":")" + b64(key.y()) + "\"}";
}

std::string thumbprint(const base::EcKey& key) { return b64(sha256Bytes(jwkOf(key))); }

// What proves control of a domain: the authority's token tied to the account key. HTTP-01 serves
// this text itself, while the TLS and DNS forms carry its SHA-256.
std::string keyAuthorization(std::string_view token, const base::EcKey& key) {
  return std::string(token) + "." + thumbprint(key);
}

std::string dns01Value(std::string_view token, const base::EcKey& key) {
  return b64(sha256Bytes(keyAuthorization(token, key)));
}

// Signs a request as flattened JWS. An empty kid puts the whole public key in the header, which is
// how the account is first asked for; later requests name the account address instead. The nonce
// and URL stand in the protected part, so the signature covers them and a request can't be sent
// again or to another address.
Result<std::string> signJWS(const base::EcKey& key, std::string_view kid, std::string_view nonce, std::string_view url,
                            const Json* payload) {
  std::string prot = R"({"alg":"ES256",)";
  if (kid.empty()) {
    prot += R"("jwk":)" + jwkOf(key) + ",";
  } else {
    prot += R"("kid":)" + dump(Json(std::string(kid))) + ",";
  }
  prot += R"("nonce":)" + dump(Json(std::string(nonce))) + R"(,"url":)" + dump(Json(std::string(url))) + "}";
  const std::string p64 = b64(prot);
  // A null payload and an empty object differ: null gives an empty string, ACME's way to read a
  // resource by POST, while {} gives "e30" and asks for an action.
  const std::string pay64 = payload ? b64(dump(*payload)) : "";
  // The signature covers the encoded texts, so the very same strings must go into the result.
  auto sig = key.sign(p64 + "." + pay64);
  if (!sig) return std::unexpected(sig.error());
  return R"({"protected":")" + p64 + R"(","payload":")" + pay64 + R"(","signature":")" + b64(*sig) + "\"}";
}

// Builds a PKCS#10 request, in DER, naming all the domains in the subject alternative name. With
// subject set, the first domain is also the common name. The request is signed with the
// certificate's own key, which shows that the asker holds it.
Result<std::string> makeCSR(const base::EcKey& key, const std::vector<std::string>& domains, bool subject) {
  if (domains.empty()) return base::fail("acme: a request names no domain");
  auto pkey = pkeyOf(key);
  if (!pkey) return base::fail("acme: the certificate key does not read");
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  X509_REQ_set_version(req.get(), 0);
  if (subject) {
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(domains[0].c_str()),
                               -1, -1, 0);
  }
  std::string san;
  // Two domains give "DNS:a.example,DNS:b.example". OpenSSL parses this text, so a domain it can't
  // take makes ext null below.
  for (const auto& d : domains) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (!ext) {
    sk_X509_EXTENSION_free(exts);
    return base::fail("acme: a domain does not fit a certificate");
  }
  sk_X509_EXTENSION_push(exts, ext);
  X509_REQ_add_extensions(req.get(), exts);
  // ext belongs to the stack since the push, so this frees both; the request keeps its own
  // encoding of the extensions.
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // X509_REQ_sign returns the signature's length, not 1, hence the test against zero.
  if (X509_REQ_set_pubkey(req.get(), pkey.get()) != 1 || X509_REQ_sign(req.get(), pkey.get(), EVP_sha256()) <= 0)
    return std::unexpected(sslError("acme: the certificate request could not be signed"));
  unsigned char* out = nullptr;
  int n = i2d_X509_REQ(req.get(), &out);
  if (n <= 0) return std::unexpected(sslError("acme: the certificate request could not be written"));
  std::string der(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  return der;
}

// Makes the self-signed certificate shown to the authority in a TLS-ALPN-01 check. It names the
// domain and carries the hash of keyAuth in a critical extension. Its key is made here and used
// for nothing else.
Result<std::shared_ptr<const Certified>> tlsALPN01Cert(std::string_view domain, std::string_view keyAuth) {
  auto c = std::make_shared<Certified>();
  c->key.reset(EVP_EC_gen("P-256"));
  c->leaf.reset(X509_new());
  if (!c->key || !c->leaf) return std::unexpected(sslError("acme: no challenge key"));
  X509* x = c->leaf.get();
  // The field counts from zero, so 2 means version 3, the first that may carry extensions.
  X509_set_version(x, 2);
  std::string serial = base::secureRandom(16);
  // A clear top bit keeps the DER integer positive within 16 bytes; a set one would need a leading
  // zero byte.
  serial[0] = static_cast<char>(serial[0] & 0x7f);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 16, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Valid from an hour ago, so that a checker whose clock runs a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  const std::string d(domain);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(d.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, c->key.get());
  if (!addExt(x, NID_subject_alt_name, ("DNS:" + d).c_str()))
    return std::unexpected(sslError("acme: the domain does not fit a certificate"));
  // id-pe-acmeIdentifier: critical, its value the DER OCTET STRING of SHA-256(keyAuth).
  std::string value = "\x04\x20" + sha256Bytes(keyAuth);
  // value is 34 bytes: tag 04, length 0x20 for 32, and the digest. The extension wraps it in an
  // octet string of its own, so the one written by hand is not a duplicate.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, data);
  ASN1_OBJECT_free(oid);
  ASN1_OCTET_STRING_free(data);
  if (!ext) return std::unexpected(sslError("acme: no challenge extension"));
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (X509_sign(x, c->key.get(), EVP_sha256()) <= 0) return std::unexpected(sslError("acme: challenge not signed"));
  // No intermediates: an empty stack, so that callers can pass it on just like a real chain.
  c->stack = sk_X509_new_null();
  return std::shared_ptr<const Certified>(std::move(c));
}

// Reads a stored or newly issued pair and refuses one whose key does not fit the leaf. The first
// certificate of the text is taken as the leaf, the rest as its chain in the order given.
Result<std::shared_ptr<const Certified>> readCertified(std::string_view chainPEM, std::string_view keyPEM) {
  auto c = std::make_shared<Certified>();
  BioPtr cb(BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size())));
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
    if (!c->leaf)
      c->leaf.reset(x);
    else
      c->chain.emplace_back(x);
  }
  // The loop ends on a failed read, which leaves an error in the thread's OpenSSL queue. Left
  // there, it could be mistaken for the failure of a later TLS call on the same thread.
  ERR_clear_error();
  if (!c->leaf) return base::fail("acme: the chain holds no certificate");
  BioPtr kb(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  c->key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!c->key) return base::fail("acme: the certificate's key does not read");
  if (X509_check_private_key(c->leaf.get(), c->key.get()) != 1) {
    ERR_clear_error();
    return base::fail("acme: the key is not the certificate's");
  }
  c->stack = sk_X509_new_null();
  for (auto& x : c->chain) sk_X509_push(c->stack, x.get());
  return std::shared_ptr<const Certified>(std::move(c));
}

bool certifiedFor(const Certified& c, std::string_view host) {
  const std::string h(host);
  // The result is 1 for a match, 0 for none and negative for an error; whatever is not 1 counts as
  // no.
  int ok = X509_check_host(c.leaf.get(), h.data(), h.size(), 0, nullptr);
  ERR_clear_error();
  return ok == 1;
}

bool useCertified(SSL* s, const Certified& c) {
  return SSL_use_cert_and_key(s, c.leaf.get(), c.key.get(), c.stack, 1) == 1;
}

std::string pemBlock(std::string_view label, std::string_view der) { return pemOf(label, der); }

// Searches a list of names, each after a length byte, and returns a pointer to the name itself
// inside the list. In 02 "h2" 08 "http/1.1", the search for "http/1.1" skips to index 3, reads 8
// and returns list + 4. Null when the name is absent or an entry runs past the end.
const unsigned char* alpnFind(const unsigned char* list, size_t n, std::string_view want) {
  size_t at = 0;
  while (at < n) {
    size_t len = list[at++];
    if (at + len > n) return nullptr;
    if (std::string_view(reinterpret_cast<const char*>(list + at), len) == want) return list + at;
    at += len;
  }
  return nullptr;
}

namespace {
base::SysTime timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  // A time that does not read becomes the epoch, so as an end date it counts as long past. The
  // fields are in UTC, hence timegm and not mktime.
  if (ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}
}  // namespace

base::SysTime notBefore(const Certified& c) { return timeOf(X509_get0_notBefore(c.leaf.get())); }
base::SysTime notAfter(const Certified& c) { return timeOf(X509_get0_notAfter(c.leaf.get())); }

// The later of renewBefore ahead of the end and two thirds of the lifetime. For 90 days and a
// renewBefore of 30 both give day 60; for 6 days the first lies before the start, so day 4 holds.
// Without the second rule a short certificate would be due the moment it arrives.
base::SysTime renewalTime(base::SysTime start, base::SysTime end, base::Duration renewBefore, base::SysTime lastSuccess) {
  const base::Duration lifetime = std::max<base::Duration>(end - start, base::Duration::zero());
  base::SysTime at = std::max(end - renewBefore, start + lifetime * 2 / 3);
  // Keeps a minute between renewals even when the new certificate is already due by its dates, so
  // the task can't ask in a tight loop.
  if (lastSuccess != base::SysTime{}) at = std::max(at, lastSuccess + std::chrono::minutes(1));
  return at;
}

// ---- The client ----

AcmeClient::AcmeClient(Options o, base::EcKey accountKey) : opt_(std::move(o)), key_(std::move(accountKey)) {}

namespace {

std::string textOf(const Json& j, std::string_view k) {
  std::string s;
  // Anything but an object reads as empty, so callers test for an empty text rather than for the
  // reply's shape.
  if (j.is_object()) base::readMember(j, k, s);
  return s;
}

std::string problemDetail(const Json& j) {
  std::string detail = textOf(j, "detail");
  if (detail.empty()) detail = textOf(j, "type");
  return detail;
}

base::Duration retryAfter(std::string_view v) {
  int s = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
  // The date form of the header starts with a letter, does not parse as a number and falls back to
  // one second. "120" is cut to 60, so that a long hint does not hold up the order.
  if (ec != std::errc() || s <= 0) return std::chrono::seconds(1);
  return std::chrono::seconds(std::min(s, 60));
}

// A body that isn't JSON becomes an empty value instead of an exception; callers then report it as
// missing fields or an empty status.
Json parsed(const std::string& body) {
  try {
    return Json::parse(body);
  } catch (...) {
    return Json();
  }
}

}  // namespace

base::HttpRequest AcmeClient::request(const base::Context& ctx, std::string method, std::string url) const {
  base::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.caFile = opt_.caFile;
  req.timeout = opt_.timeout;
  req.ctx = ctx;
  if (!opt_.userAgent.empty()) req.headers.push_back("User-Agent: " + opt_.userAgent);
  return req;
}

// Loads the authority's addresses once. newOrder_ doubles as the mark that this is done, so it is
// set last: after an incomplete answer the next call asks again.
Result<void> AcmeClient::directory(const base::Context& ctx) {
  if (!newOrder_.empty()) return {};
  auto res = base::httpDo(request(ctx, "GET", opt_.directory));
  if (!res) return std::unexpected(base::Error::wrap("acme: directory", res.error()));
  if (res->status != 200) return base::fail("acme: directory answered " + res->statusText);
  Json d = parsed(res->body);
  newNonce_ = textOf(d, "newNonce");
  newAccount_ = textOf(d, "newAccount");
  std::string order = textOf(d, "newOrder");
  if (newNonce_.empty() || newAccount_.empty() || order.empty()) return base::fail("acme: the directory is incomplete");
  newOrder_ = order;
  return {};
}

// Hands out the nonce kept from the last reply, or fetches one. Each is good for one request, so
// the exchange empties nonce_ as it takes it. Needs newNonce_, and so directory, first.
Result<std::string> AcmeClient::nonce(const base::Context& ctx) {
  if (!nonce_.empty()) return std::exchange(nonce_, std::string());
  auto res = base::httpDo(request(ctx, "HEAD", newNonce_));
  if (!res) return std::unexpected(base::Error::wrap("acme: new nonce", res.error()));
  auto it = res->headers.find("replay-nonce");
  if (it == res->headers.end() || it->second.empty()) return base::fail("acme: the authority gave no nonce");
  return it->second;
}

// Sends one signed request and returns the reply below status 400; from 400 on it is an error with
// the authority's own words. The loop repeats just for a rejected nonce: with nonceRetries at 3,
// at most four requests go out.
Result<AcmeClient::Reply> AcmeClient::post(const base::Context& ctx, const std::string& url, const Json* payload,
                                           std::string_view accept) {
  for (int attempt = 0;; ++attempt) {
    auto n = nonce(ctx);
    if (!n) return std::unexpected(n.error());
    // Signed inside the loop, as the nonce is part of what is signed and a retry needs a new one.
    auto body = signJWS(key_, kid_, *n, url, payload);
    if (!body) return std::unexpected(body.error());
    base::HttpRequest req = request(ctx, "POST", url);
    req.headers = {"Content-Type: application/jose+json"};
    if (!accept.empty()) req.headers.push_back("Accept: " + std::string(accept));
    req.body = std::move(*body);
    auto res = base::httpDo(req);
    if (!res) return std::unexpected(base::Error::wrap("acme: " + url, res.error()));
    // Kept before the status is looked at: an error reply brings a nonce too, and the retry uses
    // it.
    if (auto it = res->headers.find("replay-nonce"); it != res->headers.end()) nonce_ = it->second;
    if (res->status >= 400) {
      Json p = parsed(res->body);
      if (textOf(p, "type") == "urn:ietf:params:acme:error:badNonce" && attempt < opt_.nonceRetries) {
        ++badNonces_;
        continue;
      }
      return base::fail("acme: " + problemDetail(p) + " (" + res->statusText + ")");
    }
    Reply r;
    r.status = res->status;
    r.body = std::move(res->body);
    if (auto it = res->headers.find("location"); it != res->headers.end()) r.location = it->second;
    if (auto it = res->headers.find("retry-after"); it != res->headers.end()) r.retryAfter = it->second;
    return r;
  }
}

// Registers the key or finds its account again: for a known key an ACME server answers with the
// existing account's address. kid_ is still empty during this request, so signJWS sends the full
// key; once set, later requests name the account and this call returns at once.
Result<std::string> AcmeClient::account(const base::Context& ctx, std::string_view email) {
  if (auto d = directory(ctx); !d) return std::unexpected(d.error());
  if (!kid_.empty()) return kid_;
  Json payload{{"termsOfServiceAgreed", true}};
  if (!email.empty()) payload["contact"] = Json::array({"mailto:" + std::string(email)});
  auto r = post(ctx, newAccount_, &payload);
  if (!r) return std::unexpected(r.error());
  if (r->location.empty()) return base::fail("acme: the account has no address");
  kid_ = r->location;
  return kid_;
}

namespace {

// The order's own address is not in its body. It comes from the Location header for a new order
// and from the caller afterwards, so that it can be polled.
AcmeClient::Order orderOf(const Json& j, std::string url) {
  AcmeClient::Order o;
  o.url = std::move(url);
  o.status = textOf(j, "status");
  o.finalize = textOf(j, "finalize");
  o.certificate = textOf(j, "certificate");
  if (j.is_object()) base::readEach(j, "authorizations", o.authorizations);
  if (j.is_object() && j.contains("error")) o.error = problemDetail(j["error"]);
  return o;
}

}  // namespace

Result<AcmeClient::Order> AcmeClient::newOrder(const base::Context& ctx, const std::vector<std::string>& domains) {
  Json ids = Json::array();
  for (const auto& d : domains) ids.push_back(Json{{"type", "dns"}, {"value", d}});
  Json payload{{"identifiers", ids}};
  auto r = post(ctx, newOrder_, &payload);
  if (!r) return std::unexpected(r.error());
  return orderOf(parsed(r->body), r->location);
}

Result<AcmeClient::Order> AcmeClient::order(const base::Context& ctx, const std::string& url) {
  auto r = post(ctx, url, nullptr);
  if (!r) return std::unexpected(r.error());
  return orderOf(parsed(r->body), url);
}

Result<AcmeClient::Authorization> AcmeClient::authorization(const base::Context& ctx, const std::string& url) {
  auto r = post(ctx, url, nullptr);
  if (!r) return std::unexpected(r.error());
  Json j = parsed(r->body);
  Authorization a;
  a.status = textOf(j, "status");
  if (j.is_object() && j.contains("identifier")) a.domain = textOf(j["identifier"], "value");
  if (j.is_object() && j.contains("challenges") && j["challenges"].is_array()) {
    for (const auto& c : j["challenges"]) {
      a.challenges.push_back({textOf(c, "type"), textOf(c, "url"), textOf(c, "token"), textOf(c, "status")});
      // Only the first challenge error is kept, as the reason shown when the authorization fails.
      if (c.is_object() && c.contains("error") && a.error.empty()) a.error = problemDetail(c["error"]);
    }
  }
  return a;
}

// Tells the authority to start checking, so the answer must already be in place. The payload is an
// empty object, not null, which would merely read the challenge.
Result<void> AcmeClient::accept(const base::Context& ctx, const std::string& challengeURL) {
  Json empty = Json::object();
  auto r = post(ctx, challengeURL, &empty);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Asks every second while the status is pending; only ctx limits the wait. It returns on any other
// status, "invalid" included, so the caller must look at it.
Result<AcmeClient::Authorization> AcmeClient::waitAuthorization(const base::Context& ctx, const std::string& url) {
  for (;;) {
    auto a = authorization(ctx, url);
    if (!a) return a;
    if (a->status != "pending") return a;
    if (!base::sleep(ctx, std::chrono::seconds(1))) return std::unexpected(*ctx.err());
  }
}

// Submits the certificate request and waits for issuance. Polling reads the order's address, not
// the finalize one, at the pace each reply suggests. Success means "valid", so certificate is then
// there to fetch; any other end is an error with the order's reason.
Result<AcmeClient::Order> AcmeClient::finalize(const base::Context& ctx, const Order& o, std::string_view csrDER) {
  Json payload{{"csr", b64(csrDER)}};
  auto r = post(ctx, o.finalize, &payload);
  if (!r) return std::unexpected(r.error());
  Order now = orderOf(parsed(r->body), o.url);
  base::Duration wait = retryAfter(r->retryAfter);
  while (now.status == "processing") {
    if (!base::sleep(ctx, wait)) return std::unexpected(*ctx.err());
    auto again = post(ctx, o.url, nullptr);
    if (!again) return std::unexpected(again.error());
    now = orderOf(parsed(again->body), o.url);
    wait = retryAfter(again->retryAfter);
  }
  if (now.status != "valid") return base::fail("acme: the order ended " + now.status + (now.error.empty() ? "" : ": " + now.error));
  return now;
}

Result<std::string> AcmeClient::certificate(const base::Context& ctx, const std::string& url) {
  auto r = post(ctx, url, nullptr, "application/pem-certificate-chain");
  if (!r) return std::unexpected(r.error());
  return r->body;
}

// ---- The manager ----

struct AcmeManager::Impl {
  // Set in lower case by the manager's constructor and not changed afterwards, so onHello reads it
  // without the lock.
  std::string domain;
  // Guards the fields below it, which the task writes while handshakes and the manager's getters
  // read them.
  mutable std::mutex mu;
  // Replaced whole, never edited: a handshake that copied the old pointer keeps that certificate
  // alive until it is done.
  std::shared_ptr<const Certified> served;
  std::shared_ptr<const Certified> challenge;  // TLS-ALPN-01's, while one is checked
  std::map<std::string, std::string, std::less<>> tokens;  // HTTP-01's, while checked
  std::string lastError;
  base::SysTime next{};  // the task's next question to the authority; zero while it asks

  // One index for the process, registered on first use. OpenSSL calls the lambda when an SSL_CTX
  // is freed, which drops that context's share of the Impl.
  static int exIndex() {
    static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
      delete static_cast<std::shared_ptr<Impl>*>(p);
    });
    return idx;
  }
  static Impl* of(SSL* s) {
    auto* p = static_cast<std::shared_ptr<Impl>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(s), exIndex()));
    return p ? p->get() : nullptr;
  }

  // The host name of a client hello; empty when none was sent.
  static std::string sni(SSL* s) {
    const unsigned char* p = nullptr;
    size_t n = 0;
    if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_server_name, &p, &n) != 1 || n < 2) return {};
    size_t list = (size_t(p[0]) << 8) | p[1];
    if (list + 2 > n) return {};
    size_t at = 2;
    while (at + 3 <= 2 + list) {
      unsigned type = p[at];
      size_t len = (size_t(p[at + 1]) << 8) | p[at + 2];
      at += 3;
      if (at + len > 2 + list) return {};
      if (type == 0) return std::string(reinterpret_cast<const char*>(p + at), len);
      at += len;
    }
    return {};
  }
  // Looks in the hello itself, since the certificate is picked before the protocol is negotiated.
  static bool helloOffers(SSL* s, std::string_view proto) {
    const unsigned char* p = nullptr;
    size_t n = 0;
    if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &n) != 1 || n < 2)
      return false;
    size_t list = (size_t(p[0]) << 8) | p[1];
    if (list + 2 > n) return false;
    return alpnFind(p + 2, list, proto) != nullptr;
  }

  // Picks the certificate for a handshake before OpenSSL handles the hello. A name that isn't the
  // configured domain is refused as unrecognized; the right name without a certificate to show is
  // refused as an internal error.
  static int onHello(SSL* s, int* alert, void*) {
    Impl* im = of(s);
    if (!im) return SSL_CLIENT_HELLO_ERROR;
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    if (base::toLower(sni(s)) != im->domain) return SSL_CLIENT_HELLO_ERROR;
    std::shared_ptr<const Certified> use;
    {
      std::lock_guard lk(im->mu);
      // A validation hello gets the challenge certificate or nothing, and ordinary clients never
      // see that one. The lock covers just the pointer copy, not the work on the connection.
      use = helloOffers(s, kAcmeTLS) ? im->challenge : im->served;
    }
    *alert = SSL_AD_INTERNAL_ERROR;
    if (!use) return SSL_CLIENT_HELLO_ERROR;
    // The connection takes its own references, so use may go out of scope. The final 1 replaces
    // whatever the context had set before.
    if (SSL_use_cert_and_key(s, use->leaf.get(), use->key.get(), use->stack, 1) != 1) return SSL_CLIENT_HELLO_ERROR;
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  static int onALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                    void*) {
    // The server's order decides, not the client's. The challenge protocol comes first to agree
    // with onHello, which chose the challenge certificate for the same offer. *out points into the
    // client's list, so nothing needs to be kept for it.
    for (std::string_view want : {kAcmeTLS, std::string_view("http/1.1")}) {
      if (const unsigned char* got = alpnFind(in, inlen, want)) {
        *out = got;
        *outlen = static_cast<unsigned char>(want.size());
        return SSL_TLSEXT_ERR_OK;
      }
    }
    // No common protocol isn't fatal: the handshake goes on without one.
    return SSL_TLSEXT_ERR_NOACK;
  }
};

AcmeManager::AcmeManager(Options o) : opt_(std::move(o)), im_(std::make_shared<Impl>()) {
  opt_.domain = base::toLower(opt_.domain);
  im_->domain = opt_.domain;
}

AcmeManager::~AcmeManager() {
  if (task_.joinable()) {
    // The stop request cancels the task's context through the callback set in start, which ends
    // its sleeps. Joining comes next because the task uses this object's members.
    task_.request_stop();
    task_.join();
  }
}

void AcmeManager::attach(SSL_CTX* ctx) {
  // The context gets a share of its own on the heap, freed by exIndex's callback. Handshakes can
  // therefore outlast the manager and still find the Impl.
  SSL_CTX_set_ex_data(ctx, Impl::exIndex(), new std::shared_ptr<Impl>(im_));
  SSL_CTX_set_client_hello_cb(ctx, &Impl::onHello, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, &Impl::onALPN, nullptr);
}

// The body to serve for an HTTP-01 request: the key authorization, present just while its
// challenge is being checked. None for other tokens.
std::optional<std::string> AcmeManager::http01(std::string_view token) const {
  std::lock_guard lk(im_->mu);
  auto it = im_->tokens.find(token);
  if (it == im_->tokens.end()) return std::nullopt;
  return it->second;
}

bool AcmeManager::hasCertificate() const {
  std::lock_guard lk(im_->mu);
  return im_->served != nullptr;
}

base::SysTime AcmeManager::certificateEnd() const {
  std::lock_guard lk(im_->mu);
  return im_->served ? notAfter(*im_->served) : base::SysTime{};
}

bool AcmeManager::certified() const {
  base::Clock& clock = opt_.clock ? *opt_.clock : base::realClock();
  std::lock_guard lk(im_->mu);
  // Stricter than hasCertificate: an expired certificate still counts there, but not here.
  return im_->served && notAfter(*im_->served) > clock.now();
}

base::SysTime AcmeManager::nextTry() const {
  std::lock_guard lk(im_->mu);
  return im_->next;
}

std::string AcmeManager::lastError() const {
  std::lock_guard lk(im_->mu);
  return im_->lastError;
}

namespace {

Result<void> writeSecret(const fs::path& p, std::string_view data) { return base::writeFileAtomic(p, data, 0600); }

// The account key of the cache, made and stored when missing.
Result<base::EcKey> accountKey(const fs::path& dir) {
  auto text = base::readFile(dir / "account.key");
  // The key identifies the account, so it is reused across runs. A file that holds no usable key
  // is replaced, and the new key then stands for a new account.
  if (text) {
    if (auto der = derOfPEM(*text); !der.empty())
      if (auto k = base::EcKey::fromPKCS8(der)) return k;
  }
  auto k = base::EcKey::generate();
  if (!k) return k;
  if (auto w = writeSecret(dir / "account.key", pemOf("PRIVATE KEY", k->pkcs8())); !w) return std::unexpected(w.error());
  return k;
}

}  // namespace

// Tries the challenge types in their configured order, each with an order of its own, as a failed
// challenge spoils the order it belongs to. Stops at the first success or once ctx ends; otherwise
// the last type's error is returned.
Result<void> AcmeManager::obtain(const base::Context& ctx, AcmeClient& client) {
  std::optional<base::Error> last;
  for (const auto& type : opt_.challenges) {
    auto r = obtainWith(ctx, client, type);
    if (r || ctx.done()) return r;
    last = r.error();
  }
  if (!last) return base::fail("acme: no challenge type to answer");
  return std::unexpected(*last);
}

// One full run: account, order, challenges, certificate request, download, files, and at last the
// certificate in service. A failure before the last step leaves the served certificate as it was.
Result<void> AcmeManager::obtainWith(const base::Context& ctx, AcmeClient& client, const std::string& type) {
  if (auto a = client.account(ctx, opt_.email); !a) return std::unexpected(a.error());
  auto order = client.newOrder(ctx, {opt_.domain});
  if (!order) return std::unexpected(order.error());
  const std::string keyAuthText = thumbprint(client.key());
  for (const auto& url : order->authorizations) {
    auto authz = client.authorization(ctx, url);
    if (!authz) return std::unexpected(authz.error());
    // The authority may still hold an earlier proof for the domain, and then there is nothing to
    // answer.
    if (authz->status == "valid") continue;
    const AcmeClient::Challenge* ch = nullptr;
    for (const auto& c : authz->challenges)
      if (c.type == type) ch = &c;
    if (!ch) return base::fail("acme: no " + type + " challenge offered for " + opt_.domain);
    const std::string keyAuth = ch->token + "." + keyAuthText;
    if (type == "tls-alpn-01") {
      // The answer is published before accept below, as the authority may connect as soon as it is
      // told.
      auto cert = tlsALPN01Cert(opt_.domain, keyAuth);
      if (!cert) return std::unexpected(cert.error());
      std::lock_guard lk(im_->mu);
      im_->challenge = *cert;
    } else {
      std::lock_guard lk(im_->mu);
      im_->tokens[ch->token] = keyAuth;
    }
    auto done = client.accept(ctx, ch->url);
    // A failed accept is carried as the result instead of returned at once, so that the challenge
    // answer is withdrawn on every path.
    Result<AcmeClient::Authorization> after = done ? client.waitAuthorization(ctx, url)
                                                   : Result<AcmeClient::Authorization>(std::unexpected(done.error()));
    {
      std::lock_guard lk(im_->mu);
      im_->challenge.reset();
      im_->tokens.erase(ch->token);
    }
    if (!after) return std::unexpected(after.error());
    if (after->status != "valid")
      return base::fail("acme: " + type + " challenge for " + opt_.domain + " failed" +
                        (after->error.empty() ? "" : ": " + after->error));
  }
  // A new key for each certificate, apart from the account key, which an ACME server would refuse
  // in a certificate request.
  auto key = base::EcKey::generate();
  if (!key) return std::unexpected(key.error());
  auto csr = makeCSR(*key, {opt_.domain});
  if (!csr) return std::unexpected(csr.error());
  // The order turns ready once its last authorisation is valid.
  for (;;) {
    auto now = client.order(ctx, order->url);
    if (!now) return std::unexpected(now.error());
    // Leaves on any status but pending. An order that failed is not sorted out here; finalize
    // returns the error for it.
    if (now->status != "pending") break;
    if (!base::sleep(ctx, std::chrono::seconds(1))) return std::unexpected(*ctx.err());
  }
  auto valid = client.finalize(ctx, *order, *csr);
  if (!valid) return std::unexpected(valid.error());
  auto chain = client.certificate(ctx, valid->certificate);
  if (!chain) return std::unexpected(chain.error());
  const std::string keyPEM = pemOf("PRIVATE KEY", key->pkcs8());
  // Checked before anything is written, so an unreadable chain or a key that doesn't match can't
  // replace the cached pair.
  auto got = readCertified(*chain, keyPEM);
  if (!got) return std::unexpected(got.error());
  const fs::path dir = opt_.cacheDir;
  // Two files can't be replaced in one step. If a run stops between them, the key no longer
  // matches the old chain, readCertified refuses the pair at the next start, and a new certificate
  // is requested.
  if (auto w = writeSecret(dir / (opt_.domain + ".key"), keyPEM); !w) return std::unexpected(w.error());
  if (auto w = writeSecret(dir / (opt_.domain + ".crt"), *chain); !w) return std::unexpected(w.error());
  {
    std::lock_guard lk(im_->mu);
    im_->served = *got;
    im_->lastError.clear();
  }
  ++obtained_;
  if (opt_.info) opt_.info("certificate for " + opt_.domain + " obtained, valid until " + base::formatRFC3339(base::localTime(notAfter(**got))));
  return {};
}

// Starts the task that first loads the cached pair, then loops: obtain when there is no
// certificate or its renewal is due, otherwise sleep. parent is copied into the thread, and ends
// the task just as the destructor does.
void AcmeManager::start(const base::Context& parent) {
  task_ = std::jthread([this, parent](std::stop_token stop) {
    auto [ctx, cancel] = base::withCancel(parent);
    // Joins the thread's stop token to the context, so that one cancellation reaches requests and
    // sleeps alike.
    std::stop_callback onStop(stop, [c = cancel] { c(); });
    base::Clock& clock = opt_.clock ? *opt_.clock : base::realClock();
    const fs::path dir = opt_.cacheDir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    const fs::path crt = dir / (opt_.domain + ".crt"), key = dir / (opt_.domain + ".key");
    if (auto c = base::readFile(crt), k = base::readFile(key); c && k)
      if (auto got = readCertified(*c, *k)) {
        // Served even when expired: its renewal time has then passed, so the loop below asks for a
        // new one at once.
        std::lock_guard lk(im_->mu);
        im_->served = *got;
      }
    // Kept across rounds, so the directory, account address and nonce are reused. It is made
    // inside the loop, so that a key file that can't be read or written is tried again after the
    // backoff.
    std::optional<AcmeClient> client;
    base::Duration backoff = std::chrono::minutes(1);
    base::SysTime lastSuccess{};
    auto nextAt = [&](base::SysTime at) {
      std::lock_guard lk(im_->mu);
      im_->next = at;
    };
    while (!ctx.done()) {
      base::SysTime due{};
      {
        std::lock_guard lk(im_->mu);
        if (im_->served)
          due = renewalTime(notBefore(*im_->served), notAfter(*im_->served), opt_.renewBefore, lastSuccess);
      }
      // due stays zero when nothing is served, which means now.
      if (due == base::SysTime{} || clock.now() >= due) {
        nextAt({});
        if (!client) {
          auto k = accountKey(dir);
          if (!k) {
            std::lock_guard lk(im_->mu);
            im_->lastError = k.error().message();
          } else {
            AcmeClient::Options co;
            co.directory = opt_.directory;
            co.caFile = opt_.caFile;
            client.emplace(co, *k);
          }
        }
        // Without a client, lastError() returns the reason stored just above. It takes the lock
        // itself, so it must not be called with the lock held.
        Result<void> got = client ? obtain(ctx, *client) : Result<void>(base::fail(lastError()));
        // An ending context makes the run fail too; leaving here keeps that from being reported as
        // an error.
        if (ctx.done()) break;
        if (!got) {
          {
            std::lock_guard lk(im_->mu);
            im_->lastError = got.error().message();
            im_->next = clock.now() + backoff;
          }
          if (opt_.error) opt_.error("certificate for " + opt_.domain + " not obtained: " + got.error().message());
          if (!base::sleepOn(clock, ctx, backoff)) break;
          // Waits of 1, 2, 4, 8, 16, 32 and then 60 minutes between failures; a success sets it
          // back to 1.
          backoff = std::min<base::Duration>(backoff * 2, std::chrono::hours(1));
          continue;
        }
        lastSuccess = clock.now();
        backoff = std::chrono::minutes(1);
        // Back to the top to work out the new certificate's due time, with lastSuccess holding off
        // an immediate second request.
        continue;
      }
      nextAt(due);
      // Asleep until the renewal is due, and at least every 12 hours to look again.
      auto wait = std::clamp<base::Duration>(due - clock.now(), std::chrono::seconds(1), std::chrono::hours(12));
      // The due time is worked out again after each sleep: a renewal 30 hours off takes sleeps of
      // 12, 12 and 6 hours.
      if (!base::sleepOn(clock, ctx, wait)) break;
    }
  });
}

}  // namespace brindel::connect
