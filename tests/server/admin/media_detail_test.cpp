// The administrator's media detail on a real database seeded row by row: the empty members
// of a bare media, stored JSON embedded or answered as null, the stem objects with their
// store and scores, the newest jobs of the listed kinds, the view of a file played as it is
// (a failed preparation; the on-the-fly heights against the source's rate, with the rooms
// above faked through their seams), and the search by path through the real server.
#include "server/admin/detail/media_detail.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "norm/caps.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/e2e.h"
#include "support/catalog_seed.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

using testing::mk;

// An embedded picture sits at index 0, ahead of the film itself, so code that took the first video
// stream blindly would answer mjpeg instead of h264. Indexes count every stream, while a stem's
// track counts the audio streams from 0: track 1 is the aac at index 3, hence the key "s3".
constexpr const char* kProbe = R"({"streams": [
  {"index": 0, "codec_type": "video", "codec_name": "mjpeg", "width": 600, "height": 900,
   "disposition": {"attached_pic": 1}},
  {"index": 1, "codec_type": "video", "codec_name": "h264", "width": 1920, "height": 1080},
  {"index": 2, "codec_type": "audio", "codec_name": "ac3", "channels": 6},
  {"index": 3, "codec_type": "audio", "codec_name": "aac", "channels": 2}],
  "format": {"duration": "600.0"}})";

// googletest builds a new fixture for each test, so rows do not carry over from one test to the
// next. Members are destroyed in reverse order: seed_ goes before t_, whose App holds the database
// the seed works on.
class MediaDetailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.app);
    // The detector is replaced so that the answer does not depend on the machine's encoders. The
    // lambda reads hardware_ when it is called, not when it is installed, which lets a test set
    // the flag after SetUp; libx264 is there in both cases.
    app().capsDetector = [this](App&, const std::string&, const norm::Capabilities*) {
      norm::Capabilities c;
      if (hardware_) c.encoders["h264_vaapi"] = true;
      c.encoders["libx264"] = true;
      return c;
    };
    seed_ = std::make_unique<cattest::Seed>(*app().db);
    store_ = seed_->exec("INSERT INTO stores(path, position, created_at) VALUES ('/stores/one', 0, 0)");
  }
  App& app() { return *t_.app; }
  cattest::Seed& seed() { return *seed_; }
  std::string fp(int64_t m) {
    std::string f;
    (void)app().db->queryRow("SELECT fp FROM media WHERE id = ?", m).scan(f);
    return f;
  }
  // The detail as a client reads it: written out whole and parsed back.
  base::Json detail(int64_t m) {
    auto d = mediaDetail(app(), m);
    // ASSERT_TRUE works only in functions that return void, so the error is recorded here and the
    // next line returns null before the failed result could be dereferenced.
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    if (!d) return nullptr;
    return base::Json::parse(base::Json(*d).dump());
  }

  bool hardware_ = false;
  testing::TempApp t_{"media-detail"};  // NOLINT
  std::unique_ptr<cattest::Seed> seed_;
  int64_t store_ = 0;
};

TEST_F(MediaDetailTest, ABareMediaAnswersEmptyListsAndNullPaths) {
  const int64_t m = seed().media();
  auto d = detail(m);
  EXPECT_EQ(d["id"], m);
  EXPECT_EQ(d["stems"], base::Json::array());
  EXPECT_EQ(d["jobs"], base::Json::array());
  EXPECT_TRUE(d["paths"].is_null());
  EXPECT_TRUE(d["parsed"].is_null()) << "parsed NULL";
  EXPECT_TRUE(d["analysis"].is_null());
  EXPECT_EQ(d["work"], "");
  EXPECT_EQ(d["profile"], "");
  EXPECT_EQ(d["type_profile"], "default");
  ASSERT_FALSE(d["profiles"].empty());
  EXPECT_EQ(d["profiles"][0], "default");
  EXPECT_TRUE(d["missing_subs"].is_array());
  EXPECT_TRUE(d["wanted_subs"].is_array());
  EXPECT_EQ(d["trans_langs"], base::Json::array());
  EXPECT_EQ(d["opensubtitles"], false);
  // These must be missing altogether, which is a different answer from the null of paths, parsed
  // and analysis or the empty string of work and profile.
  for (const char* absent : {"poster", "stt", "transcribing", "ai_model", "trans_source", "chapter_names",
                             "chapter_model", "direct", "ocr_model", "unnamed_chapters"})
    EXPECT_FALSE(d.contains(absent)) << absent;
  // Members in their order.
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // Only these first fifteen members have a fixed place; later ones may move without failing the
  // test. The size check comes first because the iterator arithmetic below it would otherwise run
  // past the end of a shorter list.
  const std::vector<std::string> head = {"id",          "rel_path",     "fp",         "paths",       "parsed",
                                         "analysis",    "duration",     "passes_done", "passes_total", "norm_state",
                                         "ident_state", "work",         "profile",    "stems",       "jobs"};
  ASSERT_GE(keys.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + long(head.size())), head);

  auto missing = mediaDetail(app(), 999999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found");
}

