// A wanted film to a played title through a running server: opentracker and aria2c on
// 127.0.0.1 seed a Matroska film made from lavfi sources, a FakeTorznab answers the film's search
// with its .torrent, and the administrator turns the acquisitions on and wants the film by the
// batch action "want". The pass searches and takes it, the engine downloads it from aria2c, the
// grab goes downloading, checking and done, and a viewer plays it; the engine has no DHT and
// asks no router. Prints the transfer time beside aria2c fetching the same torrent from the
// same seeder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "base/digest.h"
#include "db/read.h"
#include "db/settings.h"
#include "meta/tmdb.h"
#include "server/core/app.h"
#include "server/core/encodercaps.h"
#include "server/pipeline/normalize.h"
#include "server/torrents/engine.h"
#include "server/torrents/loopback.h"
#include "server/torrents/records.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/fakes.h"
#include "support/faketorznab.h"
#include "support/library_e2e.h"
#include "support/sharedcaps.h"
#include "support/netns.h"
#include "support/ports.h"
#include "swarm/kit.h"

namespace road_e2e {

using namespace brindel;
using brindel::testsupport::Answer;
using brindel::testsupport::Child;
using brindel::testsupport::eventually;
using brindel::testsupport::Seen;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRelease = "Glass.Harbour.2019.1080p.WEB-DL.x264-GRP";

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string bytesOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether something listens on 127.0.0.1:port, trying until the time passes.
bool listening(int port, std::chrono::seconds limit) {
  return eventually(
      [&] {
        return testsupport::runIn("", {"curl", "-s", "-o", "/dev/null", "--max-time", "2",
                                       "http://127.0.0.1:" + std::to_string(port) + "/"}) != 7;
      },
      limit);
}

class RoadE2E : public brindel::testing::LibraryE2E {
 protected:
  void beforeStart() override {
    testsupport::detectEncoders(*app_);
    testsupport::loopbackEngine(*app_);
    // No port mapping: the router is never asked.
    auto& e = server::engineOf(*app_);
    e.openPort = [](const base::Context&, std::string_view, int, std::string_view) -> base::Result<void> {
      return base::fail("port mapping off in this test");
    };
    e.closePort = [](const base::Context&, std::string_view, int) -> base::Result<void> { return {}; };
    // The signed-in stand-in's user (id 1), whose playbacks' sign-in checks find it.
    exec("INSERT OR IGNORE INTO users(id, username, name, role, created_at) VALUES (1, 'viewer', 'Viewer', 'user', 0)");
  }
  void SetUp() override {
    for (auto prog : {"aria2c", "opentracker", "transmission-create", "curl"})
      if (!kelvoswarm::haveProgram(prog)) GTEST_SKIP() << "missing program " << prog << " (scripts/deps.sh installs it)";
    stable_.emplace("BRINDEL_STABLE_SECONDS", "1");
    // Glass Harbour lasts one minute on this TMDB, so the one-minute film fits it.
    tmdb.svc.on("GET /3/movie/1001", [this](const Seen& s) {
      if (!tmdb.keyed(s)) return Answer::json({{"status_code", 7}}, 401);
      base::Json j = testsupport::fixtureJSON("tmdb/movie_1001.json");
      j["runtime"] = 1;
      return Answer::json(j);
    });
    LibraryE2E::SetUp();
    if (!app_->pipeline->runPass) GTEST_SKIP() << "this server has no encoder of passes";
    kit = fs::path(work.path) / "kit";
    fs::create_directories(kit);
    // opentracker gives up its rights once started: its files must be readable by anyone.
    ::chmod(work.path.c_str(), 0755);
    ::chmod(kit.c_str(), 0755);
  }
  void TearDown() override {
    if (HasFailure())
      for (auto& log : {kit / "opentracker.log", kit / "aria2.log", kit / "aria2.debug.log"})
        if (fs::exists(log)) ADD_FAILURE() << log << ":\n" << testsupport::tail(log);
    leecher.reset();
    seeder.reset();
    tracker.reset();
    LibraryE2E::TearDown();
    stable_.reset();
  }
  template <class T = int64_t, class... A>
  T value(std::string_view sql, const A&... args) {
    T v{};
    (void)app_->db->queryRow(sql, args...).scan(v);
    return v;
  }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app_->db->exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  http::testkit::Reply viewer(const std::string& path, std::vector<std::string> headers = {}) {
    headers.push_back("X-Test-User: viewer");
    return call(brindel::testing::mk("GET", path, std::move(headers), std::nullopt, 60000));
  }
  // A path of this server for an address in a playlist read at `from`.
  std::string resolved(const std::string& from, const std::string& uri) {
    if (uri.starts_with(base_)) return uri.substr(base_.size());
    if (uri.starts_with("/")) return uri;
    return from.substr(0, from.rfind('/') + 1) + uri;
  }

