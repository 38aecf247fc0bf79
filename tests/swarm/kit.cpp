/*
 * Builds what a swarm test needs, in the order it is used: random content and its torrent, a
 * tracker that admits the given info hashes, then clients started inside hosts of the LAN. The
 * three client classes and the tracker follow one pattern: write folders and settings, start the
 * program as a child, then poll a TCP port until it accepts. The outcome lands in ready_, so a
 * test checks ready() before going on. Commands to a running client go through runIn in that
 * client's own namespace, because its control port listens on loopback there.
 */
#include "swarm/kit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/digest.h"
#include "kelvo/bencode.h"
#include "support/eventually.h"

namespace kelvoswarm {

using brindel::testsupport::runIn;

std::string Torrent::hashHex() const { return brindel::base::hexLower(infoHash.data(), infoHash.size()); }

// Relies on the shell's exit status for "command -v". The name goes into the shell line unquoted,
// so pass a bare program name.
bool haveProgram(const std::string& name) { return brindel::testsupport::sh("command -v " + name) == 0; }

// Walks the outer dictionary as alternating keys and values and hashes the value's bytes exactly
// as they stand in the file, since re-encoding could change them. In "d4:infod...ee" the key spans
// offsets 1 to 6, and the hashed value starts at 7.
std::optional<InfoHash> infoHashOf(const std::string& b) {
  if (b.empty() || b[0] != 'd') return std::nullopt;
  std::string_view in(b);
  size_t pos = 1;
  while (pos < in.size() && in[pos] != 'e') {
    auto k = kelvo::rawBencodeValue(in.substr(pos));
    if (!k) return std::nullopt;
    pos += k->size();
    auto v = kelvo::rawBencodeValue(in.substr(pos));
    if (!v) return std::nullopt;
    pos += v->size();
    // The raw key still carries its length prefix, hence "4:info". Nested dictionaries are stepped
    // over whole, so an "info" key deeper down is not matched.
    if (k->ends_with(":info") && *k == "4:info") {
      auto d = brindel::base::sha1(*v);
      InfoHash h;
      std::copy(d.begin(), d.end(), h.begin());
      return h;
    }
  }
  return std::nullopt;
}

// Failure shows only in the result: if the maker program fails or its file does not parse,
// infoHash stays all zero while the paths are filled in. Callers compare it with InfoHash{}.
Torrent makeTorrent(const fs::path& dir, const std::string& name, size_t bytes, const std::string& announce,
                    Maker maker) {
  Torrent t;
  t.name = name;
  t.dataDir = dir / ("content-" + name);
  fs::create_directories(t.dataDir);
  {
    // A fresh seed gives new content on each run, and with it a new info hash.
    std::mt19937_64 rng(std::random_device{}());
    std::ofstream f(t.dataDir / name, std::ios::binary);
    std::vector<uint64_t> block(8192);
    // Writes 64 KiB blocks (8192 words of 8 bytes) and clips the last one: 100000 bytes become
    // 65536 and then 34464. Zero bytes leave an empty file.
    for (size_t done = 0; done < bytes; done += block.size() * 8) {
      for (auto& w : block) w = rng();
      f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(std::min(bytes - done, block.size() * 8)));
    }
  }
  t.file = dir / (name + ".torrent");
  // "-l 18" fixes pieces at 2^18 bytes (256 KiB), which tests may compute with;
  // transmission-create is left to pick its own size. The arguments sit in single quotes, so
  // neither the URL nor the paths may contain one.
  std::string cmd = maker == Maker::mktorrent
                        ? fmt::format("mktorrent -l 18 -a '{}' -o '{}' '{}'", announce, t.file.string(),
                                      (t.dataDir / name).string())
                        : fmt::format("transmission-create -t '{}' -o '{}' '{}'", announce, t.file.string(),
                                      (t.dataDir / name).string());
  if (brindel::testsupport::sh(cmd) != 0) return t;
  std::ifstream in(t.file, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  if (auto h = infoHashOf(raw)) t.infoHash = *h;
  return t;
}

bool waitForPort(NetnsLan& lan, int fromHost, const std::string& ip, int port, std::chrono::milliseconds limit) {
  return lan.in(fromHost, [&] {
    return brindel::testsupport::eventually(
        [&] {
          // Each try takes a new socket, because a socket's state after a failed connect is not
          // portable to reuse.
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(uint16_t(port));
          ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
          bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          ::close(fd);
          return ok;
        },
        limit, std::chrono::milliseconds(100));
  });
}

bool announceTo(NetnsLan& lan, int host, const std::string& announce, const InfoHash& ih, int port) {
  std::string q;
  // Escapes all 20 bytes, printable or not, so the raw hash survives in a URL: 0x0A becomes "%0A".
  for (auto b : ih) q += fmt::format("%{:02X}", b);
  // The query names no address, so the tracker has to take it from the connection; that is why
  // curl must run inside the announcing host. The peer_id is exactly 20 characters, as the
  // protocol demands.
  std::string url = fmt::format(
      "{}?info_hash={}&peer_id=-KV0001-swarmtest001&port={}&uploaded=0&downloaded=0&left=0&compact=1&event=started",
      announce, q, port);
  std::string out;
  int rc = runIn(lan.ns(host), {"curl", "-s", "-m", "5", url}, &out);
  // Without -f, curl also exits with zero on an HTTP error, so the body must show a peer list too.
  return rc == 0 && out.find("peers") != std::string::npos;
}

OpenTracker::OpenTracker(NetnsLan& lan, int host, const fs::path& dir, const std::vector<InfoHash>& whitelist) {
  fs::create_directories(dir);
  {
    // The inner scopes close, and so flush, both files before opentracker starts and reads them.
    std::ofstream w(dir / "whitelist");
    for (auto& h : whitelist) w << brindel::base::hexLower(h.data(), h.size()) << "\n";
  }
  {
    std::ofstream c(dir / "opentracker.conf");
    c << "listen.tcp_udp " << lan.ip(host) << ":6969\n";
    c << "access.whitelist " << (dir / "whitelist").string() << "\n";
  }
  announce_ = "http://" + lan.ip(host) + ":6969/announce";
  child_ = std::make_unique<Child>(lan.ns(host),
                                   std::vector<std::string>{"opentracker", "-f", (dir / "opentracker.conf").string()},
                                   dir / "opentracker.log");
  // A child that did not start short-circuits the wait, which could otherwise last the whole of
  // kClientLimit.
  ready_ = child_->started() && waitForPort(lan, host, lan.ip(host), 6969, kClientLimit);
}

Aria2Seeder::Aria2Seeder(NetnsLan& lan, int host, const fs::path& dir, const Torrent& t, bool requireCrypto,
                         const fs::path& downloadDir, bool pex, const std::vector<std::string>& extraArgs) {
  fs::create_directories(dir);
  if (!downloadDir.empty()) fs::create_directories(downloadDir);
  // With no download folder, aria2c points at the existing content and the integrity check finds
  // it complete, so it seeds. A ratio of 0.0 means it keeps seeding however much it has uploaded.
  std::vector<std::string> argv{"aria2c",
                                "--dir=" + (downloadDir.empty() ? t.dataDir : downloadDir).string(),
                                "--seed-ratio=0.0",
                                "--check-integrity=true",
                                "--enable-dht=false",
                                "--enable-dht6=false",
                                "--bt-enable-lpd=false",
                                std::string("--enable-peer-exchange=") + (pex ? "true" : "false"),
                                "--disable-ipv6=true",
                                "--listen-port=6881",
                                "--file-allocation=none",
                                "--summary-interval=0",
                                "--console-log-level=notice",
                                "--log=" + (dir / "aria2.debug.log").string(),
                                "--log-level=info",
                                "--bt-require-crypto=" + std::string(requireCrypto ? "true" : "false"),
                                "--bt-min-crypto-level=" + std::string(requireCrypto ? "arc4" : "plain")};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  argv.push_back(t.file.string());
  child_ = std::make_unique<Child>(lan.ns(host), argv, dir / "aria2.log");
  ready_ = child_->started() && waitForPort(lan, host, lan.ip(host), 6881, kClientLimit);
}

TransmissionDaemon::TransmissionDaemon(NetnsLan& lan, int host, const fs::path& dir, bool encryptionRequired)
    : lan_(lan), host_(host) {
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "downloads");
  {
    std::ofstream s(dir / "config" / "settings.json");
    // Doubled braces are literal JSON braces to fmt; the two single pairs take the encryption mode
    // (2 requires it, 1 prefers it) and the download folder.
    s << fmt::format(R"({{
  "dht-enabled": false, "lpd-enabled": false, "pex-enabled": false, "utp-enabled": false,
  "port-forwarding-enabled": false, "encryption": {}, "peer-port": 51413,
  "peer-port-random-on-start": false, "rpc-enabled": true, "rpc-bind-address": "127.0.0.1", "rpc-port": 9091,
  "rpc-authentication-required": false, "rpc-whitelist-enabled": false, "rpc-host-whitelist-enabled": false,
  "download-dir": "{}", "incomplete-dir-enabled": false, "blocklist-enabled": false,
  "ratio-limit-enabled": false, "idle-seeding-limit-enabled": false, "message-level": 2
}})",
                     encryptionRequired ? 2 : 1, (dir / "downloads").string());
  }
  // "-f" keeps the daemon in the foreground, so the child is the daemon itself and not a parent
  // that exits after forking.
  std::vector<std::string> argv{"transmission-daemon", "-f", "-g", (dir / "config").string(), "-O", "-Y", "-M"};
  if (encryptionRequired) argv.push_back("-er");
  child_ = std::make_unique<Child>(lan.ns(host), argv, dir / "transmission.log");
  // Both ports must accept: RPC for add(), and the peer port for other clients to dial.
  ready_ = child_->started() && waitForPort(lan, host, "127.0.0.1", 9091, kClientLimit) &&
           waitForPort(lan, host, lan.ip(host), 51413, kClientLimit);
}

