// A small WebAuthn relying party of our own: the creation and request options in the
// standard's JSON form (bytes as base64url text), and the checks of the browser's answers —
// client data (type, challenge, origin), authenticator data (relying-party id hash, user
// present, the signature counter), COSE public keys (ES256, RS256, EdDSA) through OpenSSL,
// attestation "none" and packed self-attestation read with libcbor, and the assertion
// signature over the authenticator data and the client data's hash.
//
// No state of its own: the caller keeps the session data between begin and finish, and may
// keep a KeyCache so that a sign-in does not load its stored key again each time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace brindel::server::webauthn {

struct RelyingParty {
  std::string id;                    // the host name the credentials are bound to
  std::string name;                  // shown by the authenticator
  std::vector<std::string> origins;  // the origins a page may ask from
};

// A registered credential, as stored (Json: credentialJSON / readCredential). Byte values
// are kept as bytes here and written as base64url text.
struct Credential {
  std::string id;         // the credential id's bytes
  std::string publicKey;  // the COSE key's bytes
  std::string attestationType, attestationFormat;
  std::vector<std::string> transport;
  struct {
    bool userPresent = false, userVerified = false, backupEligible = false, backupState = false;
  } flags;
  struct {
    std::string aaguid;  // 16 bytes
    uint32_t signCount = 0;
    bool cloneWarning = false;
    std::string attachment;
  } authenticator;
  struct {
    std::string clientDataJSON, clientDataHash, authenticatorData, object;
    int64_t publicKeyAlgorithm = 0;
  } attestation;
};
base::Json credentialJSON(const Credential& c);
// False for a record that does not read back (it is then skipped).
bool readCredential(const base::Json& j, Credential& c);

// What a ceremony's finish needs of its begin.
struct SessionData {
  std::string challenge;  // base64url
  std::string userId;     // base64url; empty for a discoverable sign-in
};
base::Json sessionJSON(const SessionData& s);
SessionData readSession(const base::Json& j);

struct UserEntity {
  std::string id;  // bytes
  std::string name, displayName;
};

// {"publicKey": creation options} for a discoverable credential (resident key required), with
// one exclusion per credential held.
base::Json beginRegistration(const RelyingParty& rp, const UserEntity& user, const std::vector<Credential>& held,
                             SessionData& session);
// The new credential of the browser's registration answer; the error's message is the reason.
base::Result<Credential> finishRegistration(const RelyingParty& rp, const SessionData& session,
                                            const base::Json& body);

// {"publicKey": request options} for a sign-in without a user (user verification preferred).
base::Json beginLogin(const RelyingParty& rp, SessionData& session);

// The credentials of the user a handle names; an error when it names nobody.
using HandleLookup = std::function<base::Result<std::vector<Credential>>(std::string_view handle)>;
struct Assertion {
  std::string handle;     // the user handle presented
  Credential credential;  // with its counter and flags brought up to date
};
// Public keys loaded from their stored COSE form, kept by those bytes (a bounded map that starts
// over when full). Building a key costs about a third of a signature check (a P-256 point is
// validated as it loads). Safe from any thread; a loaded key is only read.
struct LoadedKey;
class KeyCache {
 public:
  KeyCache();
  ~KeyCache();
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  // The key for the COSE bytes, loaded on first use; a key that does not load is not kept.
  base::Result<std::shared_ptr<const LoadedKey>> load(std::string_view coseKey);

 private:
  struct Map;
  std::unique_ptr<Map> map_;
};

// Checks the browser's assertion: the credential must be one of those the handle's user holds,
// and is verified with that stored key (taken from `keys` when given).
base::Result<Assertion> finishLogin(const RelyingParty& rp, const SessionData& session, const base::Json& body,
                                    const HandleLookup& lookup, KeyCache* keys = nullptr);

// The signature check alone, for a public key in COSE form: the algorithm's digest over
// `signed` (ES256 and RS256 with SHA-256; EdDSA over the bytes themselves).
base::Result<void> verifyCOSE(std::string_view coseKey, std::string_view signedBytes, std::string_view signature);

}  // namespace brindel::server::webauthn
