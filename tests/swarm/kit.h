// The swarm kit: real BitTorrent clients (aria2c, transmission-daemon, qbittorrent-nox) and
// opentracker started inside the hosts of a test LAN, with torrents made by mktorrent and
// transmission-create over random files. Every program runs inside a namespace of the test,
// with DHT, local discovery, peer exchange and port mapping off, and is ended by its pid;
// its log stays in the kit's folder, which is kept when a test fails.
#pragma once

#include <array>
#include <filesystem>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/netns.h"

namespace kelvoswarm {

namespace fs = std::filesystem;
using brindel::testsupport::Child;
using brindel::testsupport::NetnsLan;
using InfoHash = std::array<uint8_t, 20>;

struct Torrent {
  fs::path file;     // the .torrent
  fs::path dataDir;  // the folder that holds the content
  std::string name;
  InfoHash infoHash{};
  std::string hashHex() const;
};

enum class Maker { mktorrent, transmissionCreate };

// A file of random bytes under dir/content-<name>/<name> and a torrent of it announcing to
// the tracker URL; the torrent file's info hash read back from it.
Torrent makeTorrent(const fs::path& dir, const std::string& name, size_t bytes, const std::string& announce,
                    Maker maker);

// The SHA-1 of the "info" value of a torrent file; none when it does not read.
std::optional<InfoHash> infoHashOf(const std::string& torrentBytes);

// How long a real client is given to do what a test awaits of it (listen, announce, answer a
// dial, complete a download). It only ends a test whose awaited state never comes, so it stands
// far from the seconds these take, even on a loaded machine.
inline constexpr std::chrono::seconds kClientLimit{300};

// Whether a TCP connection to ip:port can be made from inside the host, trying until the
// time passes.
bool waitForPort(NetnsLan& lan, int fromHost, const std::string& ip, int port, std::chrono::milliseconds limit);

// Announces a peer at the host's address and port to an HTTP tracker from inside the host
// (a seeder: left=0).
bool announceTo(NetnsLan& lan, int host, const std::string& announce, const InfoHash& ih, int port);

class OpenTracker {
 public:
  OpenTracker(NetnsLan& lan, int host, const fs::path& dir, const std::vector<InfoHash>& whitelist);
  bool ready() const { return ready_; }
  std::string announce() const { return announce_; }
  Child& child() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
  std::string announce_;
  bool ready_ = false;
};

class Aria2Seeder {
 public:
  // Seeds the torrent from its data folder on port 6881; requireCrypto refuses plain peers.
  // With a download folder it fetches the torrent there first; pex turns peer exchange on;
  // extraArgs go before the torrent file.
  Aria2Seeder(NetnsLan& lan, int host, const fs::path& dir, const Torrent& t, bool requireCrypto,
              const fs::path& downloadDir = {}, bool pex = false, const std::vector<std::string>& extraArgs = {});
  bool ready() const { return ready_; }
  int port() const { return 6881; }
  Child& child() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

class TransmissionDaemon {
 public:
  // A daemon of its own (-f -g <dir>), peer port 51413, RPC on the host's loopback only.
  TransmissionDaemon(NetnsLan& lan, int host, const fs::path& dir, bool encryptionRequired);
  bool ready() const { return ready_; }
  int port() const { return 51413; }
  // Adds a torrent with transmission-remote, its data in downloadDir (verified when there).
  bool add(const Torrent& t, const fs::path& downloadDir);
  Child& child() { return *child_; }

 private:
  NetnsLan& lan_;
  int host_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

class QBittorrent {
 public:
  enum class Encryption { allowed = 0, required = 1, disabled = 2 };
  // qbittorrent-nox with a profile written by the test, peer port 6881, Web API on the host's
  // loopback without sign-in; pex turns peer exchange on; extraConfig (groups of the
  // profile's configuration file) goes at its end.
  QBittorrent(NetnsLan& lan, int host, const fs::path& dir, Encryption enc, bool pex = false,
              const std::string& extraConfig = "");
  bool ready() const { return ready_; }
  int port() const { return 6881; }
  bool add(const Torrent& t, const fs::path& savePath);
  Child& child() { return *child_; }

 private:
  NetnsLan& lan_;
  int host_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// Whether the programs the kit needs are installed.
bool haveProgram(const std::string& name);

}  // namespace kelvoswarm
