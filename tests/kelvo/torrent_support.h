// Torrents for the session's tests: .torrent bytes made in the test (fake piece hashes: nothing
// here verifies data), and a session that stays on this machine (no DHT, no remote control,
// ports of its own, the fake clock of the test).
#pragma once

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "kelvo/bencode.h"
#include "kelvo/torrent/session.h"
#include "support/ports.h"

namespace torrenttest {

namespace fs = std::filesystem;

struct TorrentSpec {
  std::string name = "t";
  int64_t pieceLength = 16384;
  // One file of this length when files is empty.
  int64_t length = 40000;
  // Paths below the name with their lengths; a path starting ".pad/" is a padding file.
  std::vector<std::pair<std::vector<std::string>, int64_t>> files;
  std::vector<std::vector<std::string>> tiers;
  std::vector<std::string> urlList;
  bool isPrivate = false;
  std::string salt;  // makes a different info hash
};

inline std::string torrentBytes(const TorrentSpec& s) {
  kelvo::BencodeDict info;
  info["name"] = s.name;
  info["piece length"] = s.pieceLength;
  int64_t total = s.length;
  if (!s.files.empty()) {
    total = 0;
    kelvo::BencodeList files;
    for (const auto& [path, len] : s.files) {
      kelvo::BencodeDict f{{"length", len}, {"path", kelvo::BencodeList(path.begin(), path.end())}};
      if (!path.empty() && path[0] == ".pad") f["attr"] = "p";
      files.push_back(std::move(f));
      total += len;
    }
    info["files"] = std::move(files);
  } else {
    info["length"] = s.length;
  }
  size_t pieces = size_t((total + s.pieceLength - 1) / s.pieceLength);
  info["pieces"] = std::string(pieces * 20, 'h');
  if (s.isPrivate) info["private"] = 1;
  if (!s.salt.empty()) info["x-salt"] = s.salt;
  kelvo::BencodeDict top{{"info", std::move(info)}};
  if (!s.tiers.empty()) {
    top["announce"] = s.tiers[0][0];
    kelvo::BencodeList list;
    for (const auto& t : s.tiers) list.push_back(kelvo::BencodeList(t.begin(), t.end()));
    top["announce-list"] = std::move(list);
  }
  if (!s.urlList.empty()) top["url-list"] = kelvo::BencodeList(s.urlList.begin(), s.urlList.end());
  return kelvo::encodeBencode(top);
}

inline kelvo::SessionConfig testConfig(const fs::path& dir) {
  kelvo::SessionConfig c = kelvo::defaultSessionConfig();
  c.database = (dir / "db" / "session.db").string();
  c.dataDir = (dir / "data").string();
  c.dhtEnabled = false;
  c.dhtBootstrapNodes = {};
  c.rpcEnabled = false;
  // The first 100 of the process's own ports (the suites give the rest of the block out
  // further: session_test from +100, ThePortPool +200, the remote control's sessions +300, +400).
  c.portBegin = brindel::testsupport::ownPortBlock();
  c.portEnd = uint16_t(c.portBegin + 100);
  return c;
}

inline std::unique_ptr<kelvo::Session> open(const kelvo::SessionConfig& c) {
  auto s = kelvo::Session::create(c);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

inline kelvo::AddedTorrent addBytes(kelvo::Session& s, const std::string& bytes,
                                      const kelvo::AddTorrentOptions& o = {}) {
  std::istringstream in(bytes);
  return s.addTorrent(in, o);
}

}  // namespace torrenttest
