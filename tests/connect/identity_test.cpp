// The identity key, its text forms and proofs: signatures checked against OpenSSL's command
// line, the claim window, answers of a server checked by ask.
#include "connect/identity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "base/digest.h"
#include "base/ec.h"
#include "base/jsonvalue.h"
#include "support/fakeservice.h"

namespace brindel::connect {
namespace {

namespace fs = std::filesystem;
using testsupport::Answer;
using testsupport::FakeService;
using testsupport::Seen;

// Gives an empty string when makeKey fails. The EXPECT records the failure without ending the
// test, so the caller still runs on with that empty key.
std::string newKey() {
  auto k = makeKey();
  EXPECT_TRUE(k);
  return k ? *k : "";
}

// The stream is not checked, so a file that is missing reads as an empty string and shows up only
// in what the caller does with it.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The stream is a temporary that closes at the end of the statement, so the bytes are written out
// before the next command reads them. An existing file is replaced, as the second write of msg
// needs.
void writeFile(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

// DER of an ECDSA-Sig-Value from r‖s.
std::string derSig(std::string_view rs) {
  // A DER INTEGER is signed and as short as possible, while r and s are unsigned and fixed at 32
  // bytes. Leading zeros go, but the last byte stays even when it is zero, so v[0] below exists
  // for a value of nothing but zeros.
  auto integer = [](std::string_view b) {
    size_t i = 0;
    while (i + 1 < b.size() && b[i] == 0) ++i;
    std::string v(b.substr(i));
    // A set top bit would read as a negative number, so a zero byte goes in front: 32 bytes
    // starting with 80 become 02 21 00 80 and so on, 33 bytes of value.
    if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(v.begin(), '\0');
    return std::string{'\x02', static_cast<char>(v.size())} + v;
  };
  std::string body = integer(rs.substr(0, 32)) + integer(rs.substr(32));
  // Each integer takes at most 2 + 33 bytes, so the body is at most 70 and its length fits the
  // one-byte form, which ends at 127.
  return std::string{'\x30', static_cast<char>(body.size())} + body;
}

// r‖s from a DER ECDSA-Sig-Value.
std::string rawSig(std::string_view der) {
  // Skips the tag and the one length byte of the outer SEQUENCE; at then stands on the tag of r,
  // and after the first round on that of s.
  size_t at = 2;
  std::string out;
  for (int i = 0; i < 2; ++i) {
    size_t len = static_cast<unsigned char>(der[at + 1]);
    std::string v(der.substr(at + 2, len));
    while (v.size() > 32) v.erase(v.begin());
    // Brings each number back to exactly 32 bytes. A 33-byte integer has lost its sign byte above,
    // and a 31-byte one gets a zero in front; without this, r and s could not be split at byte 32.
    out += std::string(32 - v.size(), '\0') + v;
    at += 2 + len;
  }
  return out;
}

std::string pem(std::string_view label, std::string_view der) {
  std::string b = base::base64Padded(der), out = "-----BEGIN " + std::string(label) + "-----\n";
  // PEM breaks its base64 into lines of 64 characters.
  for (size_t i = 0; i < b.size(); i += 64) out += b.substr(i, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

class OpenSSLPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves dir empty, which is why TearDown tests it before removing anything.
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    dir = fs::temp_directory_path() / ("connect-" + base::randomHex(6));
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }
  // Runs cmd inside dir, so the tests can use bare file names. The result is 0 only if both cd and
  // cmd succeed; the output is thrown away.
  int run(const std::string& cmd) { return std::system(("cd " + dir.string() + " && " + cmd + " >/dev/null 2>&1").c_str()); }
  fs::path dir;
};

TEST_F(OpenSSLPeer, OpenSSLVerifiesOurSignature) {
  std::string key = newKey(), pub;
  auto sig = sign(key, "hello", &pub);
  ASSERT_TRUE(sig);
  // r‖s is 64 bytes: 21 groups of three give 84 characters, and the byte left over gives 2 more
  // without padding.
  EXPECT_EQ(sig->size(), 86u);
  std::string pkix, rs;
  ASSERT_TRUE(base::unbase64Raw(pub, true, pkix));
  ASSERT_TRUE(base::unbase64Raw(*sig, true, rs));
  writeFile(dir / "pub.pem", pem("PUBLIC KEY", pkix));
  writeFile(dir / "sig.der", derSig(rs));
  writeFile(dir / "msg", "hello");
  EXPECT_EQ(run("openssl dgst -sha256 -verify pub.pem -signature sig.der msg"), 0);
  writeFile(dir / "msg", "hellO");
  // The key and signature files are the ones just accepted, so the refusal comes from the changed
  // message alone.
  EXPECT_NE(run("openssl dgst -sha256 -verify pub.pem -signature sig.der msg"), 0);
}

TEST_F(OpenSSLPeer, WeVerifyOpenSSLsSignature) {
  ASSERT_EQ(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER -out key.der"), 0);
  ASSERT_EQ(run("openssl pkey -inform DER -in key.der -pubout -outform DER -out pub.der"), 0);
  ASSERT_EQ(run("openssl pkcs8 -topk8 -nocrypt -inform DER -in key.der -outform DER -out key8.der"), 0);
  writeFile(dir / "msg", identityMessage("homer.on.brindel.app", "AAAAAAAAAAAAAAAA"));
  ASSERT_EQ(run("openssl dgst -sha256 -sign key.der -keyform DER -out sig.der msg"), 0);
  std::string pub = base::base64Raw(readFile(dir / "pub.der"), true);
  // openssl writes its signature as DER, while verify takes the unpadded base64 of r‖s.
  std::string sig = base::base64Raw(rawSig(readFile(dir / "sig.der")), true);
  EXPECT_TRUE(verify("HOMER.on.brindel.app", pub, sig, "homer.on.brindel.app", "AAAAAAAAAAAAAAAA"));
  // Only the last letter of the nonce differs from the signed message.
  EXPECT_FALSE(verify("homer.on.brindel.app", pub, sig, "homer.on.brindel.app", "AAAAAAAAAAAAAAAB"));
  // The PKCS#8 key openssl made is a key of ours too.
  std::string priv = base::base64Padded(readFile(dir / "key8.der"));
  auto derived = publicKeyOf(priv);
  ASSERT_TRUE(derived) << derived.error().message();
  // Equal text means both sides encode the public key to the same DER bytes, so keys can be
  // compared as strings.
  EXPECT_EQ(*derived, pub);
  // A key of another curve is refused by name.
  ASSERT_EQ(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out k384.pem"), 0);
  ASSERT_EQ(run("openssl pkcs8 -topk8 -nocrypt -in k384.pem -outform DER -out k384.der"), 0);
  auto other = publicKeyOf(base::base64Padded(readFile(dir / "k384.der")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "not a P-256 key");
}

TEST(Identity, TextForms) {
  std::string key = newKey();
  std::string der;
  // The private key is padded base64, unlike the public key, which must hold no '=' below.
  ASSERT_EQ(key.size() % 4, 0u);
  auto pub = publicKeyOf(key);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->find('='), std::string::npos);
  EXPECT_TRUE(base::unbase64Raw(*pub, true, der));
  std::string n = newNonce();
  EXPECT_EQ(n.size(), 24u);
  EXPECT_NE(n, newNonce());
  EXPECT_EQ(claimMessage("HoMer", 1700000000), "brindel-claim\nhomer\n1700000000");
  EXPECT_EQ(identityMessage("Homer.On.Brindel.App", "n"), "brindel-identity\nhomer.on.brindel.app\nn");
  EXPECT_FALSE(publicKeyOf("not base64!"));
  // Well-formed DER, a SEQUENCE holding the INTEGER 1, but not a key.
  EXPECT_FALSE(publicKeyOf(base::base64Padded("\x30\x03\x02\x01\x01")));
}

TEST(Identity, BadSignaturesAreFalseNotErrors) {
  std::string key = newKey(), pub;
  auto sig = sign(key, "m", &pub);
  ASSERT_TRUE(sig);
  std::string rs;
  ASSERT_TRUE(base::unbase64Raw(*sig, true, rs));
  // The untouched signature must pass first, so that each case below fails for its own change.
  ASSERT_TRUE(verifySig(pub, "m", *sig));
  // The order n of P-256.
  std::string order;
  ASSERT_TRUE(base::unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", order));
  // r and s must lie between 1 and n − 1; zero and n are the nearest values outside at either end.
  std::string zero(32, '\0');
  // A point that is not on the curve: the public key's last byte changed.
  std::string pkix;
  ASSERT_TRUE(base::unbase64Raw(pub, true, pkix));
  // The DER ends with the point's y. For one x only y and p − y lie on the curve, so changing y
  // alone leaves it.
  pkix.back() ^= 1;
  struct Case {
    const char* what;
    std::string pub, sig;
  } cases[] = {
      {"65 bytes", pub, base::base64Raw(rs + "x", true)},
      {"85 characters", pub, sig->substr(0, 85)},
      {"padding", pub, *sig + "=="},
      {"r zero", pub, base::base64Raw(zero + rs.substr(32), true)},
      {"s zero", pub, base::base64Raw(rs.substr(0, 32) + zero, true)},
      {"r = n", pub, base::base64Raw(order + rs.substr(32), true)},
      {"s = n", pub, base::base64Raw(rs.substr(0, 32) + order, true)},
      {"key off the curve", base::base64Raw(pkix, true), *sig},
      {"no key", "", *sig},
      {"a private key", key, *sig},
  };
  for (auto& c : cases) EXPECT_FALSE(verifySig(c.pub, "m", c.sig)) << c.what;
}

TEST(Identity, ClaimWindow) {
  std::string key = newKey();
  auto c = askFor(key, "Homer");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "Homer");
  // The window is tested around the claim's own time, not the clock, so a slow run changes
  // nothing.
  const int64_t at = c->at;
  EXPECT_TRUE(proven(*c, at + 599));
  EXPECT_TRUE(proven(*c, at - 599));
  // Both ends are open: 599 seconds away passes, 600 does not.
  EXPECT_FALSE(proven(*c, at + 600));
  EXPECT_FALSE(proven(*c, at - 600));
  ClaimAsk other = *c;
  other.name = "HOMER";  // case is not signed
  EXPECT_TRUE(proven(other, at));
  other.name = "homer2";
  EXPECT_FALSE(proven(other, at));
  other = *c;
  other.at = at + 1;
  // One second is well inside the window, so this fails because the time is part of the signed
  // message.
  EXPECT_FALSE(proven(other, at));
}

TEST(Identity, ProveAndVerify) {
  std::string key = newKey();
  auto id = prove(key, "Homer.ON.brindel.app", "AAAAAAAAAAAAAAAA");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->name, "homer.on.brindel.app");
  EXPECT_TRUE(verify(id->name, id->key, id->sig, "HOMER.on.brindel.app", "AAAAAAAAAAAAAAAA"));
  // The claimed name and the host asked for agree here, but the signature was made over homer's
  // name.
  EXPECT_FALSE(verify("bart.on.brindel.app", id->key, id->sig, "bart.on.brindel.app", "AAAAAAAAAAAAAAAA"));
  // Here the signature fits its own name, and it is the host asked for that differs.
  EXPECT_FALSE(verify(id->name, id->key, id->sig, "bart.on.brindel.app", "AAAAAAAAAAAAAAAA"));
  EXPECT_FALSE(prove("bm9uZQ==", "homer.on.brindel.app", "AAAAAAAAAAAAAAAA"));
}

// The result is the lower-cased label before on.brindel.app, with one final dot allowed. A further
// label in front is accepted when it is an IP address written with dashes; www or two extra labels
// give an empty string.
TEST(Identity, HostName) {
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {
      {"homer.on.brindel.app", "homer"},
      {"HOMER.On.Brindel.App.", "homer"},
      {"192-168-1-20.homer.on.brindel.app", "homer"},
      {"2001-0db8-0000-0000-0000-0000-0000-0001.homer.on.brindel.app", "homer"},
      {"www.homer.on.brindel.app", ""},
      {"a.b.homer.on.brindel.app", ""},
      {"on.brindel.app", ""},
      {".on.brindel.app", ""},
      {"homer.brindel.app", ""},
      {"homer.on.brindel.app..", ""},
      {"homer.on.brindel.apps", ""},
  };
  for (auto& c : cases) EXPECT_EQ(hostName(c.host), c.want) << c.host;
}

// ask against a fake server answering the identity endpoint.
class AskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key = newKey();
    pub = *publicKeyOf(key);
    // Signs the nonce of each request under answerName, whatever host the caller had in mind, so a
    // test can ask for a name this server does not hold.
    svc.on("GET /api/connect/identity", [this](const Seen& s) {
      auto id = prove(key, answerName, s.param("n").value_or(""));
      return Answer::json(toJSON(*id));
    });
  }
  FakeService svc;
  std::string key, pub, answerName = "homer.on.brindel.app";
  base::Context ctx;
};

TEST_F(AskTest, Outcomes) {
  // Trailing slashes on the base address and capitals in the host name must not matter.
  auto ok = ask(ctx, defaultFetch(), svc.base() + "//", "Homer.on.brindel.app", pub);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, pub);
  // With no expected key, a valid proof from any key is enough, and the key that answered is
  // returned.
  auto any = ask(ctx, defaultFetch(), svc.base(), "homer.on.brindel.app", "");
  ASSERT_TRUE(any);
  EXPECT_EQ(*any, pub);
  auto nonce = svc.last("GET /api/connect/identity")->param("n");
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 24u);

