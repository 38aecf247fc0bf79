// Cutting pieces of files played as they are: the argument lists, the first packet of a
// frame-checksum list, which fragments a stretch keeps and their decode times, and real
// cuts of small files joined back and checked with ffprobe.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "ff/cmd.h"
#include "ff/fixtures.h"
#include "ff/tools.h"
#include "server/direct/info.h"
#include "server/direct/detail/cut.h"
#include "server/direct/serve.h"

namespace brindel::server {
namespace {

std::vector<std::string> sel(std::vector<std::string> tail) {
  std::vector<std::string> s = {"-map", "0:0", "-c", "copy", "-map_chapters", "-1", "-map_metadata", "-1"};
  s.insert(s.end(), tail.begin(), tail.end());
  return s;
}

// Joins the groups in order, so that each expected list below can be written by its parts: head,
// input, and the two outputs.
std::vector<std::string> cat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DirectPieceArgs, GoldenLists) {
  const std::vector<std::string> head = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  DirectInfo d;
  // The offset is added to the times of the outputs but not to the seek of the input. With b = 16,
  // -to becomes 17.5, while the input's -ss stays near a = 10.
  d.offset = 1.5;
  DirectTrack video;
  video.stream = 0;
  DirectTrack audio;
  audio.stream = 1;
  audio.channels = 2;
  // Starts as a copy of the video track, so that the differences in the expected list come from
  // these three flags alone.
  DirectTrack hevc = video;
  hevc.hevc = true;
  hevc.fill = true;
  hevc.dv = true;
  DirectTrack truehd = audio;
  truehd.source = "truehd";
  DirectTrack unsought = video;
  unsought.unsought = true;
  const std::string flags = "frag_keyframe+empty_moov+default_base_moof";

  struct Case {
    const char* name;
    DirectTrack t;
    double a, b;
    std::vector<std::string> want;
  };
  // ffmpeg applies output options to the next output only. Each command writes two, the MP4 to the
  // pipe and the checksum list to a file, so the selection has to appear before both, and with the
  // same limits.
  auto s = [](std::string stream, std::vector<std::string> tail) {
    std::vector<std::string> v = {"-map", "0:" + stream, "-c", "copy", "-map_chapters", "-1", "-map_metadata", "-1"};
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // Past 0 the input seek gets 10 ms more than a: 10 gives 10.010000, but 0 stays 0.000000. Audio
  // past 0 is also cut at the output, from 10 + 1.5 = 11.5; at 0 it has no such cut. An unsought
  // track leaves out the input's -ss altogether.
  std::vector<Case> cases = {
      {"video", video, 10, 16,
       cat({head, {"-ss", "10.010000", "-i", "src.mkv", "-copyts"}, s("0", {"-to", "17.500000"}),
            {"-f", "mp4", "-movflags", flags, "pipe:1"}, s("0", {"-to", "17.500000"}), {"-f", "framecrc", "x.crc"}})},
      {"audio after 0", audio, 10, 16,
       cat({head, {"-ss", "10.010000", "-i", "src.mkv", "-copyts"}, s("1", {"-ss", "11.500000", "-to", "17.500000"}),
            {"-f", "mp4", "-movflags", flags + "+delay_moov", "-frag_duration", "60000000", "pipe:1"},
            s("1", {"-ss", "11.500000", "-to", "17.500000"}), {"-f", "framecrc", "x.crc"}})},
      {"hevc fill dv", hevc, 0, 4,
       cat({head, {"-ss", "0.000000", "-i", "src.mkv", "-copyts"}, s("0", {"-to", "5.500000"}),
            {"-tag:v", "dvh1", "-strict", "unofficial", "-bsf:v", "hevc_metadata", "-use_editlist", "0", "-f", "mp4",
             "-movflags", flags + "+delay_moov", "pipe:1"},
            s("0", {"-to", "5.500000"}), {"-f", "framecrc", "x.crc"}})},
      {"truehd at 0", truehd, 0, 4,
       cat({head, {"-ss", "0.000000", "-i", "src.mkv", "-copyts"}, s("1", {"-to", "5.500000"}),
            {"-strict", "-2", "-f", "mp4", "-movflags", flags + "+delay_moov", "-frag_duration", "60000000", "pipe:1"},
            s("1", {"-to", "5.500000"}), {"-f", "framecrc", "x.crc"}})},
      {"unsought at 0", unsought, 0, 4,
       cat({head, {"-i", "src.mkv", "-copyts"}, s("0", {"-to", "5.500000"}), {"-f", "mp4", "-movflags", flags, "pipe:1"},
            s("0", {"-to", "5.500000"}), {"-f", "framecrc", "x.crc"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pieceArgs("src.mkv", d, c.a, c.b, c.t, "x.crc"), c.want) << c.name;
  }
  // HEVC without the other two flags gets the tag hvc1 and no bitstream filter, where the case
  // above had dvh1 and hevc_metadata.
  DirectTrack plainHevc = video;
  plainHevc.hevc = true;
  auto a = pieceArgs("src.mkv", d, 6, 12, plainHevc, "x.crc");
  EXPECT_NE(std::find(a.begin(), a.end(), "hvc1"), a.end());
  EXPECT_EQ(std::find(a.begin(), a.end(), "-bsf:v"), a.end());
  (void)sel;
}

TEST(DirectPieceFirstPacket, Table) {
  fftest::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    double want;  // NaN: no packet
  };
  // NaN marks the rows that expect no packet. It compares unequal even to itself, hence the isnan
  // test in the loop.
  const double none = std::nan("");
  // The time is the second field, the decode time, multiplied by the time base: 900000 / 90000 =
  // 10. Without a #tb line the base is 1/1000, so 2500 gives 2.5. The negative row has a dts of
  // -80 and a pts of 0, and its -0.08 shows that the dts is the one read.
  std::vector<Case> cases = {
      {"90 kHz", "#format: frame checksums\n#tb 0: 1/90000\n#stream#, dts, pts, duration, size, hash\n0, 900000, 900000, 3600, 100, 0x1\n", 10},
      {"default 1/1000", "#software: x\n\n0, 2500, 2500, 40, 9, 0x2\n", 2.5},
      {"negative", "#tb 0: 1/1000\n0, -80, 0, 40, 9, 0x3\n", -0.08},
      {"two fields", "#tb 0: 1/90000\n0, 900000\n", none},
      {"not a number", "#tb 0: 1/90000\n0, abc, 1, 1, 1, 0x1\n", none},
      {"empty", "", none},
  };
  for (const auto& c : cases) {
    const std::string p = dir.file("c.crc");
    fftest::writeFile(p, c.text);
    auto r = firstPacket(p);
    if (std::isnan(c.want)) {
      ASSERT_FALSE(r) << c.name;
      // A list without a usable packet has an error of its own, which a caller can tell from other
      // failures. For the file that does not exist, further down, the test asks for no more than a
      // failure.
      EXPECT_TRUE(r.error().is(errNoPacket())) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_NEAR(*r, c.want, 1e-9) << c.name;
    }
  }
  auto missing = firstPacket(dir.file("none.crc"));
  EXPECT_FALSE(missing);
}

TEST(DirectPieceFragments, KeptByTime) {
  // A segment [10, 16] cut from the keyframe at 9.2, one fragment a second.
  std::vector<double> times = {9.2, 9.7, 9.75, 10.75, 11.75, 12.75, 13.75, 14.75, 15.74, 15.75, 16.0};
  // Kept are the times from a - 0.25 up to, but not including, b - 0.25: 9.75 to below 15.75,
  // which is indexes 2 to 8. The next segment starts at the very bound where this one ends, so a
  // fragment at the seam goes to just one of them.
  auto [first, end] = keptFragments(times, 10, 16);
  EXPECT_EQ(first, 2u) << "fragments below 9.75 are dropped";
  EXPECT_EQ(end, 9u) << "the fragment at 15.75 and after is dropped";
  // An empty choice is a pair of equal indexes, so a caller can loop from first to second without
  // a special case.
  auto before = keptFragments({1, 2, 3}, 10, 16);
  EXPECT_EQ(before.first, before.second) << "all before a - 0.25: nothing kept";
  auto none = keptFragments({}, 0, 4);
  EXPECT_EQ(none.first, 0u);
  EXPECT_EQ(none.second, 0u);
}

TEST(DirectPieceFragments, DecodeTimes) {
  EXPECT_EQ(decodeTime(0, 90000, -0.5, 0), 0u) << "a negative decode time gives 0";
  // The ticks become seconds, the shift and the delay are added, and the sum goes back to ticks:
  // (90000 / 90000 + 9 + 0.08) × 90000 = 907200.
  EXPECT_EQ(decodeTime(90000, 90000, 9, 0.08), 907200u);
  EXPECT_EQ(decodeTime(1, 2, 0.25, 0), 2u) << "half away from zero: 2 × 0.75 = 1.5 → 2";
}

// ---- real cuts ----

struct Fixture {
  std::string h264aac;  // 30 s H.264 + AAC, keyframes every 2 s
  std::string offset;   // the same with a 10 s start time
};

// The files are made on the first call and shared by the later ones. The folder inside is static
// too, so that it lasts as long as the paths that point into it.
const Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    static fftest::TempDir dir;
    f.h264aac = dir.file("h264aac.mkv");
    // At 25 frames a second, 50 frames make a keyframe every 2 s. The minimum distance and the
    // disabled scene detection keep further keyframes out, so the segment starts used below fall
    // on keyframes. The B-frames make decode order differ from display order.
    fftest::ffmpegOrDie({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=30", "-f", "lavfi", "-i",
                         "sine=f=440:d=30:sample_rate=48000", "-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
                         "-keyint_min", "50", "-sc_threshold", "0", "-bf", "2", "-c:a", "aac", "-b:a", "64k", "-ac", "2",
                         f.h264aac});
    f.offset = dir.file("offset.ts");
    fftest::ffmpegOrDie({"-i", f.h264aac, "-c", "copy", "-output_ts_offset", "10", f.offset});
    return f;
  }();
  return f;
}

struct Packet {
  double dts = 0, dur = 0;
};

// Reads the packets of every stream in the file, so it suits files with a single track. Lines
// without a decode time are skipped.
std::vector<Packet> packetsOf(const std::string& path) {
  ff::Cmd cmd(base::background(), fftest::realFFprobe(),
              {"-v", "error", "-show_entries", "packet=dts_time,duration_time", "-of", "csv=p=0", path});
  auto out = cmd.output();
  EXPECT_TRUE(out.status) << out.text;
  std::vector<Packet> ps;
  std::istringstream in(out.text);
  std::string line;
  while (std::getline(in, line)) {
    auto f = base::split(line, ",");
    if (f.size() < 2 || f[0].empty()) continue;
    // A duration that is empty or N/A counts as 0, since std::stod would throw on either.
    ps.push_back({std::stod(f[0]), f[1].empty() || f[1] == "N/A" ? 0 : std::stod(f[1])});
  }
  return ps;
}

DirectInfo describe(double duration, double offset, std::vector<double> starts) {
  DirectInfo d;
  d.duration = duration;
  d.offset = offset;
  d.starts = std::move(starts);
  return d;
}

// Cuts every segment on its own, appends them to one init part, and checks that the result plays
// as one track without repeats or holes. frame is the length of one packet in seconds.
void checkTimeline(const std::string& src, DirectInfo d, const DirectTrack& t, double frame) {
  fftest::TempDir dir;
  CutLimits lim{dir.path, 64 << 20};
  // This first cut supplies the init part and the time of its first packet. For video a first time
  // of, say, -0.08 becomes a delay of 0.08, which the cuts in the loop then add, so that no decode
  // time falls below 0 and is clipped there.
  auto init = directPiece(base::background(), src, d, 0, std::min(4.0, d.duration), t, lim);
  ASSERT_TRUE(init) << init.error().message();
  // The delay the preparation finds: B-frames decode before 0.
  if (!t.audio()) d.delay = std::max(0.0, -init->first);
  // The init part is followed by the fragments of each segment in order, which together form a
  // valid fragmented MP4.
  std::string joined = init->init;
  std::vector<size_t> counts;
  for (size_t i = 0; i < d.starts.size(); i++) {
    // The last segment has no next start and ends with the file: of the starts up to 28, the last
    // one covers 28 to 30.
    const double b = i + 1 < d.starts.size() ? d.starts[i + 1] : d.duration;
    auto c = directPiece(base::background(), src, d, d.starts[i], b, t, lim);
    ASSERT_TRUE(c) << "segment " << i << ": " << c.error().message();
    EXPECT_FALSE(c->media.empty()) << "segment " << i;
    joined += c->media;
  }
  const std::string out = dir.file("joined.mp4");
  fftest::writeFile(out, joined);
  auto ps = packetsOf(out);
  ASSERT_FALSE(ps.empty());
  for (size_t i = 1; i < ps.size(); i++) {
    // A fragment kept by two neighbouring segments would show here as a time that stands still or
    // goes back.
    ASSERT_GT(ps[i].dts, ps[i - 1].dts) << "decode times rise at packet " << i;
    // One and a half frames allow for rounding but not for a lost packet: at 0.04 s the limit is
    // 0.06, and one dropped frame would make a step of 0.08.
    ASSERT_LE(ps[i].dts - ps[i - 1].dts, frame * 1.5 + 1e-6) << "no gap at packet " << i;
  }
  // Measured from the first packet's own time, so a start that is not 0 does not count as length.
  const double total = ps.back().dts + ps.back().dur - ps.front().dts;
  EXPECT_NEAR(total, d.duration, frame * 1.5) << "the whole file, once";
  // The checksum files went with their cuts.
  size_t left = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path))
    if (e.path().filename().string().starts_with("brindel-piece-")) left++;
  EXPECT_EQ(left, 0u);
}