TEST_F(MediaDetailTest, StoredJSONIsEmbeddedOnlyWhenItParses) {
  const int64_t m = seed().media();
  // The first text is a whole object followed by the start of another member. Pasted unparsed into
  // the answer, it would close parsed early and add a stray "x"; only parsing to the end of the
  // text finds the damage. The second text is valid and shows that one bad column does not cost
  // the other.
  seed().exec("UPDATE media SET parsed = ?, analysis = ? WHERE id = ?", R"({"kind": "movie", "title": "Heat"}, "x": )",
              R"({"video": {"w": 1920}})", m);
  const int64_t lib = seed().source("/lib");
  // b.mkv goes in before a.mkv, so the expected list shows sorting by path and not the order of
  // insertion. Both rows carry the media's fp, which is what makes them its paths.
  seed().exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, '/lib/b.mkv', ?, 1, 0, 0), "
              "(?, '/lib/a.mkv', ?, 1, 0, 0)",
              lib, fp(m), lib, fp(m));
  auto d = detail(m);
  EXPECT_TRUE(d["parsed"].is_null()) << "a damaged text is never spliced into the answer";
  EXPECT_EQ(d["analysis"], base::Json::parse(R"({"video": {"w": 1920}})"));
  EXPECT_EQ(d["paths"], base::Json::parse(R"(["/lib/a.mkv", "/lib/b.mkv"])"));
}

TEST_F(MediaDetailTest, StemsCarryTheirStoreScoresAndRung) {
  const int64_t m = seed().media();
  seed().exec("UPDATE media SET passes_done = 0 WHERE id = ?", m);
  seed().exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, zprobe(?))", fp(m), kProbe);
  // bw_peak is in bits per second and comes out as kbps: 5400000 / 1000 = 5400. The stored pass 0
  // is shown as 1, and the members of rung inside info are lifted to the stem itself. Of the two
  // scores only vmaf is real; the 0 must make its member disappear.
  const int64_t video = seed().exec(
      "INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, width, height, bw_peak, info, vmaf, vmaf_display, "
      "created_at) VALUES (?, 'video', 0, ?, 'v', 1000, 'avc1.640028', 1920, 1080, 5400000, ?, 93.5, 0, 0)",
      m, store_, R"({"rung": {"height": 1080, "codec": "h264", "crf": 21, "max_kbps": 6000, "effort": 1},
                     "encoder": "libx264"})");
  const int64_t audio = seed().exec(
      "INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, channels, info, created_at) "
      "VALUES (?, 'audio', 0, ?, 'a', 10, 'mp4a.40.2', 'en', 2, ?, 0)",
      m, store_, R"({"track": 1, "audio": {"codec": "aac", "channels": 2, "kbps": 128, "light": true}})");
  auto stems = detail(m)["stems"];
  ASSERT_EQ(stems.size(), 2u);
  auto v = stems[0];
  SCOPED_TRACE(stems.dump());
  EXPECT_EQ(v["id"], video);
  EXPECT_EQ(v["pass"], 1) << "passes counted from 1";
  EXPECT_EQ(v["store"], "/stores/one");
  EXPECT_EQ(v["kbps"], 5400);
  EXPECT_EQ(v["encoder"], "libx264");
  EXPECT_EQ(v["crf"], 21);
  EXPECT_EQ(v["max_kbps"], 6000);
  EXPECT_EQ(v["effort"], 1);
  EXPECT_EQ(v["vmaf"], 93.5);
  EXPECT_FALSE(v.contains("vmaf_display")) << "0 is no score";
  EXPECT_FALSE(v.contains("track_key"));
  auto a = stems[1];
  EXPECT_EQ(a["id"], audio);
  EXPECT_EQ(a["store"], "/stores/one");
  EXPECT_EQ(a["light"], true);
  EXPECT_EQ(a["track_key"], "s3") << "the second audio stream of the probe";
  EXPECT_FALSE(a.contains("vmaf"));
  EXPECT_FALSE(a.contains("crf"));
}

