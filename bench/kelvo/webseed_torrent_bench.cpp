// Whole torrents through the session: a driver of its own that prints three figures.
//   - download: a 1 GiB torrent of four files (1 MiB pieces) fetched from four nginx web seeds
//     on loopback, from the add to Seeding (allocation, each piece's hash check and write),
//     against four `curl | dd oflag=sync` of the same files from the same nginx at once;
//   - start: a 4 GiB torrent with a complete stored bitfield from its start to Seeding;
//   - verify: the same 4 GiB checked at its start (no stored bitfield) against `sha1sum` of its
//     files. The files are in the page cache for both sides.
// Runs where nginx and mktorrent are installed; needs about 6 GiB in the temporary folder.
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "kelvo/torrent/session.h"
#include "support/nginx.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kelvo::TorrentStatus;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Random bytes quickly: AES-CTR over zeros.
bool randomFile(const fs::path& p, int64_t bytes) {
  fs::create_directories(p.parent_path());
  return shell("openssl enc -aes-128-ctr -pass pass:bench -nosalt -pbkdf2 < /dev/zero 2>/dev/null | head -c " +
               std::to_string(bytes) + " > '" + p.string() + "'");
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

kelvo::SessionConfig config(const fs::path& dir) {
  auto c = kelvo::defaultSessionConfig();
  c.database = (dir / "db" / "session.db").string();
  c.dataDir = (dir / "data").string();
  c.dhtEnabled = false;
  c.dhtBootstrapNodes = {};
  c.rpcEnabled = false;
  c.portBegin = 32000;
  c.portEnd = 32100;
  return c;
}

// Waits for the status, looking every millisecond; false after ten minutes.
bool waitFor(const kelvo::Torrent& t, TorrentStatus s) {
  auto end = Clock::now() + std::chrono::minutes(10);
  while (Clock::now() < end) {
    auto st = t.stats();
    if (st.status == s) return true;
    if (st.error) {
      std::fprintf(stderr, "torrent error: %s\n", st.error.message().c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

kelvo::Torrent add(kelvo::Session& s, const std::string& bytes, const std::string& id) {
  std::istringstream in(bytes);
  auto a = s.addTorrent(in, {.id = id, .stopped = true});
  if (a.error) {
    std::fprintf(stderr, "add: %s\n", a.error.message().c_str());
    std::exit(1);
  }
  return *a.torrent;
}

void download(const fs::path& dir) {
  constexpr int64_t kFile = 256 << 20;
  const fs::path www = dir / "www";
  for (int i = 0; i < 4; ++i) {
    if (!randomFile(www / "Set" / ("part" + std::to_string(i) + ".bin"), kFile)) return;
  }
  brindel::testsupport::Nginx seeds[4];
  std::string urls;
  for (int i = 0; i < 4; ++i) {
    fs::path conf = dir / ("nginx" + std::to_string(i));
    fs::create_directories(conf);
    if (!seeds[i].start(conf, www, "/Set/part0.bin")) {
      std::printf("download  skipped: nginx did not start\n");
      return;
    }
    urls += (i ? "," : "") + seeds[i].base + "/";
  }
  const fs::path file = dir / "set.torrent";
  if (!shell("cd '" + www.string() + "' && mktorrent -l 20 -w '" + urls + "' -o '" + file.string() + "' Set >/dev/null")) {
    return;
  }
  // curl side by side: the four files at once, each from its own nginx, synced to disk.
  fs::create_directories(dir / "curl");
  std::string cmd;
  for (int i = 0; i < 4; ++i) {
    cmd += "curl -s " + seeds[i].base + "/Set/part" + std::to_string(i) + ".bin | dd of='" +
           (dir / "curl").string() + "/part" + std::to_string(i) + ".bin' bs=1M oflag=sync status=none & ";
  }
  cmd += "wait";
  auto c0 = Clock::now();
  shell(cmd);
  const double curl = secs(Clock::now() - c0);
  fs::remove_all(dir / "curl");

  auto s = kelvo::Session::create(config(dir / "dl"));
  if (!s) return;
  auto t = add(**s, readAll(file), "set");
  auto t0 = Clock::now();
  (void)t.start();
  bool ok = waitFor(t, TorrentStatus::seeding);
  const double torrent = secs(Clock::now() - t0);
  (void)(*s)->close();
  const double mb = 4.0 * double(kFile) / 1e6;
  if (!ok) {
    std::printf("download  failed\n");
    return;
  }
  std::printf("download  torrent %8.1f MB/s   curl|dd %8.1f MB/s   ratio %.2f (goal >= 0.8)\n", mb / torrent,
              mb / curl, curl / torrent);
}

void startAndVerify(const fs::path& dir) {
  constexpr int64_t kFile = int64_t(1) << 30;
  auto cfg = config(dir / "big");
  const fs::path data = fs::path(cfg.dataDir) / "big" / "Big";
  for (int i = 0; i < 4; ++i) {
    if (!randomFile(data / ("part" + std::to_string(i) + ".bin"), kFile)) return;
  }
  const fs::path file = dir / "big.torrent";
  if (!shell("cd '" + data.parent_path().string() + "' && mktorrent -l 22 -o '" + file.string() + "' Big >/dev/null")) {
    return;
  }
  std::string files;
  for (int i = 0; i < 4; ++i) files += " '" + (data / ("part" + std::to_string(i) + ".bin")).string() + "'";
  shell("cat" + files + " > /dev/null");  // warm, for both sides
  auto h0 = Clock::now();
  shell("sha1sum" + files + " > /dev/null");
  const double sha1sum = secs(Clock::now() - h0);

  auto s = kelvo::Session::create(cfg);
  if (!s) return;
  auto t = add(**s, readAll(file), "big");
  auto v0 = Clock::now();
  (void)t.start();
  bool ok = waitFor(t, TorrentStatus::seeding);
  const double verify = secs(Clock::now() - v0);
  (void)t.stop();
  ok = ok && waitFor(t, TorrentStatus::stopped);
  auto s0 = Clock::now();
  (void)t.start();
  ok = ok && waitFor(t, TorrentStatus::seeding);
  const double start = secs(Clock::now() - s0);
  const bool checked = t.stats().pieces.checked == 0;
  (void)(*s)->close();
  if (!ok) {
    std::printf("start/verify  failed\n");
    return;
  }
  const double mb = 4.0 * double(kFile) / 1e6;
  std::printf("start     4 GiB with a complete bitfield to Seeding: %.3f s (goal <= 1 s)%s\n", start,
              checked ? "" : " [verified again?]");
  std::printf("verify    torrent %8.1f MB/s   sha1sum %8.1f MB/s   ratio %.2f (goal >= 0.9)\n", mb / verify,
              mb / sha1sum, sha1sum / verify);
}

}  // namespace

int main() {
  if (!fs::exists("/usr/sbin/nginx") || std::system("command -v mktorrent >/dev/null") != 0) {
    std::printf("skipped: nginx or mktorrent is not installed\n");
    return 0;
  }
  std::string tmpl = (fs::temp_directory_path() / "kelvo-torrent-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  download(dir);
  startAndVerify(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