TEST(DirectPieceTimeline, VideoSegmentsJoinIntoOneTrack) {
  DirectTrack v;
  v.stream = 0;
  // One frame is 1/25 = 0.04 s, and each start falls on every second keyframe.
  checkTimeline(fixture().h264aac, describe(30, 0, {0, 4, 8, 12, 16, 20, 24, 28}), v, 0.04);
}

TEST(DirectPieceTimeline, AudioSegmentsJoinIntoOneTrack) {
  DirectTrack a;
  a.stream = 1;
  a.channels = 2;
  // An AAC packet holds 1024 samples, about 21.3 ms at 48000 Hz.
  checkTimeline(fixture().h264aac, describe(30, 0, {0, 4, 8, 12, 16, 20, 24, 28}), a, 1024.0 / 48000);
}

TEST(DirectPieceTimeline, AFileWithAStartOffset) {
  DirectTrack v;
  v.stream = 0;
  auto starts = std::vector<double>{0, 4, 8, 12, 16, 20, 24, 28};
  // The start offset of a transport stream: the format's start time.
  ff::Cmd cmd(base::background(), fftest::realFFprobe(),
              {"-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", fixture().offset});
  auto out = cmd.output();
  ASSERT_TRUE(out.status);
  // Takes the start time from the file itself instead of assuming 10, since the cut times depend
  // on the real value; the check that follows makes sure there is an offset to test.
  const double g = std::stod(std::string(base::trimSpace(out.text)));
  ASSERT_GT(g, 9);
  checkTimeline(fixture().offset, describe(30, g, starts), v, 0.04);
}

