// libFuzzer target: a browser's passkey answers as the server reads them before any session
// exists: the registration's client data, attestation object (CBOR: format, authenticator
// data, statement) and the COSE key inside, and the sign-in's client data, authenticator
// data, signature and user handle, checked against a stored key of the fuzzer's own. The
// target builds the answer's JSON around parts of the fuzzer's own, so that the bytes reach
// the CBOR and key readers past the checks a fuzzer cannot forge (the challenge, the relying
// party's hash). The input is
//   byte 0  bit 0: a sign-in, else a registration; bit 1: the rest is the answer's JSON as
//           it is; bit 2: the client data is the fuzzer's, else a right one; bit 3: the
//           relying party's hash is the fuzzer's, else the right one
//   rest    parts cut at 0xff bytes: client data, flags and counter (5 bytes), credential id,
//           COSE key, attestation format, attestation statement (CBOR), signature, user handle
// Nothing crashes; a registration that passes names the credential id it was given and a key
// that loads; a sign-in that passes is for the handle presented.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "base/json.h"
#include "base/jsonvalue.h"
#include "server/accounts/detail/webauthn.h"

namespace wa = brindel::server::webauthn;

namespace passkey_fz {

using namespace brindel;

const wa::RelyingParty& rp() {
  static const wa::RelyingParty r{"brindel.example", "Brindel", {"https://brindel.example"}};
  return r;
}

std::vector<std::string> parts(std::string_view in, size_t n) {
  std::vector<std::string> out;
  for (size_t at = 0; out.size() < n;) {
    if (at > in.size()) {
      out.emplace_back();
      continue;
    }
    size_t cut = in.find('\xff', at);
    if (cut == std::string_view::npos || out.size() + 1 == n) cut = in.size();
    out.emplace_back(in.substr(at, cut - at));
    at = cut + 1;
  }
  return out;
}

std::string b64(std::string_view s) { return base::base64Raw(s, true); }

// A CBOR head of major type and length.
std::string head(uint8_t major, size_t len) {
  std::string h;
  if (len < 24) {
    h += char(major << 5 | len);
  } else if (len < 256) {
    h += char(major << 5 | 24);
    h += char(len);
  } else {
    h += char(major << 5 | 25);
    h += char(len >> 8);
    h += char(len & 0xff);
  }
  return h;
}
std::string text(std::string_view s) { return head(3, s.size()) + std::string(s); }
std::string bytes(std::string_view s) { return head(2, s.size()) + std::string(s); }

}  // namespace passkey_fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace passkey_fz;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const bool login = flags & 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  wa::SessionData session;
  session.challenge = b64("a challenge of thirty-two bytes!");
  base::Json body;
  std::string id, cose, handle;
  if (flags & 2) {
    auto j = base::parseJSON(in);
    if (!j) return 0;
    body = std::move(*j);
  } else {
    auto p = parts(in, 8);
    std::string client = (flags & 4) ? p[0]
                                     : base::Json{{"type", login ? "webauthn.get" : "webauthn.create"},
                                                  {"challenge", session.challenge},
                                                  {"origin", "https://brindel.example"}}
                                           .dump();
    auto sum = base::sha256(rp().id);
    std::string rpHash = (flags & 8) ? std::string() : std::string(reinterpret_cast<const char*>(sum.data()), sum.size());
    std::string fc = p[1].substr(0, 5);
    fc.resize(5, '\0');
    id = p[2];
    cose = p[3];
    handle = p[7];
    std::string auth = rpHash + fc;
    if (!login) {
      std::string cred = std::string(16, '\x11');  // the authenticator's model
      cred += char(id.size() >> 8);
      cred += char(id.size() & 0xff);
      auth += cred + id + cose;
    }
    base::Json resp = {{"clientDataJSON", b64(client)}};
    if (login) {
      resp["authenticatorData"] = b64(auth);
      resp["signature"] = b64(p[6]);
      resp["userHandle"] = b64(handle);
    } else {
      std::string object = "\xa3" + text("fmt") + text(p[4]) + text("attStmt") + (p[5].empty() ? "\xa0" : p[5]) +
                           text("authData") + bytes(auth);
      resp["attestationObject"] = b64(object);
      resp["transports"] = {"internal"};
    }
    body = {{"type", "public-key"}, {"id", b64(id)}, {"rawId", b64(id)}, {"response", resp}};
  }

  if (!login) {
    if (auto c = wa::finishRegistration(rp(), session, body)) {
      if (!(flags & 2) && c->id != id) std::abort();
      wa::KeyCache keys;
      if (!keys.load(c->publicKey)) std::abort();
      wa::Credential back;
      if (!wa::readCredential(wa::credentialJSON(*c), back) || back.id != c->id || back.publicKey != c->publicKey)
        std::abort();
    }
    return 0;
  }
  wa::HandleLookup lookup = [&](std::string_view) -> base::Result<std::vector<wa::Credential>> {
    wa::Credential c;
    c.id = id;
    c.publicKey = cose;
    c.authenticator.signCount = 5;
    return std::vector<wa::Credential>{c};
  };
  wa::KeyCache keys;
  for (wa::KeyCache* k : {static_cast<wa::KeyCache*>(nullptr), &keys})
    if (auto a = wa::finishLogin(rp(), session, body, lookup, k); a && !(flags & 2) && a->handle != handle)
      std::abort();
  return 0;
}
