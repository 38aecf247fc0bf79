// Magnet links: reading (the exact topic's forms, names, tiers, peers and every refusal) and
// writing back, and links as transmission-show writes them for torrents made by mktorrent.
#include "kelvo/magnet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/digest.h"
#include "base/text.h"
#include "support/netns.h"

namespace {

using kelvo::Magnet;
using kelvo::parseMagnet;
using Tiers = std::vector<std::vector<std::string>>;

constexpr const char* kHex = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";
// The same 20 bytes in base32.
constexpr const char* kB32 = "YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK";

std::string hexOf(const Magnet& m) { return brindel::base::hexLower(m.infoHash.data(), m.infoHash.size()); }

TEST(Magnet, ReadsTheTopicNameTrackersAndPeers) {
  struct Case {
    std::string link;
    std::string hash, name;
    Tiers trackers;
    std::vector<std::string> peers;
  };
  std::string bt = std::string("magnet:?xt=urn:btih:") + kHex;
  const Case cases[] = {
      {bt, kHex, "", {}, {}},
      // The scheme is compared in lower case; the hash in either case.
      {std::string("MAGNET:?xt=urn:btih:") + brindel::base::toUpper(kHex), kHex, "", {}, {}},
      {std::string("magnet:?xt=urn:btih:") + kB32, kHex, "", {}, {}},
      // Only the first xt counts.
      {bt + "&xt=urn:btih:" + std::string(40, '0'), kHex, "", {}, {}},
      // A multihash of 20 bytes in all: code 0x11, length 18, 18 bytes.
      {"magnet:?xt=urn:btmh:1112" + std::string(36, 'a'), "1112" + std::string(36, 'a'), "", {}, {}},
      {bt + "&dn=A+b%26c%C3%A9", kHex, "A b&c\xC3\xA9", {}, {}},
      {bt + "&dn=", kHex, "", {}, {}},
      {bt + "&dn=first&dn=second", kHex, "first", {}, {}},
      {bt + "&tr=A&tr=B&tr.0=C&tr.0=D&tr.2=E&tr.x=F", kHex, "", {{"A"}, {"B"}, {"C", "D"}, {"E"}}, {}},
      // Tier numbers read as decimal integers of 0 or more; others are ignored.
      {bt + "&tr.-1=N&tr.%2B3=P&tr.1=Q&tr.=R&tr.1x=S", kHex, "", {{"Q"}, {"P"}}, {}},
      // A pair that does not decode is dropped; the others stay.
      {bt + "&tr=%zz&tr=http%3A%2F%2Ft%2Fa&x.pe=1.2.3.4:5&x.pe=[::1]:6", kHex, "", {{"http://t/a"}},
       {"1.2.3.4:5", "[::1]:6"}},
      // Parameters not read are ignored, as is what follows "#".
      {bt + "&ws=http://w/&xl=10#dn=x", kHex, "", {}, {}},
  };
  for (const auto& c : cases) {
    auto m = parseMagnet(c.link);
    ASSERT_TRUE(m) << c.link << ": " << m.error().message();
    EXPECT_EQ(hexOf(*m), c.hash) << c.link;
    EXPECT_EQ(m->name, c.name) << c.link;
    EXPECT_EQ(m->trackers, c.trackers) << c.link;
    EXPECT_EQ(m->peers, c.peers) << c.link;
  }
}

TEST(Magnet, RefusesWhatIsNoMagnetLinkOrHasNoUsableTopic) {
  struct Case {
    std::string link, error;  // the error's text, or its start for the decoders' own
    bool prefix = false;
  };
  const std::string inv = "invalid xt param: must start with \"urn:btih:\" or \"urn:btmh\"";
  const Case cases[] = {
      {std::string("http://x/?xt=urn:btih:") + kHex, "not a magnet link"},
      {"magnet:?dn=x", "missing xt param"},
      {"magnet:?xt", inv},
      {"magnet:?xt=", inv},
      {std::string("magnet:?xt=URN:BTIH:") + kHex, inv},
      {std::string("magnet:?xt=urn:sha1:") + kHex, inv},
      // The first xt counts even when a later one is valid.
      {std::string("magnet:?xt=urn:x&xt=urn:btih:") + kHex, inv},
      {"magnet:?xt=urn:btih:abc", "info hash must be 32 or 40 characters"},
      {std::string("magnet:?xt=urn:btih:") + kHex + "0", "info hash must be 32 or 40 characters"},
      {"magnet:?xt=urn:btih:" + std::string(39, 'a') + "g", "invalid hex byte", true},
      // Base32 is upper case only.
      {"magnet:?xt=urn:btih:" + brindel::base::toLower(kB32), "illegal base32 data at input byte 0"},
      {"magnet:?xt=urn:btih:" + std::string(31, 'A') + "1", "illegal base32 data at input byte 31"},
      // A SHA-256 multihash (34 bytes) is well formed but not 20 bytes.
      {"magnet:?xt=urn:btmh:1220" + std::string(64, 'b'), "invalid multihash (len != 20)"},
      {"magnet:?xt=urn:btmh:1113" + std::string(36, 'a'), "invalid multihash", true},
      {"magnet:?xt=urn:btmh:11", "invalid multihash", true},
      {"magnet:?xt=urn:btmh:zz", "invalid hex byte", true},
      {"magnet:?xt=urn:btmh:111", "odd length hex string"},
      {"ma\x01gnet:?xt=x", "", true},  // the URL reader's own
  };
  for (const auto& c : cases) {
    auto m = parseMagnet(c.link);
    ASSERT_FALSE(m) << c.link;
    if (c.prefix) {
      EXPECT_TRUE(m.error().message().starts_with(c.error)) << c.link << ": " << m.error().message();
    } else {
      EXPECT_EQ(m.error().message(), c.error) << c.link;
    }
  }
}

TEST(Magnet, WritesTheLinkAndReadsItBack) {
  Magnet m = *parseMagnet(std::string("magnet:?xt=urn:btih:") + kB32);
  m.name = "A b&c";
  m.trackers = {{"A", "B"}, {"C"}, {}};
  m.peers = {"1.2.3.4:5"};
  // A blank as "%20": transmission reads "+" as a plus sign.
  EXPECT_EQ(m.string(), std::string("magnet:?xt=urn:btih:") + kHex + "&dn=A%20b%26c&tr.0=A&tr.0=B&tr=C&x.pe=1.2.3.4%3A5");
  auto back = parseMagnet(m.string());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->infoHash, m.infoHash);
  EXPECT_EQ(back->name, "A b&c");
  // One-URL tiers come back ahead of the numbered ones.
  EXPECT_EQ(back->trackers, (Tiers{{"C"}, {"A", "B"}}));
  EXPECT_EQ(back->peers, m.peers);
}

