// Downloads on a running server: what may be chosen (superseded and picture stems left out,
// labels in the viewer's language), the checks of a choice and the file's name, one shared
// file per choice made by a real ffmpeg (counted by a wrapper placed first), the tracks,
// tags and dispositions of that file, the link's refusals and its byte ranges, the room a
// remux needs, the progress, and the sweep of unused files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonvalue.h"
#include "ff/fixtures.h"
#include "ff/tools.h"
#include "play_fixture.h"
#include "server/downloads/files.h"
#include "server/downloads/options.h"
#include "server/library/stores.h"
#include "server/pipeline/superseded.h"
#include "server/playback/plays.h"
#include "server/playback/token.h"
#include "support/catalog_seed.h"
#include "support/eventually.h"

namespace {

using namespace playtest;

TEST(DownloadNames, NamesLinksLanguagesAndCodecs) {
  struct {
    std::string title, label, container, want;
  } names[] = {
      {"Who?/What", "1080p H.264", "mkv", "Who What - 1080p H.264.mkv"},
      {"Le Film", "1080p H.264 HDR - fr+en", "mkv", "Le Film - 1080p H.264 HDR - fr+en.mkv"},
      {"  \"Quoted\"\r\nTitle|", "720p", "mp4", "Quoted Title  - 720p.mp4"},  // the space after | is kept
      {std::string("a\0b", 3), "x", "mkv", "a b - x.mkv"},
  };
  for (const auto& n : names) EXPECT_EQ(server::downloadName(n.title, n.label, n.container), n.want) << n.title;

  EXPECT_EQ(server::urlPathEscape("100% a#b?c é"), "100%25%20a%23b%3Fc%20é");
  EXPECT_EQ(server::urlPathEscape("%20"), "%2520") << "an escape's own % is not escaped again";

  struct {
    const char* tag;
    const char* want;
  } langs[] = {{"pt-BR", "por"}, {"fr", "fre"}, {"de-CH", "ger"}, {"gsw", "gsw"}, {"", "und"}, {"xx", "und"}, {"e1x", "und"}};
  for (const auto& l : langs) EXPECT_EQ(server::lang3(l.tag), l.want) << l.tag;

  struct {
    const char* codec;
    const char* want;
  } codecs[] = {{"ec-3", "eac3"}, {"ac-3", "eac3"}, {"hev1.2.4", "hevc"}, {"ec-3.1", "ec-3.1"}, {"av", "av"},
                {"av01.0.08M.08", "av1"}, {"avc1.64001f", "h264"}, {"mp4a.40.2", "aac"}};
  for (const auto& c : codecs) EXPECT_EQ(server::codecFamily(c.codec), c.want) << c.codec;
}

class Downloads : public PlayServer {
 protected:
  void SetUp() override {
    PlayServer::SetUp();
    // Viewers may download only files placed in a title they may see.
    cattest::Seed(*app_->db).filmOf(kFilm, "Film");
    // The fixture's two 180p videos of pass 0 are superseded by a video of pass 1.
    fs::copy_file(fragmented(), store + "/media/fp/pass1.mp4");
    later = stemWith(kFilm, "video", 1, "media/fp/pass1.mp4", "avc1.64000d", "", 180, "{}");
    original = stemWith(kFilm, "original", 0, "media/fp/video.mp4", "avc1.64000d", "", 180, R"({"orig_kind":"video"})");
    (void)stemWith(kFilm, "original", 0, "media/fp/sub.vtt", "subrip", "en", 0, R"({"orig_kind":"sub"})");
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "aac", "-ac", "2",
                         store + "/media/fp/en.m4a"});
    english = stemWith(kFilm, "audio", 0, "media/fp/en.m4a", "mp4a.40.2", "en", 0, "{}", 2);
    french = stemWith(kFilm, "audio", 0, "media/fp/en.m4a", "mp4a.40.2", "fr", 0, R"({"night":true})", 2);
    light = stemWith(kFilm, "audio", 0, "media/fp/en.m4a", "mp4a.40.2", "fr", 0, R"({"audio":{"light":true}})", 2);
    fftest::writeFile(store + "/media/fp/forced.vtt", "WEBVTT\n\n00:00.500 --> 00:01.500\nForced\n");
    forced = stemWith(kFilm, "sub", 0, "media/fp/forced.vtt", "vtt", "fr", 0, R"({"forced":true})");
    fftest::writeFile(store + "/media/fp/styled.ass",
                      "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize\n"
                      "Style: Default,Arial,20\n\n[Events]\nFormat: Layer, Start, End, Style, Text\n"
                      "Dialogue: 0,0:00:00.00,0:00:01.00,Default,Styled\n");
    styled = stemWith(kFilm, "sub", 0, "media/fp/styled.ass", "ass", "en", 0, "{}");
    pictures = stemWith(kFilm, "sub", 0, "media/fp/sub.vtt", "pack", "en", 0, "{}");
    exec("UPDATE stems SET lang = 'en' WHERE id = ?", vtt);
  }
  int64_t stemWith(int64_t media, const std::string& kind, int pass, const std::string& path, const std::string& codec,
                   const std::string& lang, int h, const std::string& info, int channels = 0) {
    const int64_t size = static_cast<int64_t>(fs::file_size(store + "/" + path));
    return exec(
        "INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, width, height, channels, info, "
        "bw_avg, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 128000, 0)",
        media, kind, pass, storeId, path, size, codec, lang, h * 16 / 9, h, channels, info);
  }
  // ffprobe's streams of a file.
  static base::Json probeStreams(const std::string& file) {
    auto got = ff::command(base::background(), fftest::realFFprobe(), {"-v", "error", "-show_streams", "-of", "json", file})
                   .output();
    EXPECT_TRUE(got.status) << file;
    return base::parseJSON(got.text).value_or(base::Json()).value("streams", base::Json::array());
  }
  base::Json json(const http::testkit::Reply& r) { return base::parseJSON(r.body).value_or(base::Json()); }
  http::testkit::Reply post(const std::string& path, const base::Json& body, const std::string& user = "2") {
    return call(mk("POST", path, {"X-Test-User: " + user, "X-Brindel: 1", "Content-Type: application/json"},
                   base::dumpJSON(body)));
  }
  // The ids of a list of offered tracks, and their labels.
  static std::vector<int64_t> ids(const base::Json& list) {
    std::vector<int64_t> out;
    for (const auto& t : list) out.push_back(t.at("stem_id").get<int64_t>());
    return out;
  }
  static std::vector<std::string> labels(const base::Json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.at("label").get<std::string>());
    return out;
  }
  // Waits, on observed state, until the download's file is ready (or failed): the last
  // answer of the progress route, or the first refusal it gives. The limit of ten minutes
  // only ends a remux that hangs, never one slowed by a loaded machine; an answer that did
  // not arrive in time is asked again.
  base::Json waitReady(int64_t id, const std::string& user = "2") {
    base::Json p;
    brindel::testsupport::eventually(
        [&] {
          auto r = get("/api/download/progress/" + std::to_string(id), {"X-Test-User: " + user});
          if (r.status == 0) return false;
          p = json(r);
          return r.status != 200 || p.value("ready", false) || p.contains("error");
        },
        std::chrono::minutes(10), 10ms);
    return p;
  }

  int64_t later = 0, original = 0, english = 0, french = 0, light = 0, forced = 0, styled = 0, pictures = 0;
};

