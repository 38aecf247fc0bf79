// The input guard: a library file that is really a playlist or a concatenation script is
// refused by probe and encode alike, and the guard lands where ffmpeg reads it as an
// option of that input.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ff/cmd.h"
#include "ff/probe.h"
#include "ff/tools.h"
#include "fixtures.h"

namespace ff = brindel::ff;
namespace base = brindel::base;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A folder of the library and, beside it, a file it must never reach.
struct Crafted {
  // Must come first: lib and secret are built from this folder's path.
  fftest::TempDir root;
  std::string lib = root.file("lib");
  std::string secret = root.file("outside/secret.ts");
  Crafted() {
    std::filesystem::create_directories(lib);
    std::filesystem::create_directories(root.file("outside"));
    // A real, playable segment, so that a refusal cannot be put down to a broken target. Both
    // folders are made beforehand because ffmpeg does not create them.
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10", "-t", "1", "-c:v", "mpeg2video", secret});
  }
  std::string write(const std::string& name, const std::string& text) const {
    std::string p = lib + "/" + name;
    fftest::writeFile(p, text);
    return p;
  }
};

// A minimal HLS playlist with one segment. The end mark tells a reader that the list is complete,
// so it does not wait for more segments.
std::string playlist(const std::string& segment) {
  return "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1,\n" + segment + "\n#EXT-X-ENDLIST\n";
}

}  // namespace

TEST(InputGuard, CraftedPlaylistsAndConcatScriptsAreRefusedByProbeAndEncode) {
  Crafted c;
  struct Case {
    std::string name, text;
  };
  // Playlists and concat scripts, each also under a harmless .mkv name, with absolute, relative
  // and remote targets.
  std::vector<Case> cases = {
      {"movie.m3u8", playlist(c.secret)},
      {"movie.mkv", playlist(c.secret)},  // the name does not matter, the content does
      {"relative.m3u8", playlist("../outside/secret.ts")},
      {"remote.m3u8", playlist("http://127.0.0.1:9/secret.ts")},
      {"list.ffconcat", "ffconcat version 1.0\nfile " + c.secret + "\n"},
      {"list.mkv", "ffconcat version 1.0\nfile ../outside/secret.ts\n"},
  };
  // Without the guard ffmpeg follows the playlist out of the folder: the fixture shows the fault.
  {
    auto path = c.write("unguarded.m3u8", playlist(c.secret));
    ff::Cmd raw(base::background(), fftest::realFFprobe(),
                {"-v", "error", "-show_entries", "format=format_name", "-of", "csv=p=0", path});
    auto out = raw.output();
    ASSERT_TRUE(out.status);
    // ffprobe naming the format "hls" proves that the text is accepted as a playlist, so the
    // refusals below are not caused by malformed input.
    ASSERT_EQ(out.text, "hls\n");
  }
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto path = c.write(k.name, k.text);
    auto probed = ff::probeFile(base::background(), path);
    EXPECT_FALSE(probed) << "probe read " << (probed ? probed->probe.format.formatName : "");
    // The cases share this output path, which is why it is removed at the end of each round: a
    // leftover would be blamed on the next case.
    auto out = c.root.file("out.mp4");
    auto r = ff::run(base::background(), {"-i", path, "-c:v", "mpeg2video", out});
    EXPECT_FALSE(r) << "encode read the crafted input";
    std::error_code ec;
    // A failed encode may still leave a file with little more than a header; only one above 100
    // bytes counts as written media.
    EXPECT_FALSE(std::filesystem::exists(out) && std::filesystem::file_size(out, ec) > 100);
    std::filesystem::remove(out, ec);
  }
  // A real media file in the same folder still probes and encodes.
  auto probed = ff::probeFile(base::background(), c.secret);
  // Shows the other side: the guard must not turn away ordinary media, here the very file the
  // playlists pointed to.
  ASSERT_TRUE(probed) << probed.error().message();
  EXPECT_EQ(probed->probe.format.formatName, "mpegts");
  EXPECT_TRUE(ff::run(base::background(), {"-i", c.secret, "-f", "null", "-"}));
}

