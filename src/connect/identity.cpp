/*
 * Proves and checks who a server is with an elliptic-curve key held as text. Signing decodes the
 * private key, builds a text message and signs it; checking rebuilds the same message from its
 * parts and tests the signature against a public key. Claims tie a name to a time, identity
 * answers tie a host to a nonce, and ask runs the caller's side of the second exchange. Decoded
 * keys can pass through a KeyCache, the shared mutable state here, guarded by its own mutex.
 */
#include "connect/identity.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/digest.h"
#include "base/ec.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "base/url.h"

namespace brindel::connect {

std::optional<base::EcKey> KeyCache::find(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = keys_.find(id);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

// Empties the whole map when it already holds 64 keys, so the 65th put leaves one entry and the
// size never passes kRoom. The test ignores whether id is already present.
void KeyCache::put(const std::string& id, const base::EcKey& k) {
  std::lock_guard lk(mu_);
  if (keys_.size() >= kRoom) keys_.clear();
  keys_.insert_or_assign(id, k);
}

size_t KeyCache::size() {
  std::lock_guard lk(mu_);
  return keys_.size();
}

namespace {

constexpr size_t kIdentityMax = 4096;

// Files the key under "k" and the raw 32-byte SHA-256 of its text, so the private text itself
// never becomes a map key. find and put lock separately: two threads may both miss and decode the
// same key, and the later put merely overwrites an equal one. A text that fails to decode is not
// kept.
base::Result<base::EcKey> privateKey(std::string_view text, KeyCache* keys) {
  std::string id;
  if (keys) {
    const auto sum = base::sha256(text);
    id = "k" + std::string(reinterpret_cast<const char*>(sum.data()), sum.size());
    if (auto k = keys->find(id)) return *k;
  }
  std::string der;
  if (!base::unbase64Padded(text, der)) return base::fail(base::ErrorKind::Invalid, "private key: not base64");
  auto k = base::EcKey::fromPKCS8(der);
  if (k && keys) keys->put(id, *k);
  return k;
}

// The "p" prefix keeps these ids apart from the "k" ids in the same map, so a lookup here cannot
// return a key filed by privateKey.
base::Result<base::EcKey> publicKey(std::string_view text, KeyCache* keys) {
  std::string id;
  if (keys) {
    id = "p" + std::string(text);
    if (auto k = keys->find(id)) return *k;
  }
  std::string der;
  if (!base::unbase64Raw(text, true, der)) return base::fail(base::ErrorKind::Invalid, "public key: not base64url");
  auto k = base::EcKey::fromPKIX(der);
  if (k && keys) keys->put(id, *k);
  return k;
}

}  // namespace

base::Json toJSON(const Identity& i) {
  base::Json j = base::Json::object();
  j["name"] = i.name;
  j["key"] = i.key;
  j["sig"] = i.sig;
  return j;
}
void fromJSON(const base::Json& j, Identity& i) {
  base::readMember(j, "name", i.name);
  base::readMember(j, "key", i.key);
  base::readMember(j, "sig", i.sig);
}

base::Result<std::string> makeKey() {
  auto k = base::EcKey::generate();
  if (!k) return std::unexpected(k.error());
  return base::base64Padded(k->pkcs8());
}

base::Result<std::string> publicKeyOf(std::string_view priv, KeyCache* keys) {
  auto k = privateKey(priv, keys);
  if (!k) return std::unexpected(k.error());
  return base::base64Raw(k->pkix(), true);
}

std::string newNonce() { return base::base64Raw(base::secureRandom(18), true); }

// The first line differs from identityMessage's, so a signature made for one purpose does not
// verify for the other. Name Living at 1700 gives the lines brindel-claim, living and 1700.
std::string claimMessage(std::string_view name, int64_t at) {
  return fmt::format("brindel-claim\n{}\n{}", base::toLower(name), at);
}
std::string identityMessage(std::string_view host, std::string_view nonce) {
  return fmt::format("brindel-identity\n{}\n{}", base::toLower(host), nonce);
}

base::Result<std::string> sign(std::string_view priv, std::string_view message, std::string* pub, KeyCache* keys) {
  auto k = privateKey(priv, keys);
  if (!k) return std::unexpected(k.error());
  auto rs = k->sign(message);
  if (!rs) return std::unexpected(rs.error());
  if (pub) *pub = base::base64Raw(k->pkix(), true);
  return base::base64Raw(*rs, true);
}

bool verifySig(std::string_view pub, std::string_view message, std::string_view sig, KeyCache* keys) {
  auto k = publicKey(pub, keys);
  if (!k) return false;
  std::string rs;
  if (!base::unbase64Raw(sig, true, rs) || rs.size() != 64) return false;
  return k->verify(message, rs);
}

base::Result<ClaimAsk> askFor(std::string_view priv, std::string_view name) {
  ClaimAsk c;
  c.name = std::string(name);
  // The time is set before signing because the message carries it; proven rebuilds that message
  // from c.at.
  c.at = base::nowUnix();
  auto sig = sign(priv, claimMessage(name, c.at), &c.key);
  if (!sig) return std::unexpected(sig.error());
  c.sig = std::move(*sig);
  return c;
}

bool proven(const ClaimAsk& c, int64_t now) {
  int64_t d = now - c.at;
  // Both bounds are strict: with at = 1000, now = 1599 passes and 1600 does not.
  if (d <= -600 || d >= 600) return false;
  return verifySig(c.key, claimMessage(c.name, c.at), c.sig);
}

base::Result<Identity> prove(std::string_view priv, std::string_view host, std::string_view nonce, KeyCache* keys) {
  Identity id;
  id.name = base::toLower(host);
  auto sig = sign(priv, identityMessage(id.name, nonce), &id.key, keys);
  if (!sig) return std::unexpected(sig.error());
  id.sig = std::move(*sig);
  return id;
}

// Shows only that the answerer holds the private half of key. Whether it is the wanted key is for
// the caller to compare, as ask does with expected.
bool verify(std::string_view name, std::string_view key, std::string_view sig, std::string_view host,
            std::string_view nonce) {
  if (!base::equalFold(name, host)) return false;
  return verifySig(key, identityMessage(host, nonce), sig);
}

const base::Error& errOther() {
  static const base::Error e = base::Error::sentinel(base::ErrorKind::Denied, "another server answers under this name");
  return e;
}

const base::Error& errReinstalled() {
  static const base::Error e = base::Error::sentinel(base::ErrorKind::Denied, "this server was reinstalled");
  return e;
}
const base::Error& errUnlisted() {
  static const base::Error e = base::Error::sentinel(base::ErrorKind::NotFound,
                                                     "Brindel Connect does not say which install holds this name");
  return e;
}

Fetch defaultFetch() {
  return [](const base::Context& ctx, const std::string& url, size_t maxBody) {
    base::HttpRequest req;
    req.url = url;
    req.ctx = ctx;
    req.timeout = {};
    req.maxBody = maxBody;
    req.cutBody = true;
    return base::httpDo(req);
  };
}

base::Result<std::string> ask(const base::Context& ctx, const Fetch& fetch, std::string_view base,
                              std::string_view host, std::string_view expected) {
  const std::string nonce = newNonce();
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  auto res = fetch(ctx, b + "/api/connect/identity?n=" + base::escapeQuery(nonce), kIdentityMax);
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) return std::unexpected(errOther());
  // Cut here too, since a supplied fetch may keep more than it was told.
  auto j = base::parseJSON(std::string_view(res->body).substr(0, kIdentityMax));
  if (!j || !j->is_object()) return std::unexpected(errOther());
  Identity id;
  fromJSON(*j, id);
  if (!expected.empty() && id.key != expected) return std::unexpected(errOther());
  if (!verify(id.name, id.key, id.sig, host, nonce)) return std::unexpected(errOther());
  return id.key;
}

std::string hostName(std::string_view host) {
  std::string h(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  h = base::toLower(h);
  // The leading dot puts the match on a label boundary, so "xon.brindel.app" is not taken for the
  // zone.
  const std::string zone = "." + std::string(kZone);
  if (h.size() <= zone.size() || !h.ends_with(zone)) return "";
  auto labels = base::split(std::string_view(h).substr(0, h.size() - zone.size()), ".");
  if (labels.size() == 1 && !labels[0].empty()) return labels[0];
  // 192-168-1-5.living.on.brindel.app gives living, while a.living.on.brindel.app gives nothing
  // because a is no IP label.
  if (labels.size() == 2 && !labels[1].empty() && parseIPLabel(labels[0])) return labels[1];
  return "";
}

}  // namespace brindel::connect
