// ACME (RFC 8555): the client of a certificate authority's directory, and the certificate
// manager of built-in HTTPS that keeps one domain's certificate, answers the authority's
// TLS-ALPN-01 (RFC 8737) and HTTP-01 challenges and renews before expiry. It knows nothing of
// the server: the server hands it its TLS contexts and its challenge requests.
//
// Secrets: the account key and the certificate keys are kept in files of mode 0600 in a
// folder of mode 0700, and neither they nor a signed request reach a log line or an error.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/ec.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/json_fwd.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace brindel::connect {

using base::Result;

// Let's Encrypt's production ACME v2 directory.
inline constexpr std::string_view kLetsEncrypt = "https://acme-v02.api.letsencrypt.org/directory";
// The ALPN protocol of the TLS-ALPN-01 challenge.
inline constexpr std::string_view kAcmeTLS = "acme-tls/1";

// The public JWK of a P-256 key, members in the order of its thumbprint (RFC 7638).
std::string jwkOf(const base::EcKey& key);
// base64url(SHA-256(jwkOf(key))).
std::string thumbprint(const base::EcKey& key);
// token + "." + thumbprint: what HTTP-01 answers.
std::string keyAuthorization(std::string_view token, const base::EcKey& key);
// base64url(SHA-256(keyAuthorization)): the TXT value of DNS-01.
std::string dns01Value(std::string_view token, const base::EcKey& key);
// A JWS in the flattened JSON form, signed with ES256. The protected header names the key as
// a JWK when kid is empty, else by kid; payload null is a POST-as-GET (an empty payload).
Result<std::string> signJWS(const base::EcKey& key, std::string_view kid, std::string_view nonce, std::string_view url,
                            const base::Json* payload);
// A certificate signing request (DER) for the domains, signed by key; the first domain is its
// subject unless subject is false (the names then stand in the request's DNS names alone).
Result<std::string> makeCSR(const base::EcKey& key, const std::vector<std::string>& domains, bool subject = true);

// A certificate with its key, ready for TLS: the leaf, the rest of the chain, the key.
struct Certified;
// The self-signed certificate of RFC 8737 for a TLS-ALPN-01 challenge of domain.
Result<std::shared_ptr<const Certified>> tlsALPN01Cert(std::string_view domain, std::string_view keyAuth);
// A PEM chain (leaf first) with its private key (PKCS#8 PEM) read; an error for a chain
// without a certificate, a key that is not the leaf's, or text that does not read.
Result<std::shared_ptr<const Certified>> readCertified(std::string_view chainPEM, std::string_view keyPEM);
// The leaf's start and end of validity.
base::SysTime notBefore(const Certified& c);
base::SysTime notAfter(const Certified& c);
// When a certificate valid from start to end is renewed: renewBefore its end, but no earlier
// than two thirds into its lifetime (an authority that issues certificates shorter than the
// window would otherwise be asked again at once), and never within a minute of the last
// success (zero when none).
base::SysTime renewalTime(base::SysTime start, base::SysTime end, base::Duration renewBefore, base::SysTime lastSuccess);
// Whether the leaf is valid for host by host-name verification (a wildcard entry counts).
bool certifiedFor(const Certified& c, std::string_view host);
// Puts the leaf, its chain and its key into the handshake of s; false when OpenSSL refuses.
bool useCertified(SSL* s, const Certified& c);
// The name equal to want in an ALPN list as the wire has it (each name after its one-byte
// length), pointing into list; nullptr when the list lacks it or runs past n.
const unsigned char* alpnFind(const unsigned char* list, size_t n, std::string_view want);
// A PEM block of label around der, lines of 64 characters.
std::string pemBlock(std::string_view label, std::string_view der);

// One client of a directory. Threads: one call at a time.
class AcmeClient {
 public:
  struct Options {
    std::string directory;  // the directory's address
    std::string caFile;     // the roots its HTTPS is checked against (the system's when empty)
    base::Duration timeout = std::chrono::seconds(30);  // each exchange
    int nonceRetries = 10;  // how often a request refused with badNonce is sent again
    std::string userAgent;  // the User-Agent sent (the HTTP library's when empty)
  };
  AcmeClient(Options o, base::EcKey accountKey);

  struct Challenge {
    std::string type, url, token, status;
  };
  struct Authorization {
    std::string status, domain;
    std::vector<Challenge> challenges;
    std::string error;  // the authority's detail of a failed challenge
  };
  struct Order {
    std::string url, status, finalize, certificate;
    std::vector<std::string> authorizations;
    std::string error;
  };

