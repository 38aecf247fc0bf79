// A playback from admission to the bytes over the real server: a 20 s 720p film with English
// and French sound and English subtitles, its two video rungs, both audio tracks and the
// subtitles committed into a store as a pass commits them; then the admission's answer, the
// master playlist, ffmpeg playing the whole HLS presentation as a client, and byte ranges.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "e2e.h"
#include "support/catalog_seed.h"
#include "ff/cmd.h"
#include "ff/fixtures.h"
#include "server/images/chapters.h"
#include "server/library/stores.h"
#include "server/pipeline/commit.h"
#include "server/pipeline/media.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/playback/stems.h"

namespace playback_e2e_test {
namespace {

using namespace brindel;
namespace fs = std::filesystem;
using brindel::testing::mk;

// The pass outputs, made once: 720p and 360p H.264 in fragmented MP4 (one fragment a
// second), English and French AAC, English WebVTT.
struct Renditions {
  fftest::TempDir dir;
  std::string v720, v360, eng, fra, vtt;
  Renditions() {
    const std::vector<std::string> frag = {"-movflags", "frag_keyframe+empty_moov+default_base_moof"};
    auto out = [&](std::vector<std::string> a, const std::string& name) {
      a.insert(a.end(), frag.begin(), frag.end());
      a.push_back(dir.file(name));
      fftest::ffmpegOrDie(a);
      return dir.file(name);
    };
    auto video = [&](const std::string& size, const std::string& rate, const std::string& name) {
      return out({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25:duration=20", "-c:v", "libx264", "-preset",
                  "ultrafast", "-profile:v", "high", "-pix_fmt", "yuv420p", "-g", "25", "-keyint_min", "25", "-b:v",
                  rate, "-maxrate", rate, "-bufsize", rate},
                 name);
    };
    v720 = video("1280x720", "1500k", "video_0.mp4");
    v360 = video("640x360", "500k", "video_1.mp4");
    auto tone = [&](const std::string& freq, const std::string& name) {
      return out({"-f", "lavfi", "-i", "sine=frequency=" + freq + ":duration=20", "-ac", "2", "-c:a", "aac", "-b:a",
                  "128k"},
                 name);
    };
    eng = tone("440", "audio_0_aac.mp4");
    fra = tone("660", "audio_1_aac.mp4");
    vtt = dir.file("sub_3.vtt");
    fftest::writeFile(vtt, "WEBVTT\n\n00:01.000 --> 00:04.000\nHello\n\n00:10.000 --> 00:12.000\nGoodbye\n");
  }
};
const Renditions& made() {
  static Renditions r;
  return r;
}

// This ffmpeg's HLS demuxer checks segment extensions (a security update of 5.1 and later).
class PlaybackE2E : public brindel::testing::ServerE2E {
 protected:
  void beforeStart() override {
    // The signed-in stand-in's user (id 1), so that its playbacks' sign-in checks find it.
    exec("INSERT INTO users(id, username, name, role, created_at) VALUES (1, 'viewer', 'Viewer', 'user', 0)");
    store = work.file("store");
    fs::create_directories(store + "/media");
    storeId = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", store);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('0123456789abcdef0123456789abcdef01234567', 1, 0)");
    media = exec(
        "INSERT INTO media(fp, rel_path, duration, width, height, analysis, created_at, updated_at) VALUES "
        "('0123456789abcdef0123456789abcdef01234567', 'Films/Test (2020).mkv', 20, 1280, 720, '{\"fps\":\"25/1\"}', "
        "0, 0)");
    // Identified: placed in a film of the library, which is what lets viewers see it.
    cattest::Seed(*app_->db).filmOf(media, "Test", false);
  }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... a) {
    auto r = app_->db->exec(sql, a...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // Commits the renditions as pass 0 and records it.
  void encode() {
    // Not a job's work folder ("job-N"): the start's clean-up removes those of jobs that do
    // not run, and it may come after this.
    const std::string workDir = store + "/.brindel-tmp/made-pass";
    fs::create_directories(workDir);
    auto copy = [&](const std::string& from) {
      std::string to = workDir + "/" + fs::path(from).filename().string();
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
      return to;
    };
    norm::PassResult r;
    auto rung = [&](const std::string& file, int w, int h, int kbps) {
      norm::VideoTarget v;
      v.rung = {.height = h, .codec = "h264", .crf = 23, .maxKbps = kbps};
      v.W = w;
      v.H = h;
      v.dynamic = "sdr";
      v.encoder = {"libx264", "h264", "software"};
      v.file = copy(file);
      r.video.push_back(v);
    };
    rung(made().v720, 1280, 720, 1500);
    rung(made().v360, 640, 360, 500);
    auto sound = [&](const std::string& file, int track, const std::string& lang, bool def) {
      norm::AudioTarget a;
      a.track = track;
      a.stream = track + 1;
      a.lang = lang;
      a.rung = {.codec = "aac", .channels = 2, .kbps = 128};
      a.isDefault = def;
      a.file = copy(file);
      r.audio.push_back(a);
    };
    sound(made().eng, 0, "eng", true);
    sound(made().fra, 1, "fra", false);
    norm::SubTarget s;
    s.stream = 3;
    s.lang = "eng";
    s.kind = "vtt";
    s.codec = "subrip";
    s.file = copy(made().vtt);
    r.subs.push_back(s);
    auto m = server::loadMedia(*app_, media);
    ASSERT_TRUE(m);
    auto st = server::getStore(*app_, storeId);
    ASSERT_TRUE(st);
    auto p = server::loadProfile(*app_, "default");
    ASSERT_TRUE(p);
    auto c = server::commitPass(*app_, *m, *p, 0, *st, r, std::nullopt);
    ASSERT_TRUE(c) << c.error().message();
    exec("UPDATE media SET passes_done = 1 WHERE id = ?", media);
  }
  http::testkit::Reply get(const std::string& path, std::vector<std::string> headers = {}) {
    return call(mk("GET", path, std::move(headers), std::nullopt, 60000));
  }
  base::Json admit(const std::string& query = "") {
    auto r = get("/api/play/file/" + std::to_string(media) + query, {"X-Test-User: viewer"});
    EXPECT_EQ(r.status, 200) << r.body;
    return base::parseJSON(r.body).value_or(base::Json::object());
  }

  fftest::TempDir work;
  std::string store;
  int64_t storeId = 0, media = 0;
};

TEST_F(PlaybackE2E, AnEncodedFilmPlaysFromAdmissionToTheBytes) {
  // Before its first pass: 404 to a viewer, 409 to the administrator's preview.
  auto early = get("/api/play/file/" + std::to_string(media), {"X-Test-User: viewer"});
  EXPECT_EQ(early.status, 404);
  EXPECT_EQ(base::parseJSON(early.body).value()["error"], "not found");
  auto preview = get("/api/play/file/" + std::to_string(media) + "?preview=1", {"X-Test-User: admin"});
  EXPECT_EQ(preview.status, 409);
  EXPECT_EQ(base::parseJSON(preview.body).value()["error"], "This file cannot be played yet: it is being prepared.");

  encode();
  auto j = admit();
  const std::string tok = j["token"];
  ASSERT_FALSE(tok.empty());
  EXPECT_EQ(j["master"], "/hls/" + tok + "/master.m3u8");
  ASSERT_EQ(j["audio"].size(), 2u) << j.dump();
  EXPECT_EQ(j["subs"].size(), 1u) << j.dump();
  EXPECT_TRUE(j["chapters"].is_array());
  EXPECT_EQ(j["rungs"].size(), 2u) << j.dump();

  auto m = get(j["master"].get<std::string>());
  ASSERT_EQ(m.status, 200);
  EXPECT_TRUE(m.body.starts_with("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS")) << m.body;
  EXPECT_NE(m.body.find("GROUP-ID=\"aac\""), std::string::npos) << m.body;

  // ffmpeg as an HLS client, with its default options (which check the extension of every
  // segment address), reads every stream of the presentation.
  const std::string url = base_ + j["master"].get<std::string>();
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-v", "error"};
  args.insert(args.end(), {"-i", url, "-map", "0", "-c", "copy", "-f", "null", "-"});
  ff::Cmd cmd(base::background(), fftest::realFFmpeg(), args);
  auto out = cmd.combinedOutput();
  EXPECT_TRUE(out.status) << (out.status ? "" : out.status.error().message()) << ": " << out.text;
  EXPECT_TRUE(out.text.empty()) << out.text;

  // The bytes of the 720p rendition by ranges.
  const int64_t top = j["rungs"][1]["id"];
  const std::string bytes = "/s/" + tok + "/" + std::to_string(top);
  auto r = get(bytes, {"Range: bytes=0-99"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), 100u);
  auto lastMod = r.header("last-modified");
  EXPECT_FALSE(lastMod.empty());
  auto two = get(bytes, {"Range: bytes=0-99,200-299"});
  EXPECT_EQ(two.status, 206);
  EXPECT_TRUE(two.header("content-type").starts_with("multipart/byteranges")) << two.header("content-type");
  auto whole = get(bytes, {"Range: bytes=0-99", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT"});
  EXPECT_EQ(whole.status, 200);
  EXPECT_GT(whole.body.size(), 100u);
  auto same = get(bytes, {"Range: bytes=0-99", "If-Range: " + lastMod});
  EXPECT_EQ(same.status, 206);
  auto head = call(mk("HEAD", bytes));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(whole.body.size()));
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(get(bytes, {"If-Modified-Since: " + lastMod}).status, 304);

  // A device without H.264 gets nothing it can play, and the administrator hears of it.
  auto hevc = get("/api/play/file/" + std::to_string(media) + "?caps=%7B%22video%22%3A%5B%22hvc1%22%5D%7D",
                  {"X-Test-User: viewer"});
  EXPECT_EQ(hevc.status, 415);
  EXPECT_EQ(base::parseJSON(hevc.body).value()["error"], "This title cannot be played on this device.");
  std::string cause;
  EXPECT_TRUE(app_->db->queryRow("SELECT cause FROM playback_incidents ORDER BY id DESC LIMIT 1").scan(cause));
  EXPECT_EQ(cause, "no_rendition");
}

// The play answer lists the file's chapters with the pictures that match them and the names a
// model gave them, and asks for the pictures it lacks.
TEST_F(PlaybackE2E, FileChaptersComeWithTheirPicturesAndNames) {
  encode();
  exec("UPDATE media SET chapters = ? WHERE id = ?",
       std::string(R"([{"start":0,"end":4,"title":"Chapter 1"},{"start":4,"end":10,"title":"Chapter 2"},)"
                   R"({"start":10,"end":20,"title":"Chapter 3"}])"),
       media);
  exec("UPDATE media SET chapter_names = ? WHERE id = ?",
       std::string(R"({"model":"m","starts":[0,4.2,10],"names":{"en":["Dawn","Noon","Dusk"]}})"), media);
  std::vector<int64_t> pics;
  for (auto [i, at] : std::vector<std::pair<int, double>>{{0, 2}, {1, 6}, {2, 12}})
    pics.push_back(exec("INSERT INTO artwork(owner, owner_id, kind, src, state, position, created_at) "
                        "VALUES ('media', ?, 'chapter', ?, 'ready', ?, 0)",
                        media, server::chapterPicPath(*app_, media, i, at), i));
  auto j = admit();
  ASSERT_EQ(j["chapters"].size(), 3u) << j.dump();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(j["chapters"][i]["image"], pics[i]) << j.dump();
  EXPECT_EQ(j["chapters"][1]["title"], "Chapter 2");
  EXPECT_EQ(j["chapter_names"]["en"][2], "Dusk");
  int64_t asked = -1;
  ASSERT_TRUE(app_->db->queryRow("SELECT COUNT(*) FROM jobs WHERE kind = 'chapframes'").scan(asked));
  EXPECT_EQ(asked, 0) << "nothing is missing";

  exec("DELETE FROM artwork WHERE id = ?", pics[2]);
  j = admit();
  EXPECT_FALSE(j["chapters"][2].contains("image")) << j.dump();
  ASSERT_TRUE(app_->db->queryRow("SELECT COUNT(*) FROM jobs WHERE kind = 'chapframes' AND ref = ?", media).scan(asked));
  EXPECT_EQ(asked, 1) << "the missing picture is asked for";
}

}  // namespace
}  // namespace playback_e2e_test