  // Starts opentracker on a free port of 127.0.0.1 for the hash; its announce address.
  std::string startTracker(const std::string& hashHex, int port) {
    {
      std::ofstream w(kit / "whitelist");
      w << hashHex << "\n";
    }
    {
      std::ofstream c(kit / "opentracker.conf");
      c << "listen.tcp_udp 127.0.0.1:" << port << "\n";
      c << "access.whitelist " << (kit / "whitelist").string() << "\n";
    }
    tracker = std::make_unique<Child>("", std::vector<std::string>{"opentracker", "-f", (kit / "opentracker.conf").string()},
                                      kit / "opentracker.log");
    return "http://127.0.0.1:" + std::to_string(port) + "/announce";
  }
  std::vector<std::string> aria2(const fs::path& dir, int port, const fs::path& torrent, const std::string& log) {
    return {"aria2c",
            "--dir=" + dir.string(),
            "--check-integrity=true",
            "--enable-dht=false",
            "--enable-dht6=false",
            "--bt-enable-lpd=false",
            "--enable-peer-exchange=false",
            "--disable-ipv6=true",
            "--listen-port=" + std::to_string(port),
            "--file-allocation=none",
            "--summary-interval=0",
            "--console-log-level=notice",
            "--log=" + (kit / log).string(),
            "--log-level=info",
            "--bt-require-crypto=false",
            "--bt-min-crypto-level=plain",
            torrent.string()};
  }

  fs::path kit;
  std::unique_ptr<Child> tracker, seeder, leecher;