// A peer text read from a link may hold "&" or "#": written unescaped it would end the peer
// early or cut off the rest of the link.
TEST(Magnet, PeerTextsAreEscapedLikeEveryOtherValue) {
  Magnet m;
  m.infoHash[0] = 1;
  m.peers = {"h&tr=evil:1", "a#b:2", "c d+e:3"};
  m.trackers = {{"http://t/a?x=1&y=2"}};
  auto back = parseMagnet(m.string());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->peers, m.peers);
  EXPECT_EQ(back->trackers, m.trackers);
}

// ---- links of real programs ----

namespace fs = std::filesystem;
using brindel::testsupport::runIn;

bool have(const std::string& prog) { return runIn("", {"sh", "-c", "command -v " + prog}) == 0; }

// mktorrent's torrent of one file, and transmission-show's magnet link of it.
TEST(MagnetPrograms, TransmissionShowLinksReadAsTheTorrentSays) {
  if (!have("mktorrent") || !have("transmission-show")) GTEST_SKIP() << "mktorrent or transmission-show missing";
  fs::path dir = fs::temp_directory_path() / ("kelvo-magnet-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    std::string name;
    std::vector<std::string> tiers;  // mktorrent's -a values: URLs of one tier joined by ","
    Tiers want;
  };
  const Case cases[] = {
      {"plain.bin", {"http://127.0.0.1:1/announce"}, {{"http://127.0.0.1:1/announce"}}},
      {"with blanks & more.mkv",
       {"http://127.0.0.1:1/a?k=1&x=2", "udp://127.0.0.1:2/announce"},
       {{"http://127.0.0.1:1/a?k=1&x=2"}, {"udp://127.0.0.1:2/announce"}}},
      {"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt",
       {"http://127.0.0.1:1/x", "http://127.0.0.1:3/y", "http://127.0.0.1:4/z"},
       {{"http://127.0.0.1:1/x"}, {"http://127.0.0.1:3/y"}, {"http://127.0.0.1:4/z"}}},
  };
  for (const auto& c : cases) {
    fs::path file = dir / c.name;
    std::ofstream(file) << "some content of " << c.name;
    fs::path torrent = dir / (c.name + ".torrent");
    fs::remove(torrent);
    std::vector<std::string> argv{"mktorrent", "-l", "15", "-o", torrent.string()};
    for (const auto& t : c.tiers) argv.insert(argv.end(), {"-a", t});
    argv.push_back(file.string());
    ASSERT_EQ(runIn("", argv), 0) << c.name;
    std::string info, link;
    ASSERT_EQ(runIn("", {"transmission-show", torrent.string()}, &info), 0);
    ASSERT_EQ(runIn("", {"transmission-show", "--magnet", torrent.string()}, &link), 0);
    while (!link.empty() && (link.back() == '\n' || link.back() == '\r')) link.pop_back();
    auto m = parseMagnet(link);
    ASSERT_TRUE(m) << link << ": " << m.error().message();
    EXPECT_NE(info.find(hexOf(*m)), std::string::npos) << info << "\n" << link;
    EXPECT_EQ(m->name, c.name) << link;
    EXPECT_EQ(m->trackers, c.want) << link;
  }
  fs::remove_all(dir);
}

}  // namespace