  // The proof itself is valid, but the key is not the one expected.
  auto other = ask(ctx, defaultFetch(), svc.base(), "homer.on.brindel.app", *publicKeyOf(newKey()));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(errOther()));
  EXPECT_EQ(other.error().message(), "another server answers under this name");

  // Even without an expected key, the name must match: the server signs as homer.
  auto wrongHost = ask(ctx, defaultFetch(), svc.base(), "bart.on.brindel.app", "");
  ASSERT_FALSE(wrongHost);
  EXPECT_TRUE(wrongHost.error().is(errOther()));

  svc.on("GET /api/connect/identity", Answer::text(404, "404 page not found\n"));
  auto none = ask(ctx, defaultFetch(), svc.base(), "homer.on.brindel.app", pub);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errOther()));

  // More than 4096 bytes: cut there, and the JSON left is no answer.
  svc.on("GET /api/connect/identity", Answer::json(base::Json{{"name", std::string(1 << 20, 'a')}}));
  auto big = ask(ctx, defaultFetch(), svc.base(), "homer.on.brindel.app", pub);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(errOther()));

  // With nothing listening, the error must differ from errOther, so that a caller can tell an
  // unreachable server from a different one answering.
  svc.stop();
  auto gone = ask(ctx, defaultFetch(), svc.base(), "homer.on.brindel.app", pub);
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().is(errOther())) << gone.error().message();
}

}  // namespace
}  // namespace brindel::connect