// The offered tracks: no superseded video, the original video with its mark, no picture
// subtitles and no original of another kind; labels and suffixes in the viewer's language.
TEST_F(Downloads, OptionsOfAMedia) {
  auto r = get("/api/download/11", {"X-Test-User: 2"});
  ASSERT_EQ(r.status, 200) << r.body;
  base::Json o = json(r);
  EXPECT_EQ(ids(o["video"]), (std::vector<int64_t>{original, later}));
  EXPECT_EQ(labels(o["video"]), (std::vector<std::string>{"180p H.264 (original)", "180p H.264"}));
  EXPECT_TRUE(o["video"][0].value("original", false));
  EXPECT_EQ(o["video"][1].value("codec", ""), "h264");
  EXPECT_EQ(o["video"][1].value("kbps", 0), 128);
  EXPECT_EQ(ids(o["audio"]), (std::vector<int64_t>{english, french, light}));
  EXPECT_EQ(ids(o["subs"]), (std::vector<int64_t>{vtt, forced, styled})) << "no picture subtitles";
  EXPECT_FALSE(o.contains("versions")) << "a media on one slot at most offers no versions";
  EXPECT_EQ(o["subs"][2].value("kind", ""), "ass");

  struct {
    const char* ui;
    std::vector<std::string> audio, subs;
  } rows[] = {
      {"en", {"English AAC 2.0", "French AAC 2.0 (night)", "French AAC 2.0 (light)"},
       {"English", "French (forced)", "English (styled)"}},
      {"frr", {"English AAC 2.0", "French AAC 2.0 (night)", "French AAC 2.0 (light)"},
       {"English", "French (forced)", "English (styled)"}},
      {"fr-CA", {"Anglais AAC 2.0", "Français AAC 2.0 (nuit)", "Français AAC 2.0 (léger)"},
       {"Anglais", "Français (forcés)", "Anglais (stylés)"}},
  };
  for (const auto& row : rows) {
    exec("UPDATE users SET ui_lang = ? WHERE id = 2", row.ui);
    base::Json got = json(get("/api/download/11", {"X-Test-User: 2"}));
    EXPECT_EQ(labels(got["audio"]), row.audio) << row.ui;
    EXPECT_EQ(labels(got["subs"]), row.subs) << row.ui;
  }

  exec("UPDATE users SET limits = '{\"no_download\":true}' WHERE id = 2");
  r = get("/api/download/11", {"X-Test-User: 2"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json(r).value("error", ""), "downloads are not allowed for this account");
  EXPECT_EQ(get("/api/download/999", {"X-Test-User: 1"}).status, 404) << "a media the user may not see";
}

// The checks of a choice, and the file names and containers they give.
TEST_F(Downloads, ChoicesAndNames) {
  struct {
    base::Json body;
    int status;
    std::string error, name;
  } rows[] = {
      {{{"video", vtt}}, 400, "choose a video rendition", ""},
      {{{"video", video}}, 400, "choose a video rendition", ""},  // superseded
      {{{"video", later}, {"audio", {english, vtt}}}, 400, "invalid audio track", ""},
      {{{"video", later}, {"subs", {english}}}, 400, "invalid subtitles", ""},
      {{{"video", later}, {"subs", {pictures}}}, 400, "invalid subtitles", ""},
      // Numbers that are no stem id: refused before any of them is converted.
      {{{"video", 1e300}}, 400, "invalid request: video must be a whole number", ""},
      {{{"video", -1e300}}, 400, "invalid request: video must be a whole number", ""},
      {{{"video", 1.5}}, 400, "invalid request: video must be a whole number", ""},
      {{{"video", 18446744073709551615ull}}, 400, "invalid request: video must be a whole number", ""},
      {{{"video", later}, {"audio", {1e19}}}, 400, "invalid request: audio must be a list of whole numbers", ""},
      {{{"video", later}, {"subs", {-0.5}}}, 400, "invalid request: subs must be a list of whole numbers", ""},
      {{{"video", later}, {"audio", {french, english}}, {"container", "mkv"}}, 200, "",
       "Film - 180p H.264 - fr+en.mkv"},
      {{{"video", later}, {"container", "avi"}}, 200, "", "Film - 180p H.264.mkv"},
      {{{"video", later}, {"subs", {styled}}, {"container", "MP4"}}, 200, "", "Film - 180p H.264.mkv"},
      {{{"video", later}, {"subs", {styled, vtt}}, {"container", "mp4"}}, 200, "", "Film - 180p H.264.mp4"},
  };
  for (const auto& row : rows) {
    auto r = post("/api/download/11", row.body);
    ASSERT_EQ(r.status, row.status) << row.body.dump() << ": " << r.body;
    base::Json j = json(r);
    if (row.status != 200) {
      EXPECT_EQ(j.value("error", ""), row.error) << row.body.dump();
      continue;
    }
    EXPECT_EQ(j.value("name", ""), row.name);
    const std::string url = j.value("url", "");
    EXPECT_TRUE(url.starts_with("/dl/")) << url;
    EXPECT_TRUE(url.ends_with("/" + server::urlPathEscape(row.name))) << url;
    auto held = server::heldSelection(*app_, j.value("id", int64_t{0}));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->user, 2);
    EXPECT_EQ(held->name, row.name);
  }
  // mp4 drops the styled subtitles without a word; MP4 is Matroska and keeps them.
  auto mp4 = server::heldSelection(*app_, json(post("/api/download/11", rows[14].body)).value("id", int64_t{0}));
  ASSERT_TRUE(mp4);
  EXPECT_EQ(mp4->stems, (std::vector<int64_t>{later, vtt}));
  auto mkv = server::heldSelection(*app_, json(post("/api/download/11", rows[13].body)).value("id", int64_t{0}));
  ASSERT_TRUE(mkv);
  EXPECT_EQ(mkv->stems, (std::vector<int64_t>{later, styled}));
  EXPECT_EQ(post("/api/download/11", base::Json::array()).status, 400);
}