  // Reads the directory (once).
  Result<void> directory(const base::Context& ctx);
  // Creates the account, or finds the existing one of the key (no error); returns its URL.
  Result<std::string> account(const base::Context& ctx, std::string_view email);
  Result<Order> newOrder(const base::Context& ctx, const std::vector<std::string>& domains);
  Result<Order> order(const base::Context& ctx, const std::string& url);
  Result<Authorization> authorization(const base::Context& ctx, const std::string& url);
  // Tells the authority that a challenge is ready to be checked.
  Result<void> accept(const base::Context& ctx, const std::string& challengeURL);
  // Polls until the authorization is no longer pending (Retry-After, else a second).
  Result<Authorization> waitAuthorization(const base::Context& ctx, const std::string& url);
  // Sends the CSR and polls until the order is no longer processing.
  Result<Order> finalize(const base::Context& ctx, const Order& o, std::string_view csrDER);
  // The certificate chain in PEM.
  Result<std::string> certificate(const base::Context& ctx, const std::string& url);

  const base::EcKey& key() const { return key_; }
  // How many requests were sent again after a badNonce refusal.
  int badNonces() const { return badNonces_; }

 private:
  struct Reply {
    long status = 0;
    std::string location, retryAfter, body;
  };
  Result<Reply> post(const base::Context& ctx, const std::string& url, const base::Json* payload,
                     std::string_view accept = "");
  Result<std::string> nonce(const base::Context& ctx);
  base::HttpRequest request(const base::Context& ctx, std::string method, std::string url) const;

  Options opt_;
  base::EcKey key_;
  std::string kid_;
  std::string newNonce_, newAccount_, newOrder_;
  std::string nonce_;
  int badNonces_ = 0;
};

// The certificate manager of one domain. Threads: the TLS callbacks and http01 run on any
// thread, many at once; start and the destructor on one. A handshake never waits for the
// authority: without a certificate it fails while the manager's task obtains one.
class AcmeManager {
 public:
  struct Options {
    std::string domain;    // the one name served; any other fails the handshake
    std::string email;     // the account's contact
    std::string cacheDir;  // the account key and the certificate live here
    std::string directory = std::string(kLetsEncrypt);
    std::string caFile;
    base::Clock* clock = nullptr;  // renewal times (the real clock when null)
    base::Duration renewBefore = std::chrono::hours(24 * 30);
    // Lines for the server's console; never a key or a signed request.
    std::function<void(std::string_view)> info, error;
    // Challenge types in the order they are tried.
    std::vector<std::string> challenges = {"tls-alpn-01", "http-01"};
  };
  explicit AcmeManager(Options o);
  // Ends the task and waits for it.
  ~AcmeManager();
  AcmeManager(const AcmeManager&) = delete;
  AcmeManager& operator=(const AcmeManager&) = delete;

  // Starts the task that loads the cached certificate, obtains one when missing and renews it
  // as renewalTime says; after a failure it tries again in a minute, then twice as long each
  // time up to an hour. It ends with parent or the manager.
  void start(const base::Context& parent);
  // Puts the certificate choice (by SNI, the challenge certificate for ALPN "acme-tls/1") and
  // the ALPN choice ("acme-tls/1", else "http/1.1") into a server context. The manager must
  // outlive every connection of ctx.
  void attach(SSL_CTX* ctx);
  // The key authorisation answered for an HTTP-01 token the manager waits for.
  std::optional<std::string> http01(std::string_view token) const;

  const std::string& domain() const { return opt_.domain; }
  bool hasCertificate() const;
  base::SysTime certificateEnd() const;
  // Whether a certificate is served that has not run out by the manager's clock.
  bool certified() const;
  // When the task next asks the authority (a renewal or a try after a failure); zero while it
  // asks, and before start.
  base::SysTime nextTry() const;
  // Certificates obtained from the authority by this manager.
  int obtained() const { return obtained_.load(); }
  std::string lastError() const;

  struct Impl;

 private:
  // A certificate from the authority, each challenge type tried in turn; stored and served.
  Result<void> obtain(const base::Context& ctx, AcmeClient& client);
  Result<void> obtainWith(const base::Context& ctx, AcmeClient& client, const std::string& type);

  Options opt_;
  std::shared_ptr<Impl> im_;
  std::atomic<int> obtained_{0};
  std::jthread task_;
  friend struct Impl;
};

}  // namespace brindel::connect
