// The install's identity key and the proofs made with it: the signed claim of a name at the
// naming service, and the signed answer a server gives over a caller's nonce so that the
// caller knows the server answering under a name is the install it expects.
//
// Text forms: the private key is the PKCS#8 encoding in standard base64 with padding; the
// public key the PKIX encoding in base64url without padding; a signature r‖s (64 bytes) in
// base64url without padding (86 characters); a nonce 18 secure random bytes in base64url
// without padding (24 characters).
//
// Threads: every function but ask is pure (apart from the random source, the clock and the
// key cache it is handed); ask makes one request with the client it is given. The private key text is a secret: no
// error here quotes it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/ec.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/json_fwd.h"
#include "connect/naming.h"

namespace brindel::connect {

// What a server's identity endpoint answers.
struct Identity {
  std::string name;  // the host name answered for, lower case
  std::string key;   // public key text
  std::string sig;   // signature text over the identity message of name and the nonce
};
base::Json toJSON(const Identity&);
void fromJSON(const base::Json&, Identity&);

// Keys decoded from their texts, by the text (a private key's under its SHA-256 only):
// decoding costs several signatures, and a server meets few keys (its own, above all, which
// signs every identity answer). A full cache starts afresh. The functions below that take
// one look there first and keep what they decode; without one (nullptr) each call decodes.
// The server's runtime holds one for the servers it runs. Thread-safe.
class KeyCache {
 public:
  static constexpr size_t kRoom = 64;
  std::optional<base::EcKey> find(const std::string& id);
  void put(const std::string& id, const base::EcKey& k);
  size_t size();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, base::EcKey> keys_;
};

base::Result<std::string> makeKey();
base::Result<std::string> publicKeyOf(std::string_view privateKey, KeyCache* keys = nullptr);
std::string newNonce();

// The claim of name signed now (name kept as given; the signed message lower-cases it).
base::Result<ClaimAsk> askFor(std::string_view privateKey, std::string_view name);
// Whether the claim holds at unix time now: |now − at| < 600 s and its signature is valid.
bool proven(const ClaimAsk& claim, int64_t now);
// The identity answer for host (lower-cased) and nonce.
base::Result<Identity> prove(std::string_view privateKey, std::string_view host, std::string_view nonce,
                             KeyCache* keys = nullptr);
// Whether an answer (name, key, sig) proves host for nonce; names compared ignoring case.
bool verify(std::string_view name, std::string_view key, std::string_view sig, std::string_view host,
            std::string_view nonce);

// The outcomes of asking a server found by name who it is (compare with is()):
// "another server answers under this name", every failed proof of ask;
const base::Error& errOther();
// "this server was reinstalled": it proves a new key that the service lists as replacing the
// one known (the desktop shell's outcome);
const base::Error& errReinstalled();
// "Brindel Connect does not say which install holds this name": the service cannot be reached
// or gives no record of the name (the desktop shell's outcome).
const base::Error& errUnlisted();

// The one exchange of ask: a GET of the URL, bounded by the context, keeping at most
// maxBody bytes. base::httpDo in use; tests put a fake in.
using Fetch = std::function<base::Result<base::HttpResponse>(const base::Context&, const std::string& url,
                                                             size_t maxBody)>;
Fetch defaultFetch();

// Asks the server at base (trailing "/" removed) to prove host over a fresh nonce; with
// expected not empty the proved key must be it. The proved public key, errOther() for any
// mismatch (another status than 200, an answer that does not parse from its first 4096
// bytes, another key, a bad signature), and a failed exchange as it is.
base::Result<std::string> ask(const base::Context& ctx, const Fetch& fetch, std::string_view base,
                              std::string_view host, std::string_view expected);

// The server name a host of the naming zone stands for (one trailing "." dropped, case
// ignored): the one label before the zone, or the second of two whose first is an IP label;
// empty for anything else.
std::string hostName(std::string_view host);

// ---- the pieces below the operations (also for the fake service of the tests) ----

base::Result<std::string> sign(std::string_view privateKey, std::string_view message, std::string* publicKey,
                               KeyCache* keys = nullptr);
bool verifySig(std::string_view publicKey, std::string_view message, std::string_view sig, KeyCache* keys = nullptr);
std::string claimMessage(std::string_view name, int64_t at);
std::string identityMessage(std::string_view host, std::string_view nonce);

}  // namespace brindel::connect