// Two users choosing the same stems share one file and one ffmpeg run; another order makes
// another file. The file holds the stems in order with their language tags, the forced
// disposition on the second subtitle, SubRip in Matroska and mov_text in MP4.
TEST_F(Downloads, OneRemuxPerChoiceAndItsTracks) {
  fftest::TempDir tools;
  fs::create_directories(tools.file("runs"));
  // Only remuxes are counted (not the listings ffmpeg is asked for).
  fftest::fakeTool(tools.path, "ffmpeg",
                   "case \"$*\" in *-map*) touch " + tools.file("runs") + "/$$;; esac\nexec " + fftest::realFFmpeg() +
                       " \"$@\"\n");
  fs::create_symlink(fftest::realFFprobe(), tools.file("ffprobe"));
  ASSERT_TRUE(app_->tools->locate(tools.path));
  auto runs = [&] { return std::distance(fs::directory_iterator(tools.file("runs")), fs::directory_iterator()); };

  const base::Json choice = {{"video", later}, {"audio", {french, english}}, {"subs", {vtt, forced}}, {"container", "mkv"}};
  base::Json first = json(post("/api/download/11", choice, "2"));
  base::Json second = json(post("/api/download/11", choice, "1"));
  ASSERT_TRUE(first.contains("id") && second.contains("id")) << first.dump() << second.dump();
  EXPECT_NE(first["id"], second["id"]);
  const base::Json firstDone = waitReady(first["id"].get<int64_t>(), "2");
  EXPECT_EQ(firstDone.value("progress", 0.0), 1.0) << firstDone.dump();
  const base::Json secondDone = waitReady(second["id"].get<int64_t>(), "1");
  EXPECT_TRUE(secondDone.value("ready", false)) << secondDone.dump();
  EXPECT_EQ(runs(), 1) << "one file for both";
  EXPECT_EQ(json(get("/api/download/progress/" + std::to_string(first["id"].get<int64_t>()), {"X-Test-User: 1"}))
                .value("error", ""),
            "not found")
      << "another user's download";

  base::Json reordered = choice;
  reordered["audio"] = {english, french};
  base::Json third = json(post("/api/download/11", reordered));
  EXPECT_TRUE(waitReady(third["id"].get<int64_t>()).value("ready", false));
  EXPECT_EQ(runs(), 2) << "another order, another file";

  auto held = server::heldSelection(*app_, first["id"].get<int64_t>());
  ASSERT_TRUE(held);
  const std::string file = server::dlPath(*app_, *held);
  base::Json streams = probeStreams(file);
  ASSERT_EQ(streams.size(), 5u) << streams.dump();
  std::vector<std::string> kinds, tags, codecs;
  for (const auto& s : streams) {
    kinds.push_back(s.value("codec_type", ""));
    tags.push_back(s.contains("tags") ? s["tags"].value("language", "") : "");
    codecs.push_back(s.value("codec_name", ""));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"video", "audio", "audio", "subtitle", "subtitle"}));
  tags.erase(tags.begin());  // the video has no language of its own
  EXPECT_EQ(tags, (std::vector<std::string>{"fre", "eng", "eng", "fre"}));
  EXPECT_EQ(codecs[3], "subrip");
  EXPECT_EQ(streams[3]["disposition"].value("forced", 1), 0);
  EXPECT_EQ(streams[4]["disposition"].value("forced", 0), 1) << "the second subtitle's disposition";

  base::Json inMP4 = json(post("/api/download/11", {{"video", later}, {"subs", {vtt}}, {"container", "mp4"}}));
  EXPECT_TRUE(waitReady(inMP4["id"].get<int64_t>()).value("ready", false));
  auto mp4 = server::heldSelection(*app_, inMP4["id"].get<int64_t>());
  ASSERT_TRUE(mp4);
  base::Json s2 = probeStreams(server::dlPath(*app_, *mp4));
  ASSERT_EQ(s2.size(), 2u) << s2.dump();
  EXPECT_EQ(s2[1].value("codec_name", ""), "mov_text");
}