TEST_F(MediaDetailTest, TheThirtyNewestJobsOfTheListedKinds) {
  const int64_t m = seed().media();
  // created_at runs from 0 to 31 along with the ids and the kinds alternate, so thirty jobs from
  // the newest down are 31 to 2, with 0 and 1 cut off and both kinds present.
  for (int i = 0; i < 32; ++i)
    seed().exec("INSERT INTO jobs(kind, ref, arg, state, created_at) VALUES (?, ?, '', 'done', ?)",
                i % 2 ? "qa" : "subs", m, i);
  // This job and the one of the other media have higher ids than the 32 above. If the kind or the
  // media were not filtered before the limit, jobs[0] would show 99.
  seed().exec("INSERT INTO jobs(kind, ref, arg, state, created_at) VALUES ('direct', ?, '', 'done', 99)", m);
  const int64_t other = seed().media();
  seed().exec("INSERT INTO jobs(kind, ref, arg, state, created_at) VALUES ('qa', ?, '', 'done', 99)", other);
  auto jobs = detail(m)["jobs"];
  ASSERT_EQ(jobs.size(), 30u);
  EXPECT_EQ(jobs[0]["created_at"], 31) << "the highest id first";
  EXPECT_EQ(jobs[29]["created_at"], 2);
  for (auto j : jobs) {
    EXPECT_EQ(j["ref"], m);
    EXPECT_EQ(j.value("error", ""), "");
    EXPECT_EQ(j.value("finished_at", int64_t(0)), 0);
  }
}

TEST_F(MediaDetailTest, AFileNotPreparedShowsItsFailedJob) {
  const int64_t m = seed().media();
  seed().exec("UPDATE media SET delivery = 'direct' WHERE id = ?", m);
  // The later job decides: its error is what failed shows, and the earlier one that ended done
  // does not make the file ready. The whole object is compared, so a further member would fail the
  // test too.
  seed().exec("INSERT INTO jobs(kind, ref, arg, state, error, created_at) VALUES ('direct', ?, '', 'done', '', 1), "
              "('direct', ?, '', 'failed', 'no keyframes', 2)",
              m, m);
  auto d = detail(m)["direct"];
  EXPECT_EQ(d, base::Json::parse(R"({"ready": false, "failed": "no keyframes", "audio": [], "live": [],
                                     "hardware": false})"));
}

