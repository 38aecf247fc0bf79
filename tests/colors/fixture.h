// The colour tests' films and packs: small lavfi films whose colour tags lie in the ways the
// colour checks name (an 8-bit PQ file, a 10-bit HEVC file of PQ-like pictures tagged
// BT.709, limited-range pictures tagged full range, an MPEG-2 file, a clean one), imported
// into a pipeline App, probed, and given seek-thumbnail packs made by the direct-play
// thumbnail run at one picture a second.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "ff/fixtures.h"
#include "norm/trick.h"
#include "pipeline/fixture.h"
#include "db/tx.h"
#include "server/direct/detail/thumbs.h"
#include "server/pipeline/colors.h"
#include "server/pipeline/media.h"
#include "server/playback/stems.h"

namespace colortest {

using namespace brindel;
namespace fs = std::filesystem;

// 30 s of 320×180 at 5 pictures a second with a keyframe each second and a tone; a black
// square in the middle gives every picture its blacks (a band at an edge would be cut away
// as a black bar).
inline std::vector<std::string> film(const std::string& picture, const std::vector<std::string>& video,
                                     int seconds = 30) {
  std::vector<std::string> a = {"-f", "lavfi", "-i",
                                "testsrc2=size=320x180:rate=5:duration=" + std::to_string(seconds) +
                                    ",drawbox=x=120:y=50:w=80:h=80:color=black:t=fill," + picture,
                                "-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds)};
  a.insert(a.end(), video.begin(), video.end());
  a.insert(a.end(), {"-g", "5", "-c:a", "aac", "-shortest"});
  return a;
}

// The films, by the word the colour checks give them.
struct Films {
  // 8-bit H.264 tagged PQ and BT.2020.
  static std::vector<std::string> hdr8() {
    return film("format=yuv420p", {"-c:v", "libx264", "-preset", "ultrafast", "-color_primaries", "bt2020",
                                   "-color_trc", "smpte2084", "-colorspace", "bt2020nc"});
  }
  // 10-bit HEVC of dim pictures without a clipped sample (as PQ looks read as SDR), tagged
  // BT.2020 primaries with the BT.709 transfer.
  static std::vector<std::string> washed() {
    return film("lutyuv=y=16+(val-16)*0.62:u=128+(val-128)*0.5:v=128+(val-128)*0.5,format=yuv420p10le",
                {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error", "-color_primaries",
                 "bt2020", "-color_trc", "bt709", "-colorspace", "bt2020nc"});
  }
  // Limited-range pictures tagged full range: their blacks show grey.
  static std::vector<std::string> grey() {
    return film("format=yuv420p", {"-c:v", "libx264", "-preset", "ultrafast", "-color_range", "pc",
                                   "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"});
  }
  // MPEG-2 video, whose tags no bitstream filter writes.
  static std::vector<std::string> mpeg2() { return film("format=yuv420p", {"-c:v", "mpeg2video", "-q:v", "4"}); }
  // Plain BT.709 H.264.
  static std::vector<std::string> clean() {
    return film("format=yuv420p", {"-c:v", "libx264", "-preset", "ultrafast", "-color_primaries", "bt709",
                                   "-color_trc", "bt709", "-colorspace", "bt709"});
  }
};

class ColorFilms : public pipetest::Pipeline {
 protected:
  // The film made into the source folder at rel (made once per run and copied), imported and
  // probed; its media id.
  int64_t filmAt(const std::string& rel, const std::vector<std::string>& args) {
    static fftest::TempDir made;
    std::string key;
    for (const auto& a : args) key += a + " ";
    const std::string cached = made.file(std::to_string(std::hash<std::string>{}(key)) + fs::path(rel).extension().string());
    if (!fs::exists(cached)) {
      std::vector<std::string> all = args;
      all.push_back(cached);
      fftest::ffmpegOrDie(all);
    }
    fs::create_directories(fs::path(source + "/" + rel).parent_path());
    fs::copy_file(cached, source + "/" + rel, fs::copy_options::overwrite_existing);
    const int64_t id = imported(rel);
    storeProbe(id, rel);
    exec("UPDATE media SET duration = 30, analysis = ? WHERE id = ?",
         R"({"scan":"progressive","fps":"5","disp_w":320,"disp_h":180,"dynamic":"sdr"})", id);
    return id;
  }
  // The media's seek-thumbnail pack, one picture a second, made as a file played as it is
  // gets its own, stored as its trick stem; its header (with statistics).
  norm::TrickMeta packOf(int64_t id, const std::string& rel) {
    auto probe = ff::probeFile(base::background(), source + "/" + rel);
    EXPECT_TRUE(probe);
    if (!probe) return {};
    if (auto p = server::mediaProbe(*app, value<std::string>("SELECT fp FROM media WHERE id = ?", id))) probe->probe = *p;
    const std::string work = tmp.file("work-" + std::to_string(id));
    fs::create_directories(work);
    auto pack = server::directThumbnails(base::background(), *app, 1, work, nullptr,
                                         server::trickSourceOf(source + "/" + rel, probe->probe, *probe->probe.mainVideo()));
    EXPECT_TRUE(pack) << (pack ? "" : pack.error().message());
    if (!pack) return {};
    const std::string fp = value<std::string>("SELECT fp FROM media WHERE id = ?", id);
    const std::string to = "media/" + fp + "/trick.pack";
    fs::create_directories(fs::path(storeDir) / "media" / fp);
    fs::rename(pack->path, fs::path(storeDir) / to);
    const int64_t stem =
        exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, created_at) VALUES (?, 'trick', 0, ?, "
             "?, ?, ?, 0)",
             id, storeId, to, int64_t(fs::file_size(fs::path(storeDir) / to)), pack->meta.format);
    EXPECT_TRUE(server::setStemIdx(*app->db, stem, db::jsonString(pack->meta)));
    server::forgetStems(*app);
    return pack->meta;
  }
  // The pack's header as stored.
  norm::TrickMeta storedMeta(int64_t id) {
    auto j = base::parseJSON(value<std::string>(
        "SELECT x.idx FROM stems s JOIN stem_idx x ON x.stem_id = s.id WHERE s.media_id = ? AND s.kind = 'trick'", id));
    EXPECT_TRUE(j);
    return j ? j->get<norm::TrickMeta>() : norm::TrickMeta{};
  }
  std::optional<std::string> colorsOf(int64_t id) {
    std::optional<std::string> c;
    EXPECT_TRUE(app->db->queryRow("SELECT colors FROM media WHERE id = ?", id).scan(c));
    return c;
  }
};

}  // namespace colortest