// The link: the file with its name, byte ranges, the refusals of other tokens, and what a
// restart leaves of a download (its link expired, its progress unknown).
TEST_F(Downloads, TheLink) {
  base::Json d = json(post("/api/download/11", {{"video", later}, {"container", "mkv"}}));
  ASSERT_TRUE(d.contains("url")) << d.dump();
  const std::string url = d["url"];
  ASSERT_TRUE(waitReady(d["id"].get<int64_t>()).value("ready", false));  // the link itself waits for the file
  auto r = get(url);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "video/x-matroska");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"Film - 180p H.264.mkv\"");
  EXPECT_GT(r.body.size(), 1000u);
  EXPECT_TRUE(r.has("last-modified"));

  auto part = get(url, {"Range: bytes=0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, r.body.substr(0, 100));
  EXPECT_EQ(get(url, {"Range: bytes=99999999-"}).status, 416);
  // The name segment is never read.
  const std::string token = url.substr(4, url.find('/', 4) - 4);
  EXPECT_EQ(get("/dl/" + token + "/brindel.db").body, r.body);

  // A play token of the same media and session is no download link.
  auto tok = server::parseToken(*app_, token);
  ASSERT_TRUE(tok);
  for (const char* kind : {"p", "l"}) {
    server::PlayToken other = *tok;
    other.kind = kind;
    auto refused = get("/dl/" + server::signToken(*app_, other) + "/x.mkv");
    EXPECT_EQ(refused.status, 403) << kind;
    EXPECT_EQ(refused.body, "invalid download link\n");
  }
  // And the download link is no play token: the player's addresses refuse it.
  for (const std::string& path : {"/hls/" + token + "/master.m3u8", "/hls/" + token + "/v/1", "/s/" + token + "/1"}) {
    auto refused = get(path);
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.body, "invalid token\n") << path;
  }
  exec("UPDATE users SET limits = '{\"no_download\":true}' WHERE id = 2");
  EXPECT_EQ(get(url).status, 403);
  exec("UPDATE users SET limits = '{}' WHERE id = 2");

  restart();
  auto expired = get(url);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(expired.body, "link expired\n");
  EXPECT_EQ(get("/api/download/progress/" + std::to_string(d["id"].get<int64_t>()), {"X-Test-User: 2"}).status, 404);
}