 private:
  std::optional<testsupport::EnvVar> stable_;
};

TEST_F(RoadE2E, AWantedFilmIsSearchedTakenDownloadedSettledAndPlayed) {
  // The film: one minute of test picture in Matroska, above the 20 MiB floor of a film's file
  // by its sound, kept uncompressed (22 MiB of PCM): the server encodes a picture that is cheap
  // to encode, and the swarm still moves a file of that size.
  const fs::path content = kit / "content";
  fs::create_directories(content);
  const std::string name = std::string(kRelease) + ".mkv";
  fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=60", "-f", "lavfi", "-i",
                       "sine=frequency=440:duration=60:sample_rate=48000", "-c:v", "libx264", "-preset", "ultrafast",
                       "-ac", "2", "-c:a", "pcm_s32le", (content / name).string()});
  const auto size = fs::file_size(content / name);
  ASSERT_GT(size, uintmax_t(21) << 20) << "the film is too small";

  // opentracker binds its port shared (SO_REUSEPORT): on a port another test process may also
  // choose, the kernel could hand our announces to that process's tracker. A port of this
  // process's own block is taken by no other test process.
  const int trackerPort = testsupport::ownPortBlock() + testsupport::kPortBlock - 1;
  // The seeder's too: a port the kernel chose a moment ago can be its choice again for any
  // connection made meanwhile, and aria2c, failing to bind it, would seed nothing.
  const int seedPort = testsupport::ownPortBlock() + testsupport::kPortBlock - 2;
  // The .torrent, made for the tracker's address; its hash read back.
  const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
  const fs::path torrent = kit / "film.torrent";
  std::string out;
  ASSERT_EQ(testsupport::runIn("", {"transmission-create", "-o", torrent.string(), "-t", announce,
                                    (content / name).string()},
                               &out),
            0)
      << out;
  const std::string bytes = bytesOf(torrent);
  auto hash = kelvoswarm::infoHashOf(bytes);
  ASSERT_TRUE(hash);
  const std::string hashHex = base::hexLower(hash->data(), hash->size());
  ASSERT_EQ(startTracker(hashHex, trackerPort), announce);
  ASSERT_TRUE(tracker->started() && listening(trackerPort, 60s)) << testsupport::tail(kit / "opentracker.log");
  auto seeding = aria2(content, seedPort, torrent, "aria2.debug.log");
  seeding.insert(seeding.end() - 1, "--seed-ratio=0.0");  // seeds until stopped
  seeder = std::make_unique<Child>("", seeding, kit / "aria2.log");
  ASSERT_TRUE(seeder->started() && listening(seedPort, 60s)) << testsupport::tail(kit / "aria2.log");

  // The indexer answers every search with the film's release and serves its .torrent.
  // The indexer answers only the film's search by its TMDB id with the film's release (its
  // feed brings nothing) and serves its .torrent.
  testsupport::FakeTorznab torznab;
  torznab.serveTorrent(bytes);
  const testsupport::TorznabEntry entry{.title = kRelease, .guid = "road-1",
                                        .link = torznab.svc.base() + "/file/road-1", .size = std::to_string(size),
                                        .seeders = "1"};
  torznab.svc.on("GET /api", [&](const Seen& s) {
    if (s.param("t").value_or("") == "caps") return testsupport::xmlAnswer(testsupport::torznabCaps());
    if (s.param("tmdbid").value_or("") == "1001") return testsupport::xmlAnswer(testsupport::torznabRSS({entry}));
    return testsupport::xmlAnswer(testsupport::torznabRSS({}));
  });

  // The torrents land in the watched source; the engine does not share once done.
  server::TorrentSettings ts;
  ts.folders = {source.string()};
  ts.seed = "stop";
  ASSERT_TRUE(db::setSetting(*app_->db, "torrents", ts));
  watchSource();
  ASSERT_EQ(admin("PUT", "/api/admin/meta", base::Json{{"tmdb_key", tmdb.key}}.dump()).status, 200);
  ASSERT_EQ(admin("PUT", "/api/admin/acquisitions", R"({"on":true,"accept":true})").status, 200);
  exec("INSERT INTO indexers(kind, name, url, api_key, subs, caps, created_at) VALUES ('torznab', 'Fake', ?, '', "
       "'[]', ?, 1)",
       torznab.api(),
       R"({"search":true,"movie":["q","tmdbid"],"movie_cats":[2000],"tv":["q","season","ep"],"tv_cats":[5000]})");

  auto want = admin("POST", "/api/admin/tracking/batch",
                    R"({"action":"want","tmdb":[{"kind":"movie","id":1001,"title":"Glass Harbour"}]})");
  ASSERT_EQ(want.status, 200) << want.body;
  int64_t film = 0;
  ASSERT_TRUE(eventually([&] {
    film = value("SELECT id FROM works WHERE kind = 'movie' AND tmdb_id = 1001");
    return film > 0;
  }));

  // Searched by its TMDB id and taken: a grab downloading from aria2c.
  std::set<std::string> states;
  std::optional<std::chrono::steady_clock::time_point> taken, downloaded;
  const bool done = eventually(
      [&] {
        const std::string st = value<std::string>("SELECT state FROM grabs WHERE work_id = ? ORDER BY id LIMIT 1", film);
        if (!st.empty()) states.insert(st);
        if (!st.empty() && !taken) taken = std::chrono::steady_clock::now();
        if (!downloaded && value("SELECT COUNT(*) FROM torrents WHERE state IN ('done', 'seeding')") > 0)
          downloaded = std::chrono::steady_clock::now();
        return st == "done" || st == "failed" || st == "rejected";
      },
      1800s);
  ASSERT_TRUE(done) << "grab " << value<std::string>("SELECT state || ' ' || COALESCE(detail, '') FROM grabs")
                    << ", torrent " << value<std::string>("SELECT state || ' ' || COALESCE(error, '') FROM torrents")
                    << ", searches " << value("SELECT COUNT(*) FROM acq_log WHERE kind = 'search'")
                    << ", releases " << value<std::string>("SELECT group_concat(title || ' ' || COALESCE(refused, ''))"
                                                           " FROM releases");
  EXPECT_EQ(value<std::string>("SELECT state FROM grabs WHERE work_id = ?", film), "done")
      << value<std::string>("SELECT COALESCE(detail, '') FROM grabs");
  EXPECT_TRUE(states.count("downloading") || states.count("checking")) << "states seen: " << states.size();
  bool asked = false;
  for (const auto& s : torznab.searches()) asked = asked || s.param("tmdbid").value_or("") == "1001";
  EXPECT_TRUE(asked) << "no search by the TMDB id";

  EXPECT_EQ(value("SELECT wanted FROM works WHERE id = ?", film), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM tracking_searches WHERE work_id = ?", film), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM acq_log WHERE kind = 'wanted' AND work_id = ?", film), 1);
  EXPECT_EQ(value<std::string>("SELECT json_extract(data, '$.taken') FROM acq_log WHERE kind = 'search' AND "
                               "work_id = ? AND json_extract(data, '$.taken') IS NOT NULL",
                               film),
            kRelease);
  EXPECT_EQ(value("SELECT COUNT(*) FROM acq_log WHERE kind = 'grab' AND work_id = ?", film), 1);
  // The grab's end is journalled by the same call that moved it, just after the move.
  std::string ended;
  EXPECT_TRUE(eventually([&] {
    ended = value<std::string>("SELECT json_extract(data, '$.state') FROM acq_log WHERE kind = 'grab_end' AND "
                               "work_id = ?",
                               film);
    return !ended.empty();
  }));
  EXPECT_EQ(ended, "done");

  // A viewer plays the film: the answer, its playlists and its first segment.
  const int64_t media =
      value("SELECT m.id FROM media m JOIN placements p ON p.media_id = m.id JOIN slots sl ON sl.id = p.slot_id JOIN "
            "versions v ON v.id = sl.version_id JOIN cuts c ON c.id = v.cut_id WHERE c.title_id = ?",
            film);
  ASSERT_GT(media, 0);
  auto play = viewer("/api/play/file/" + std::to_string(media));
  ASSERT_EQ(play.status, 200) << play.body;
  auto j = base::parseJSON(play.body).value_or(base::Json::object());
  const std::string master = j.value("master", "");
  ASSERT_FALSE(master.empty()) << play.body;
  auto m = viewer(master);
  ASSERT_EQ(m.status, 200);
  std::string variant;
  for (const auto& line : linesOf(m.body))
    if (!line.empty() && line[0] != '#') {
      variant = resolved(master, line);
      break;
    }
  ASSERT_FALSE(variant.empty()) << m.body;
  auto v = viewer(variant);
  ASSERT_EQ(v.status, 200) << variant;
  std::string segment, range;
  for (const auto& line : linesOf(v.body)) {
    if (line.starts_with("#EXT-X-BYTERANGE:")) {
      const std::string r = line.substr(17);
      const auto at = r.find('@');
      const int64_t len = std::stoll(r.substr(0, at));
      const int64_t off = at == std::string::npos ? 0 : std::stoll(r.substr(at + 1));
      range = "Range: bytes=" + std::to_string(off) + "-" + std::to_string(off + len - 1);
    } else if (!line.empty() && line[0] != '#') {
      segment = resolved(variant, line);
      break;
    }
  }
  ASSERT_FALSE(segment.empty()) << v.body;
  auto seg = viewer(segment, range.empty() ? std::vector<std::string>{} : std::vector<std::string>{range});
  EXPECT_TRUE(seg.status == 200 || seg.status == 206) << seg.status << " " << segment;
  EXPECT_FALSE(seg.body.empty());

  // The same torrent fetched by aria2c from the same seeder, for the ratio.
  ASSERT_TRUE(taken && downloaded);
  const double ours = std::chrono::duration<double>(*downloaded - *taken).count();
  const fs::path fetched = kit / "fetched";
  fs::create_directories(fetched);
  int leechPort = testsupport::freePort();
  while (leechPort == seedPort || leechPort == trackerPort) leechPort = testsupport::freePort();
  auto argv = aria2(fetched, leechPort, torrent, "aria2.leech.log");
  argv.insert(argv.end() - 1, "--seed-time=0");
  const auto t0 = std::chrono::steady_clock::now();
  argv.insert(argv.begin(), {"timeout", "600"});
  ASSERT_EQ(testsupport::runIn("", argv, &out), 0) << out;
  const double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(bytesOf(fetched / name) == bytesOf(content / name));
  std::printf("road: %.1f MiB; the engine's download (from the take) %.2f s, aria2c's %.2f s; ratio %.2f\n",
              double(size) / (1 << 20), ours, theirs, theirs > 0 ? ours / theirs : 0.0);
}

}  // namespace road_e2e