TEST(DirectPieceErrors, OversizedPieceFailsNamingItsSize) {
  fftest::TempDir dir;
  DirectTrack v;
  v.stream = 0;
  // Thirty seconds of video are far larger than the limit of 4096 bytes, and the error must name
  // that limit.
  auto r = directPiece(base::background(), fixture().h264aac, describe(30, 0, {0}), 0, 30, v, {dir.path, 4096});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("4096 bytes"), std::string::npos) << r.error().message();
}

TEST(DirectPieceErrors, APlaylistDisguisedAsAVideoFetchesNothing) {
  // A listener on loopback that counts connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one, which is then read back for the
  // playlist.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The kernel completes connections into the backlog by itself, so one made during the cut would
  // still be waiting when the test looks.
  ASSERT_EQ(::listen(fd, 8), 0);
  const int port = ntohs(addr.sin_port);
  fftest::TempDir dir;
  const std::string fake = dir.file("film.mkv");
  // The content is an HLS playlist, though the name ends in .mkv. ffmpeg can tell a format by its
  // content, so the name alone would not keep it from following the address inside.
  fftest::writeFile(fake, "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nhttp://127.0.0.1:" + std::to_string(port) +
                              "/x.ts\n#EXT-X-ENDLIST\n");
  DirectTrack v;
  v.stream = 0;
  auto r = directPiece(base::background(), fake, describe(10, 0, {0}), 0, 4, v, {dir.path, 1 << 20});
  EXPECT_FALSE(r);
  // No connection is waiting to be accepted.
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  // The socket no longer blocks, so accept returns a negative value at once when nobody has
  // connected; otherwise the good case would hang here. The failed cut alone would not prove that
  // nothing was fetched.
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0) << "ffmpeg reached the address the playlist named";
  ::close(fd);
}

}  // namespace
}  // namespace brindel::server