TEST_F(MediaDetailTest, LiveHeightsLeaveOutRungsAboveThreeQuartersOfTheSource) {
  hardware_ = true;
  const int64_t m = seed().media();
  seed().exec("UPDATE media SET delivery = 'direct' WHERE id = ?", m);
  seed().exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, zprobe(?))", fp(m), kProbe);
  AdminSeams& s = adminSeams(app());
  // A description makes the file ready without any preparation having run. Its 8000 kbps is the
  // rate that the rungs below are measured against, and its stream numbers are the probe's
  // indexes.
  s.directDescription = [](App&, int64_t) -> std::optional<base::Json> {
    return base::Json::parse(R"({"video": {"stream": 1, "codec": "avc1.640028", "w": 1920, "h": 1080, "kbps": 8000},
                                 "audio": [{"stream": 3, "codec": "mp4a.40.2", "kbps": 128, "channels": 2}]})");
  };
  s.liveLadder = [](App&, int64_t) {
    auto rung = [](int height, int64_t kbps) {
      norm::Rung r;
      r.height = height;
      r.maxKbps = kbps;
      return r;
    };
    // 6000 is not above 0.75 × 8000; 7000 is. 1081 and 1080 both give 1080 against the source.
    return std::vector<norm::Rung>{rung(2160, 7000), rung(1081, 4000), rung(1080, 6000), rung(481, 1500)};
  };
  auto d = detail(m)["direct"];
  EXPECT_EQ(d["ready"], true);
  EXPECT_EQ(d["source"], "h264") << "the first video stream that is no attached picture";
  EXPECT_EQ(d["video"]["kbps"], 8000);
  ASSERT_EQ(d["audio"].size(), 1u);
  EXPECT_EQ(d["audio"][0]["source"], "aac");
  EXPECT_EQ(d["audio"][0]["key"], "s3");
  // The 2160 rung is out by its rate. 1081 and 1080 fall together into one 1080, 481 becomes 480,
  // and the list rises although the ladder was given from the top down.
  EXPECT_EQ(d["live"], base::Json::parse("[480, 1080]"));
  EXPECT_EQ(d["hardware"], true);
}

// The routes through the real server: a number that is none, the search with LIKE's own
// characters.
class MediaSearchE2E : public testing::ServerE2E {};

TEST_F(MediaSearchE2E, TheSearchMatchesItsTextAsWritten) {
  cattest::Seed seed(*app_->db);
  const int64_t half = seed.media(), fifty = seed.media(), under = seed.media(), other = seed.media();
  // Each pair differs where LIKE would see a wildcard: an unescaped 50% would also find "Fifty 50
  // 50", and an unescaped a_b would also find axb.
  seed.exec("UPDATE media SET rel_path = 'Films/50% off.mkv' WHERE id = ?", half);
  seed.exec("UPDATE media SET rel_path = 'Films/Fifty 50 50.mkv' WHERE id = ?", fifty);
  seed.exec("UPDATE media SET rel_path = 'Films/a_b.mkv' WHERE id = ?", under);
  seed.exec("UPDATE media SET rel_path = 'Films/axb.mkv' WHERE id = ?", other);
  auto get = [&](const std::string& path) {
    return call(mk("GET", path, {"X-Test-User: admin"}));
  };
  auto ids = [](const std::string& body) {
    std::vector<int64_t> out;
    for (const auto& r : base::Json::parse(body)) out.push_back(r["id"].get<int64_t>());
    return out;
  };
  auto r = get("/api/admin/media?q=50%25");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ids(r.body), std::vector<int64_t>{half});
  EXPECT_EQ(ids(get("/api/admin/media?q=a_b").body), std::vector<int64_t>{under});
  EXPECT_EQ(ids(get("/api/admin/media?q=FILMS").body), (std::vector<int64_t>{other, under, fifty, half}))
      << "newest first, letters in either case";
  auto row = base::Json::parse(get("/api/admin/media?q=axb").body)[0];
  // The doubled braces are fmt's escape for single ones; only the id is filled in. Comparing the
  // whole row also fixes that a search result carries these six members and no more.
  EXPECT_EQ(row, base::Json::parse(fmt::format(R"({{"id": {}, "rel_path": "Films/axb.mkv", "passes_done": 1,
      "passes_total": 1, "norm_state": "done", "ident_state": "matched"}})", other)));

  for (const char* path : {"/api/admin/media/abc", "/api/admin/media/999999"}) {
    auto nf = get(path);
    EXPECT_EQ(nf.status, 404) << path;
    EXPECT_EQ(base::Json::parse(nf.body).value("error", ""), "not found") << path;
  }
  auto one = get("/api/admin/media/" + std::to_string(half));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(base::Json::parse(one.body)["rel_path"], "Films/50% off.mkv");
}

}  // namespace
}  // namespace brindel::server