// The room a remux needs beside the running ones; a volume without that room fails the
// file with the message; progress stops at 0.99 before the end.
TEST_F(Downloads, RoomAndProgress) {
  auto& st = server::downloadsOf(*app_);
  constexpr int64_t kGiB = int64_t{1} << 30;
  auto running = std::make_shared<server::DlFile>();
  running->path = work.file("running.mkv");
  running->expect = 8 * kGiB;
  {
    int fd = ::open(running->partialPath().c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 3 * kGiB), 0);  // sparse: written as 3 GiB, holding nothing
    ::close(fd);
  }
  server::DlFile next;
  next.expect = 10 * kGiB;
  {
    std::lock_guard lk(st.writingMu);
    st.writing.insert(running);
    EXPECT_EQ(server::bytesNeeded(st, next), 16 * kGiB) << "10 + 1 + what the other still writes (5)";
    st.writing.erase(running);
  }

  server::storesOf(*app_).seams.diskFree = [](const std::string&) {
    return base::Result<platform::DiskSpace>(platform::DiskSpace{.free = 1000, .total = 1 << 20});
  };
  base::Json d = json(post("/api/download/11", {{"video", later}, {"container", "mkv"}}));
  base::Json p = waitReady(d["id"].get<int64_t>());
  EXPECT_EQ(p.value("error", ""), "the file could not be prepared");
  EXPECT_FALSE(p.value("ready", true));
  EXPECT_EQ(p.value("progress", 0.0), 1.0);
  auto held = server::heldSelection(*app_, d["id"].get<int64_t>());
  ASSERT_TRUE(held);
  auto f = server::prepareDownload(*app_, false, *held);
  ASSERT_TRUE(f->err);
  EXPECT_TRUE(f->err->message().starts_with("not enough free space in " + (fs::path(dir_) / "tmp").string() + " ("))
      << f->err->message();
  EXPECT_EQ(get(d["url"].get<std::string>()).status, 500) << "a failed file stays failed on the link";
  server::storesOf(*app_).seams.diskFree = nullptr;
  base::Json again = json(post("/api/download/11", {{"video", later}, {"container", "mkv"}}));
  EXPECT_TRUE(waitReady(again["id"].get<int64_t>()).value("ready", false)) << "issued again: made again";

  server::DlFile growing;
  growing.path = work.file("growing.mkv");
  growing.expect = 100;
  EXPECT_EQ(growing.progress(), 0) << "no part file yet";
  fftest::writeFile(growing.partialPath(), std::string(100, 'x'));
  EXPECT_EQ(growing.progress(), 0.99);
  growing.done.fire();
  EXPECT_EQ(growing.progress(), 1);
}