// True means the add command succeeded. It does not wait for verification, and the results of the
// verify and start commands are not looked at.
bool TransmissionDaemon::add(const Torrent& t, const fs::path& downloadDir) {
  fs::create_directories(downloadDir);
  std::string out;
  int rc = runIn(lan_.ns(host_), {"transmission-remote", "127.0.0.1:9091", "-a", t.file.string(), "-w", downloadDir.string()},
                 &out);
  if (rc != 0) return false;
  // Verifying makes the daemon count data already in the folder. "-t all" addresses all torrents
  // of this daemon, not just the new one.
  runIn(lan_.ns(host_), {"transmission-remote", "127.0.0.1:9091", "-t", "all", "-v"}, &out);
  runIn(lan_.ns(host_), {"transmission-remote", "127.0.0.1:9091", "-t", "all", "-s"}, &out);
  return true;
}

QBittorrent::QBittorrent(NetnsLan& lan, int host, const fs::path& dir, Encryption enc, bool pex,
                         const std::string& extraConfig)
    : lan_(lan), host_(host) {
  fs::create_directories(dir / "qBittorrent" / "config");
  fs::create_directories(dir / "save");
  // The enumerator's number is written straight into the configuration, so the values of
  // Encryption must stay those qBittorrent uses.
  int e = static_cast<int>(enc);
  {
    std::ofstream c(dir / "qBittorrent" / "config" / "qBittorrent.conf");
    // Without an accepted notice, qbittorrent-nox would stop at its first start to ask on the
    // console.
    c << "[LegalNotice]\nAccepted=true\n\n";
    c << "[BitTorrent]\n";
    c << "Session\\Port=6881\nSession\\Encryption=" << e << "\n";
    c << "Session\\DHTEnabled=false\nSession\\LSDEnabled=false\nSession\\PeXEnabled=" << (pex ? "true" : "false")
      << "\n";
    c << "Session\\QueueingSystemEnabled=false\nSession\\AnonymousModeEnabled=false\n";
    c << "Session\\DefaultSavePath=" << (dir / "save").string() << "\n\n";
    c << "[Preferences]\n";
    c << "Connection\\PortRangeMin=6881\nConnection\\UPnP=false\n";
    c << "Bittorrent\\Encryption=" << e << "\nBittorrent\\DHT=false\nBittorrent\\LSD=false\nBittorrent\\PeX="
      << (pex ? "true" : "false") << "\n";
    c << "WebUI\\Address=127.0.0.1\nWebUI\\Port=8080\nWebUI\\LocalHostAuth=false\nWebUI\\CSRFProtection=false\n";
    c << "WebUI\\HostHeaderValidation=false\nWebUI\\UseUPnP=false\n";
    // [Preferences] is still the open group here, so keys in extraConfig fall into it unless the
    // text begins with a group header of its own.
    c << extraConfig;
  }
  // The profile and HOME both point into the test's folder, keeping the user's own settings out of
  // the run.
  child_ = std::make_unique<Child>(
      lan.ns(host), std::vector<std::string>{"qbittorrent-nox", "--profile=" + dir.string(), "--webui-port=8080"},
      dir / "qbittorrent.log", std::vector<std::string>{"HOME=" + dir.string(), "QT_QPA_PLATFORM=offscreen"});
  // Only the Web API port is awaited; ready() says nothing about peer port 6881.
  ready_ = child_->started() && waitForPort(lan, host, "127.0.0.1", 8080, kClientLimit);
}

bool QBittorrent::add(const Torrent& t, const fs::path& savePath) {
  fs::create_directories(savePath);
  std::string out;
  int rc = runIn(lan_.ns(host_),
                 {"curl", "-s", "-m", "10", "-F", "torrents=@" + t.file.string(), "-F", "savepath=" + savePath.string(),
                  "http://127.0.0.1:8080/api/v2/torrents/add"},
                 &out);
  // The reply text decides, since curl's exit status does not reflect a refusal sent as an HTTP
  // response.
  return rc == 0 && out.find("Ok") != std::string::npos;
}

}  // namespace kelvoswarm