// The guard is a flat list of option and value pairs. Local paths may use the file and pipe
// protocols, web sources only the network ones.
TEST(InputGuard, StandsAtTheHeadOfEachInputsOptions) {
  auto g = ff::inputGuard(brindel::base::background(), "/m/a.mkv");
  ASSERT_GE(g.size(), 2u);
  EXPECT_EQ(g[0], "-protocol_whitelist");
  EXPECT_EQ(g[1], "file,pipe");
  auto web = ff::inputGuard(brindel::base::background(), "https://worker/source?t=x");
  EXPECT_EQ(web[1], "http,https,tcp,tls");
  // The list of formats is an optional second pair, so a guard of just two words also passes.
  if (g.size() == 4) {
    EXPECT_EQ(g[2], "-format_whitelist");
    for (auto name : {"hls", "dash", "concat", "sdp"}) {
      // Commas are put around the list and the name so that only whole names match: "concat" would
      // not be found in ",concatf,".
      EXPECT_THAT("," + g[3] + ",", Not(HasSubstr(std::string(",") + name + ","))) << name;
    }
    // A demuxer with several names must keep all of them, joined by commas as ffmpeg lists them.
    EXPECT_THAT(g[3], HasSubstr("matroska,webm"));
    EXPECT_THAT(g[3], HasSubstr("mov,mp4,m4a,3gp,3g2,mj2"));
  }

  using V = std::vector<std::string>;
  // Joins argument lists, so each expected command can be written as guard, arguments, guard,
  // arguments.
  auto cat = [](std::initializer_list<V> parts) {
    V out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto gw = ff::inputGuard(brindel::base::background(), "http://h/s");
  struct Case {
    const char* what;
    V in;
    bool ffprobe;
    V want;
  };
  // The first guard goes to the very front, ahead of global options such as -y; the next goes
  // right behind the previous input's value, ahead of -ss 3. A lavfi input and one with its own
  // protocol list get none, yet the pipe after them still does. For ffprobe the input is the bare
  // last argument, so the guard simply leads the line.
  std::vector<Case> cases = {
      {"each input after the previous one",
       {"-y", "-hwaccel", "vaapi", "-i", "/m/a.mkv", "-ss", "3", "-i", "http://h/s", "-map", "0", "out.mp4"},
       false,
       cat({g, {"-y", "-hwaccel", "vaapi", "-i", "/m/a.mkv"}, gw, {"-ss", "3", "-i", "http://h/s", "-map", "0", "out.mp4"}})},
      {"lavfi graphs and given protocols are left alone",
       {"-f", "lavfi", "-i", "testsrc", "-protocol_whitelist", "file", "-i", "/m/a.mkv", "-i", "pipe:0", "o.mkv"},
       false,
       cat({{"-f", "lavfi", "-i", "testsrc", "-protocol_whitelist", "file", "-i", "/m/a.mkv"}, ff::inputGuard(brindel::base::background(), "pipe:0"),
            {"-i", "pipe:0", "o.mkv"}})},
      {"ffprobe's positional input", {"-v", "error", "-of", "json", "/m/a.mkv"}, true,
       cat({g, {"-v", "error", "-of", "json", "/m/a.mkv"}})},
      {"a trailing -i without input", {"-i"}, false, {"-i"}},
  };
  // The flag says whether the line is meant for ffprobe, where an input may stand without -i.
  for (auto& k : cases) EXPECT_EQ(ff::withInputGuard(brindel::base::background(), k.in, k.ffprobe), k.want) << k.what;
}

// Only rows below the "--" line that carry a D count: the legend above it also shows a D, and the
// mp4 row with E alone is a muxer. The name column is kept as one entry even when it holds several
// names.
TEST(InputGuard, ParsesTheDemuxerListing) {
  EXPECT_EQ(ff::parseDemuxers("File formats:\n D. = Demuxing supported\n .E = Muxing supported\n --\n"
                              " D  3dostr          3DO STR\n DE matroska,webm   Matroska / WebM\n"
                              " D  mov,mp4,m4a,3gp,3g2,mj2 QuickTime / MOV\n  E mp4   MP4 (muxer only)\n"),
            (std::vector<std::string>{"3dostr", "matroska,webm", "mov,mp4,m4a,3gp,3g2,mj2"}));
}