// The hourly sweep: a file unused for 3 h goes, a younger one stays; "dl-*" leftovers
// older than 10 minutes go, younger ones and other files stay.
TEST_F(Downloads, SweepOfUnusedFiles) {
  base::Json d = json(post("/api/download/11", {{"video", later}, {"container", "mkv"}}));
  ASSERT_TRUE(waitReady(d["id"].get<int64_t>()).value("ready", false));
  auto held = server::heldSelection(*app_, d["id"].get<int64_t>());
  ASSERT_TRUE(held);
  const std::string made = server::dlPath(*app_, *held);
  const fs::path tmp = fs::path(dir_) / "tmp";
  auto aged = [&](const std::string& name, std::chrono::minutes age) {
    const std::string p = (tmp / name).string();
    fftest::writeFile(p, "x");
    const int64_t at = base::unixSeconds(app_->clock->now()) - age.count() * 60;
    struct timeval tv[2] = {{at, 0}, {at, 0}};
    EXPECT_EQ(::utimes(p.c_str(), tv), 0);
    return p;
  };
  const std::string old = aged("dl-0123456789abcdef.mkv.part", std::chrono::minutes(11));
  const std::string young = aged("dl-fedcba9876543210.mp4", std::chrono::minutes(9));
  const std::string other = aged("other.txt", std::chrono::minutes(600));
  // The made file is older than 10 minutes too, but its entry keeps it.
  struct timeval tv[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimes(made.c_str(), tv), 0);

  server::sweepDownloads(*app_);
  EXPECT_TRUE(fs::exists(made));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(other));

  advance(std::chrono::hours(2));
  server::sweepDownloads(*app_);
  EXPECT_TRUE(fs::exists(made)) << "used 2 h ago";
  EXPECT_FALSE(fs::exists(young)) << "now 2 h old";
  EXPECT_TRUE(fs::exists(other));

  advance(std::chrono::hours(1) + std::chrono::seconds(1));
  server::sweepDownloads(*app_);
  EXPECT_FALSE(fs::exists(made)) << "unused for 3 h";
  // A file forgotten by the sweep is made again when asked for.
  EXPECT_TRUE(waitReady(d["id"].get<int64_t>()).value("ready", false));
  EXPECT_TRUE(fs::exists(made));
}

}  // namespace
