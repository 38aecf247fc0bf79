// Password and code hashes (Argon2id in the PHC text form), random tokens and the hash
// under which a token is stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/digest.h"
#include "base/error.h"

namespace brindel::server {

// The stored form of a password or a profile code:
// "$argon2id$v=19$m=65536,t=2,p=2$" + salt + "$" + key (16-byte salt, 32-byte key, both in
// standard base64 without padding).
std::string hashPassword(std::string_view password);
// Whether the password matches the stored text; false for any malformed text (without
// deriving anything) and for parameters outside m ≤ 1048576, 1 ≤ t ≤ 16, p ≥ 1, a key of
// 1 to 64 bytes. The keys are compared in constant time.
bool checkPassword(std::string_view password, std::string_view stored);
// The Argon2id (version 19) key. At most four derivations run at once; further callers
// wait for a slot. Empty on a failure of the derivation (a salt under 8 bytes, say).
std::string argonKey(std::string_view password, std::string_view salt, uint32_t passes, uint32_t memoryKiB,
                     uint8_t lanes, uint32_t keyLen);
// The hash of a fixed dummy password, made on first need: checked instead when a sign-in
// names nobody, so that an unknown name costs the time of a wrong password.
const std::string& dummyHash();

// Tokens and their stored hashes (base/digest.h): randToken(n) is n bytes of the secure
// random source as unpadded base64url (it aborts when the source fails: a predictable token
// would be worse); tokenHash is the token's SHA-256 in lower-case hexadecimal.
using base::randToken;
using base::tokenHash;

// Base64 without padding (base/base64.h), as the stored hashes and the tokens use it.
using base::base64Raw;
using base::unbase64Raw;

}  // namespace brindel::server
