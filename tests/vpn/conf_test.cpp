/*
 * Feeds whole configuration texts to parseConf and compares the parsed fields, or the full error
 * message, with what is expected. The texts are built around one set of generated keys, shared by
 * the tests through keys(), and conf() supplies an otherwise complete file so that a case can vary
 * a line or two. A further test gathers error messages and log lines and looks for pieces of those
 * keys in them. The last one checks newKey, publicKeyOf and keyHex against each other and against
 * a separate base64 decoding.
 */
#include "vpn/conf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "console/console.h"

namespace brindel::vpn {
namespace {

// Keys of the fixtures: made once, never a built-in constant of the code.
struct Keys {
  // The three come from separate calls, so `pub` does not belong to `priv`. A file holds our
  // private key beside the server's public key, so they need not match.
  std::string priv, pub, psk;
  Keys() {
    std::tie(priv, std::ignore) = newKey();
    std::tie(std::ignore, pub) = newKey();
    std::tie(psk, std::ignore) = newKey();
  }
};
const Keys& keys() {
  // Made on first use and kept for the whole run, so a text built in one place and an expectation
  // written in another see the same keys.
  static Keys k;
  return k;
}

// The extras land at the end of their own sections. Address is left out on purpose: a case has to
// supply it, and conf("") is the case where it is missing.
std::string conf(const std::string& interfaceExtra, const std::string& peerExtra = "") {
  return "[Interface]\nPrivateKey = " + keys().priv + "\n" + interfaceExtra + "\n[Peer]\nPublicKey = " +
         keys().pub + "\nPresharedKey = " + keys().psk + "\nEndpoint = vpn.example:51820\n" + peerExtra;
}

std::vector<std::string> texts(const std::vector<IP>& ips) {
  std::vector<std::string> out;
  for (auto& ip : ips) out.push_back(ip.string());
  return out;
}

TEST(parseConf, ReadsTheInterfaceAndTheFirstPeer) {
  // The odd spellings are the point: comments after # and ;, spaces inside a section's brackets, a
  // key name in capitals and a trailing comma. The second peer holds values that would change the
  // result or fail if they were read.
  auto c = parseConf(
      "# a provider's file\n"
      "[Interface]  ; ours\n"
      "  PrivateKey = " + keys().priv + "  # the key\n"
      "Address = 10.0.0.2/32, fd00::2/128\n"
      "ListenPort = 51820\n"
      "DNS = 10.2.0.1, corp.example\n"
      "\n"
      "MTU = 1380\n"
      "PostUp = iptables -A FORWARD\n"
      "[ Peer ]\n"
      "PUBLICKEY=" + keys().pub + "\n"
      "PresharedKey = " + keys().psk + "\n"
      "AllowedIPs = 0.0.0.0/0, ::/0,\n"
      "Endpoint = vpn.example:51820\n"
      "PersistentKeepalive = 15\n"
      "[Peer]\n"
      "PublicKey = someoneElse\n"
      "Endpoint = other.example:1\n"
      "AllowedIPs = not a prefix\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->privateKey, keys().priv);
  EXPECT_EQ(texts(c->address), (std::vector<std::string>{"10.0.0.2", "fd00::2"}));
  // The search domain on the DNS line is no address and is left out without an error.
  EXPECT_EQ(texts(c->dns), (std::vector<std::string>{"10.2.0.1"}));
  EXPECT_EQ(c->mtu, 1380);
  EXPECT_EQ(c->publicKey, keys().pub);
  EXPECT_EQ(c->presharedKey, keys().psk);
  EXPECT_EQ(c->endpoint, "vpn.example:51820");
  ASSERT_EQ(c->allowedIPs.size(), 2u);
  EXPECT_EQ(c->allowedIPs[0].string(), "0.0.0.0/0");
  EXPECT_EQ(c->allowedIPs[1].string(), "::/0");
  EXPECT_EQ(c->keepalive, 15);
  // The file gives no name of its own, and the endpoint stands in for it.
  EXPECT_EQ(c->name, "vpn.example:51820");
  EXPECT_TRUE(c->pmp);
}

TEST(parseConf, Table) {
  // The expectations left at their defaults are still compared when a case parses, so an
  // unexpected DNS server or MTU fails it.
  struct Case {
    std::string name, text;
    std::string err;                    // empty: parses
    std::vector<std::string> address = {};  // when it parses
    std::vector<std::string> dns = {};
    int mtu = 0, keepalive = 0;
  };
  // The cases separate what is forgiven from what is refused. A number that cannot be read becomes
  // 0 and a search domain is skipped, but a bad address or prefix fails the file. A plain address
  // is accepted for Address, while AllowedIPs needs the "/". Keys in the wrong section or in a
  // second peer are ignored, so those files end in the message about missing parts.
  std::vector<Case> cases = {
      {"ipv6 only", conf("Address = fd00::2/128"), "", {"fd00::2"}},
      {"plain addresses, zone dropped", conf("Address = 10.0.0.2, fe80::1%wg0,, "), "", {"10.0.0.2", "fe80::1"}},
      {"no dns line", conf("Address = 10.0.0.2/32"), "", {"10.0.0.2"}, {}},
      {"dns with a search domain", conf("Address = 10.0.0.2/32\nDNS = 10.2.0.1, lan, fd00::53"), "",
       {"10.0.0.2"}, {"10.2.0.1", "fd00::53"}},
      {"numbers that are none", conf("Address = 10.0.0.2/32\nMTU = big", "PersistentKeepalive = off"), "",
       {"10.0.0.2"}, {}, 0, 0},
      {"a line without =", conf("Address = 10.0.0.2/32\nAddress 10.0.0.3"),
       "not a WireGuard file: \"Address 10.0.0.3\""},
      {"a bad address", conf("Address = 10.0.0.300/32"), "address \"10.0.0.300/32\": bad address \"10.0.0.300\""},
      {"a bad prefix length", conf("Address = 10.0.0.2/33"), "address \"10.0.0.2/33\": bad length \"33\""},
      {"a bad allowed prefix", conf("Address = 10.0.0.2/32", "AllowedIPs = 10.0.0.0/8, 10.1.0.0"),
       "allowed IPs \"10.1.0.0\": no \"/\""},
      {"no address", conf(""),
       "not a WireGuard file: its private key, address, server's public key or endpoint is missing"},
      {"peer keys outside the first peer",
       "[Interface]\nPrivateKey = " + keys().priv + "\nAddress = 10.0.0.2/32\n[Peer]\n[Peer]\nPublicKey = " +
           keys().pub + "\nEndpoint = vpn.example:51820\n",
       "not a WireGuard file: its private key, address, server's public key or endpoint is missing"},
      {"keys outside their section",
       "PrivateKey = " + keys().priv + "\n[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nPublicKey = " + keys().pub +
           "\nEndpoint = vpn.example:51820\n",
       "not a WireGuard file: its private key, address, server's public key or endpoint is missing"},
      {"not a file at all", "<html>\n<body>hello</body>\n", "not a WireGuard file: \"<html>\""},
  };
  for (auto& tc : cases) {
    // Adds the case's name to failures below, which would otherwise show only the line in the
    // loop.
    SCOPED_TRACE(tc.name);
    auto c = parseConf(tc.text);
    if (!tc.err.empty()) {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(), tc.err);
      continue;
    }
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(texts(c->address), tc.address);
    EXPECT_EQ(texts(c->dns), tc.dns);
    EXPECT_EQ(c->mtu, tc.mtu);
    EXPECT_EQ(c->keepalive, tc.keepalive);
  }
}

// No failure shows a key: neither a bad one nor a good one on a line that fails.
TEST(parseConf, ErrorsNeverCarryAKey) {
  std::vector<std::string> logged;
  console::setSink([&](const console::Record& r) { logged.push_back(r.msg); });
  // A key of 32 bytes is 43 base64 characters and one '='; this is the key without its padding,
  // which would still reveal all of it.
  std::string unpadded = keys().priv.substr(0, 43);
  std::vector<std::string> bad = {
      "[Interface]\nPrivateKey " + keys().priv + "\n",
      "[Interface]\nPrivateKey: " + unpadded + "\n",
      "[Peer]\n" + keys().psk + "\n",
      conf("Address = " + keys().priv),
      conf("Address = 10.0.0.2/32", "AllowedIPs = " + unpadded + "/0"),
  };
  for (auto& text : bad) {
    auto c = parseConf(text);
    ASSERT_FALSE(c);
    for (auto* k : {&keys().priv, &keys().psk}) {
      // The first 20 characters are enough for a match, so a message that shows a shortened key
      // fails too.
      EXPECT_EQ(c.error().message().find(k->substr(0, 20)), std::string::npos) << c.error().message();
    }
  }
  // 22 characters and "==" stand for 16 bytes, so this is base64 of the wrong size made from a
  // real key.
  auto k = keyHex(keys().priv.substr(0, 22) + "==");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "not a WireGuard key");
  console::flush();
  // The sink refers to the local vector, so it is removed before the test ends; the flush comes
  // first so that records still pending reach it.
  console::setSink(nullptr);
  for (auto& line : logged)
    for (auto* key : {&keys().priv, &keys().psk}) EXPECT_EQ(line.find(key->substr(0, 20)), std::string::npos) << line;
}

TEST(Keys, NewKeyAndKeyHex) {
  auto [priv, pub] = newKey();
  EXPECT_EQ(priv.size(), 44u);
  EXPECT_EQ(pub.size(), 44u);
  EXPECT_NE(priv, newKey().first);
  auto pubOf = publicKeyOf(priv);
  // Deriving the public key again shows that the two halves returned by newKey belong together.
  ASSERT_TRUE(pubOf);
  EXPECT_EQ(*pubOf, pub);

  auto hex = keyHex(pub);
  ASSERT_TRUE(hex);
  EXPECT_EQ(hex->size(), 64u);
  std::string raw;
  ASSERT_TRUE(base::unbase64Raw(pub.substr(0, 43), false, raw));
  std::string want;
  // The unsigned type matters: a signed char from 0x80 up would be formatted as a negative number.
  for (unsigned char ch : raw) want += fmt::format("{:02x}", ch);
  EXPECT_EQ(*hex, want);

  std::string sixteen = base::base64Padded(std::string(16, 'x'));
  // In order: 16 bytes, no padding, one '=' too many, nothing, 31 bytes, a character outside the
  // standard alphabet, and 44 characters without padding, which make 33 bytes.
  for (std::string bad : {sixteen, pub.substr(0, 43), pub + "=", std::string(""), pub.substr(0, 42) + "==",
                          "-" + pub.substr(1), std::string(44, 'A')}) {
    auto r = keyHex(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "not a WireGuard key");
  }
  EXPECT_TRUE(keyHex(std::string(43, 'A') + "="));
}

}  // namespace
}  // namespace brindel::vpn
