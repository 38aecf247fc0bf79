// The pipeline's tests: an App made by New (every concern installed, nothing started), a
// watched source folder and a store in a temporary folder, and films made with ffmpeg's
// lavfi sources, imported as the scanner imports them. The jobs are run by calling their
// handlers, never by the runner.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "ff/fixtures.h"
#include "ff/probe.h"
#include "http/events.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/jobs/runner.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "norm/pass.h"
#include "norm/trick.h"
#include "support/tempapp.h"

namespace pipetest {

using namespace brindel;
namespace fs = std::filesystem;

// The outputs of a pass, made once: a 2 s 320×180 video and a stereo audio rendition in
// fragmented MP4, a WebVTT subtitle file and an original audio track in Matroska and in MP4.
struct Made {
  fftest::TempDir dir;
  std::string video, audio, sub, origMkv, origMp4;
  Made() {
    const std::vector<std::string> frag = {"-movflags", "frag_keyframe+empty_moov+default_base_moof"};
    video = dir.file("video_0.mp4");
    audio = dir.file("audio_0_aac.mp4");
    sub = dir.file("sub_2.vtt");
    origMkv = dir.file("orig_1.mkv");
    origMp4 = dir.file("orig_2.mp4");
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b, const std::string& out) {
      a.insert(a.end(), b.begin(), b.end());
      a.push_back(out);
      return a;
    };
    fftest::ffmpegOrDie(with({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=2", "-c:v", "libx264",
                              "-preset", "ultrafast", "-g", "25"},
                             frag, video));
    fftest::ffmpegOrDie(
        with({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-ac", "2", "-c:a", "aac"}, frag, audio));
    fftest::writeFile(sub, "WEBVTT\n\n00:00.000 --> 00:01.000\nBonjour\n");
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "sine=frequency=220:duration=2", "-c:a", "aac", origMkv});
    fftest::ffmpegOrDie(
        with({"-f", "lavfi", "-i", "sine=frequency=330:duration=2", "-c:a", "aac"}, frag, origMp4));
  }
};
inline const Made& made() {
  static Made m;
  return m;
}

// A file copied into the folder under the name; its path.
inline std::string copyInto(const std::string& dir, const std::string& from, const std::string& name) {
  std::string to = dir + "/" + name;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  return to;
}

// A pass result of every kind for a 2 s media, its files copied into the work folder: a
// 320×180 video, a stereo audio of track 0, a forced French subtitle, a seek-thumbnail pack,
// two original tracks and two chapters.
inline norm::PassResult passResult(const std::string& work) {
  norm::PassResult r;
  norm::VideoTarget v;
  v.rung = {.height = 180, .codec = "h264", .crf = 23, .maxKbps = 900};
  v.W = 320;
  v.H = 180;
  v.dynamic = "sdr";
  v.encoder = {"libx264", "h264", "software"};
  v.file = copyInto(work, made().video, "video_0.mp4");
  r.video.push_back(v);
  norm::AudioTarget a;
  a.track = 0;
  a.stream = 1;
  a.lang = "eng";
  a.title = "Stereo";
  a.rung = {.codec = "aac", .channels = 2, .kbps = 160};
  a.isDefault = true;
  a.file = copyInto(work, made().audio, "audio_0_aac.mp4");
  r.audio.push_back(a);
  norm::SubTarget s;
  s.stream = 2;
  s.lang = "fr";
  s.kind = "vtt";
  s.codec = "subrip";
  s.forced = true;
  s.file = copyInto(work, made().sub, "sub_2.vtt");
  r.subs.push_back(s);
  norm::TrickMeta t;
  t.interval = 10;
  t.W = 160;
  t.H = 90;
  t.count = 1;
  t.format = "webp";
  r.trick = t;
  r.trickFile = work + "/trickplay.pack";
  fftest::writeFile(r.trickFile, "BRDLPK01pack");
  norm::OriginalTarget o1{1, "audio", "aac", "eng", "", "mkv", copyInto(work, made().origMkv, "orig_1.mkv")};
  norm::OriginalTarget o2{2, "audio", "aac", "fre", "", "mp4", copyInto(work, made().origMp4, "orig_2.mp4")};
  r.original = {o1, o2};
  r.chapters = {{0, 1, "One"}, {1, 2, "Two"}};
  return r;
}

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app);
    source = tmp.file("source");
    storeDir = tmp.file("store");
    fs::create_directories(source);
    fs::create_directories(fs::path(storeDir) / "media");
    sourceId = exec("INSERT INTO sources(path, mode, direct, created_at) VALUES (?, 'watch', 0, 0)", source);
    storeId = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", storeDir);
    sub = app->events->subscribe();
  }
  void TearDown() override { temp.close(); }

  // A film of the source folder made with ffmpeg; the arguments go between the inputs and the file.
  std::string make(const std::string& rel, const std::vector<std::string>& args) {
    std::string p = source + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::vector<std::string> all = args;
    all.push_back(p);
    fftest::ffmpegOrDie(all);
    return p;
  }
  // Two seconds of 320×180 picture and a stereo tone.
  std::string film(const std::string& rel, int seconds = 2) {
    return make(rel, {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=" + std::to_string(seconds), "-f",
                      "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds), "-c:v", "libx264",
                      "-preset", "ultrafast", "-c:a", "aac", "-shortest"});
  }
  // Imports a file of the source folder as the scanner does; its media id.
  int64_t imported(const std::string& rel, const std::string& mode = "watch") {
    server::ImportSource src{sourceId, source, mode};
    server::FolderFiles folders;
    server::KnownSidecars known;
    auto r = server::importFileIn(*app, source + "/" + rel, 0, 0, folders, known, {}, src);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    int64_t id = 0;
    EXPECT_TRUE(app->db->queryRow("SELECT id FROM media WHERE rel_path = ?", rel).scan(id)) << rel;
    mediaEvents();  // the import's own
    return id;
  }
  // Probes a file of the source folder and stores its probe under the media's fingerprint, as
  // the probe job does; the probe.
  ff::Probe storeProbe(int64_t id, const std::string& rel) {
    auto p = ff::probeFile(base::background(), source + "/" + rel);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    if (!p) return {};
    exec("INSERT INTO source_probes(fp, zprobe) VALUES ((SELECT fp FROM media WHERE id = ?), zprobe(?)) "
         "ON CONFLICT(fp) DO UPDATE SET zprobe = excluded.zprobe",
         id, p->json);
    return p->probe;
  }
  // Runs a job's handler in this thread as the runner would: the queued job of that kind,
  // ref and argument, else a new row, is running meanwhile.
  base::Result<void> run(const std::string& kind, int64_t ref, const std::string& arg = "") {
    server::Job j;
    if (!app->db->queryRow("SELECT id FROM jobs WHERE kind = ? AND ref = ? AND arg = ? AND state = 'queued'", kind, ref,
                           arg)
             .scan(j.id))
      j.id = exec("INSERT INTO jobs(kind, ref, arg, created_at) VALUES (?, ?, ?, 0)", kind, ref, arg);
    exec("UPDATE jobs SET state = 'running', attempts = 1, started_at = 0 WHERE id = ?", j.id);
    j.kind = kind;
    j.ref = ref;
    j.arg = arg;
    j.state = "running";
    lastJob = j.id;
    auto h = app->jobs->handler(kind);
    if (!h) return base::fail("no handler of " + kind);
    return h(*app, base::background(), j);
  }
  // The queued jobs as "kind arg priority", in id order.
  std::vector<std::string> queued(int64_t ref) {
    std::vector<std::string> out;
    for (db::Rows& r : db::rowsOf(*app->db,
                                  "SELECT kind, arg, priority FROM jobs WHERE ref = ? AND state = 'queued' ORDER BY id",
                                  ref)) {
      std::string k, a;
      int64_t p = 0;
      if (r.scan(k, a, p)) out.push_back(k + " " + a + " " + std::to_string(p));
    }
    return out;
  }
  // The "media" events published so far, as "id state" (with " pass N" when present).
  std::vector<std::string> mediaEvents() {
    std::vector<std::string> out;
    while (auto e = sub->next(base::MonoTime{})) {
      auto j = base::parseJSON(**e);
      if (!j || (*j)["type"] != "media") continue;
      const auto& d = (*j)["data"];
      std::string s = std::to_string(d["id"].get<int64_t>()) + " " + d["state"].get<std::string>();
      if (d.contains("pass")) s += " pass " + std::to_string(d["pass"].get<int>());
      out.push_back(s);
    }
    return out;
  }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app->db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  template <class T = int64_t, class... A>
  T value(std::string_view sql, const A&... args) {
    T v{};
    auto r = app->db->queryRow(sql, args...).scan(v);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return v;
  }

  fftest::TempDir tmp;
  brindel::testing::TempApp temp{"pipeline", {.clock = &base::realClock()}};
  std::unique_ptr<server::App>& app = temp.app;
  std::string source, storeDir;
  int64_t sourceId = 0, storeId = 0, lastJob = 0;
  std::shared_ptr<http::EventQueue> sub;
};

}  // namespace pipetest
