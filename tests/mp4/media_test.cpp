// Fragmented MP4 written by ffmpeg, indexed and joined, checked against ffprobe.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/jsonvalue.h"
#include "builder.h"
#include "mp4/box.h"
#include "mp4/concat.h"
#include "mp4/index.h"
#include "tools.h"

namespace brindel::mp4 {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Encodes short clips with ffmpeg, feeds them to the indexer and the joiner, and holds the results
// against what ffprobe reads from the same files. video() assembles the arguments for make(),
// which writes into one directory shared by the suite, so a clip made by one test serves later
// ones. checkAgainstPackets() compares an index with the packet list from probe(), and
// checkContinuous() decodes a joined file and follows its timestamps. Clips are found by name
// alone, so tests that use the same name must ask for the same arguments. The flags here cut a
// fragment at each keyframe and keep samples out of the moov.
const std::vector<std::string> kFrag = {"-movflags", "+frag_keyframe+empty_moov+default_base_moof"};

class Media : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "mp4media-XXXXXX").string();
    // mkdtemp fills in the X characters inside the string's own buffer, hence the non-const
    // data(). A fresh directory for each run keeps make() from picking up clips of an earlier run.
    dir_ = mkdtemp(tmpl.data());
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can rely on both ffmpeg and
    // ffprobe being there.
    if (!haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }

  // Encodes once per name; later calls reuse the file.
  static std::string make(const std::string& name, std::vector<std::string> args) {
    std::string out = dir_ + "/" + name;
    if (fs::exists(out)) return out;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out);
    RunResult r = runTool(argv);
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. After a failed
    // encode the path is still returned and the caller runs on.
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  static std::string video(const std::string& name, const std::string& codec, int gop, double from = 0,
                           double seconds = 4, std::vector<std::string> extra = {}) {
    // -ss stands after -i, so the source is decoded from its start and the frames before the
    // position are dropped. Equal -g and -keyint_min with scene cuts off put keyframes on a fixed
    // grid: 25 frames at 25 per second make fragments of 1 s.
    std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-ss", std::to_string(from),
                                  "-t", std::to_string(seconds), "-an", "-c:v", codec, "-g", std::to_string(gop),
                                  "-keyint_min", std::to_string(gop), "-sc_threshold", "0"};
    // x265 gets the same keyframe grid through its own parameters, and the hvc1 tag is what the
    // index's codec string is later checked for.
    if (codec == "libx265")
      a.insert(a.end(), {"-tag:v", "hvc1", "-x265-params", "log-level=error:keyint=" + std::to_string(gop) +
                                                                ":min-keyint=" + std::to_string(gop) + ":scenecut=0"});
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), kFrag.begin(), kFrag.end());
    return make(name, a);
  }

  static base::Json probe(const std::string& file) {
    RunResult r = runTool({"ffprobe", "-v", "error", "-show_packets", "-show_streams", "-show_format", "-of", "json", file});
    EXPECT_EQ(r.status, 0) << r.err;
    auto j = base::parseJSON(r.out);
    EXPECT_TRUE(j);
    return j ? *j : base::Json();
  }

  static std::string dir_;
};
std::string Media::dir_;

int64_t num(const base::Json& j, const char* key) {
  // A missing key counts as 0, so a packet without a duration adds nothing to a sum. ffprobe
  // writes some numbers, such as pos, as JSON strings, hence the two ways of reading.
  if (!j.contains(key)) return 0;
  const auto& v = j[key];
  return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<int64_t>();
}

// The index agrees with ffprobe's packet list: every packet lies in one fragment, each
// fragment starts at its first packet's decode time and lasts until the next one
// starts, the leads are those of the first packets, and the fragments tile the file
// from the init part to the fragment random access box that ffmpeg writes last.
// Audio packets at the edges carry the priming and padding that ffprobe reports apart
// from the track's own sample durations, so exact duration sums are checked for video.
void checkAgainstPackets(const std::string& file, const Index& idx, const base::Json& pr, bool exactSums) {
  const auto& st = pr["streams"][0];
  const std::string tb = st["time_base"];
  // With the same time base on both sides, the comparisons below are between whole ticks and need
  // no rounding.
  EXPECT_EQ(tb, "1/" + std::to_string(idx.timescale));
  ASSERT_FALSE(idx.segments.empty());
  EXPECT_EQ(idx.initSize, idx.segments[0].offset);
  for (size_t i = 0; i + 1 < idx.segments.size(); i++)
    EXPECT_EQ(idx.segments[i].offset + idx.segments[i].size, idx.segments[i + 1].offset) << i;
  auto f = FileReader::open(file);
  ASSERT_TRUE(f);
  const Segment& last = idx.segments.back();
  // The read starts where the last fragment ends, so finding mfra there and ending at the file
  // size leaves no stray bytes between or after.
  auto mfra = readBox(*f, last.offset + last.size, f->size());
  ASSERT_TRUE(mfra);
  EXPECT_EQ(mfra->type(), "mfra");
  EXPECT_EQ(mfra->end(), f->size());

  // Packets keep ffprobe's order within their fragment, so element 0 is the fragment's first
  // packet.
  std::map<size_t, std::vector<base::Json>> bySeg;
  for (const auto& p : pr["packets"]) {
    const int64_t pos = num(p, "pos");
    // The range is half-open: a packet at the very end of one fragment belongs to the next.
    auto it = std::find_if(idx.segments.begin(), idx.segments.end(),
                           [&](const Segment& s) { return pos >= s.offset && pos < s.offset + s.size; });
    ASSERT_NE(it, idx.segments.end()) << "packet at " << pos;
    bySeg[size_t(it - idx.segments.begin())].push_back(p);
  }
  // Equal counts mean that each fragment received at least one packet, which makes the [0]
  // accesses below valid.
  ASSERT_EQ(bySeg.size(), idx.segments.size());
  const int64_t dts0 = num(bySeg[0][0], "dts");
  uint64_t total = 0;
  for (auto& [i, pkts] : bySeg) {
    const Segment& s = idx.segments[i];
    // Both sides are taken relative to the first fragment, because ffprobe's decode times need not
    // start at the same value as the index's.
    EXPECT_EQ(int64_t(s.start - idx.segments[0].start), num(pkts[0], "dts") - dts0) << "fragment " << i;
    EXPECT_EQ(s.lead, num(pkts[0], "pts") - num(pkts[0], "dts")) << "fragment " << i;
    // The last fragment has no successor to measure against; for video the duration sum below
    // still covers it.
    if (i + 1 < idx.segments.size()) {
      EXPECT_EQ(int64_t(s.duration), num(bySeg[i + 1][0], "dts") - num(pkts[0], "dts")) << "fragment " << i;
    }
    uint64_t dur = 0;
    for (const auto& p : pkts) dur += uint64_t(num(p, "duration"));
    if (exactSums) {
      EXPECT_EQ(s.duration, dur) << "fragment " << i;
    }
    total += dur;
  }
  if (exactSums) {
    EXPECT_EQ(idx.duration, total);
  }
}

TEST_F(Media, IndexMatchesFFprobe) {
  struct Case {
    std::string name;
    std::string file;
    std::string kind;
    // 0 means that the count is not fixed, and at least three fragments are asked for instead.
    size_t fragments;
  };
  std::vector<Case> cases = {
      {"h264 1 s", video("h264-1s.mp4", "libx264", 25), "vide", 4},
      {"h264 2 s", video("h264-2s.mp4", "libx264", 50), "vide", 2},
      {"hevc 1 s", video("hevc-1s.mp4", "libx265", 25), "vide", 4},
      {"aac", make("aac.mp4", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "4", "-c:a", "aac",
                               "-frag_duration", "1000000", "-movflags", "+empty_moov+default_base_moof"}),
       "soun", 0},
      {"aac stereo 2 s", make("aac2.mp4", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-ac", "2", "-t",
                                           "5", "-c:a", "aac", "-frag_duration", "2000000", "-movflags",
                                           "+empty_moov+default_base_moof"}),
       "soun", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto idx = indexFile(c.file);
    ASSERT_TRUE(idx) << idx.error().message();
    EXPECT_EQ(idx->kind, c.kind);
    // Audio is cut by -frag_duration in microseconds rather than by keyframe: 5 s in pieces of
    // about 2 s makes three fragments, the last one shorter.
    if (c.fragments) EXPECT_EQ(idx->segments.size(), c.fragments);
    else EXPECT_GE(idx->segments.size(), 3u);
    base::Json pr = probe(c.file);
    checkAgainstPackets(c.file, *idx, pr, c.kind == "vide");
    const auto& st = pr["streams"][0];
    if (c.kind == "vide") {
      EXPECT_EQ(idx->width, 320);
      EXPECT_EQ(idx->height, 180);
      EXPECT_EQ(idx->channels, 0);
      EXPECT_FALSE(idx->codecConfig.empty());
      // ffprobe gives the level as a plain integer. H.264 writes it as two hexadecimal digits, so
      // 13 becomes avc1.64000D, while HEVC writes it in decimal after the L.
      const int level = st["level"];
      if (st["codec_name"] == "h264") {
        EXPECT_EQ(idx->codec, fmt::format("avc1.6400{:02X}", level));  // High profile, no constraint flags
      } else {
        // rfind with position 0 is a prefix test, so whatever follows the level in the codec
        // string is left open.
        EXPECT_EQ(idx->codec.rfind(fmt::format("hvc1.1.6.L{}", level), 0), 0u) << idx->codec;  // Main
      }
      // Whole-second fragments at a steady rate give a peak near the average.
      auto bw = idx->bandwidth();
      EXPECT_GT(bw.peak, 0);
      EXPECT_GE(bw.peak, bw.avg);
      int64_t bytes = 0;
      for (const Segment& s : idx->segments) bytes += s.size;
      // Same order of operations and same truncation as expected of the index, since the values
      // must match exactly: 50000 bytes over 4 s would be 100000 bits per second.
      EXPECT_EQ(bw.avg, int64_t(double(bytes) * 8 / idx->seconds(idx->duration)));
    } else {
      EXPECT_EQ(idx->codec, "mp4a.40.2");
      // The channel count as stored in the entry: ffmpeg stores 2 for mono AAC in MP4
      // (the real layout is in the decoder configuration).
      EXPECT_EQ(idx->channels, 2);
      EXPECT_EQ(idx->width, 0);
    }
  }
}

// The joined file decodes without complaint and its timestamps run on without gaps.
void checkContinuous(const std::string& file, int frames, double seconds) {
  RunResult dec = runTool({"ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"});
  EXPECT_EQ(dec.status, 0);
  // ffmpeg can exit with 0 after decoding errors, so the empty error output is the stricter half
  // of this check.
  EXPECT_EQ(dec.err, "");
  RunResult r = runTool({"ffprobe", "-v", "error", "-show_packets", "-show_format", "-of", "json", file});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = base::parseJSON(r.out);
  ASSERT_TRUE(j);
  auto& pkts = (*j)["packets"];
  ASSERT_EQ(int(pkts.size()), frames);
  std::vector<std::pair<int64_t, int64_t>> dts;
  for (const auto& p : pkts) dts.emplace_back(num(p, "dts"), num(p, "duration"));
  std::sort(dts.begin(), dts.end());
  // Each packet must end exactly where the next one starts, so an overlap or a repeated timestamp
  // fails as well as a gap. The sort allows for packets listed out of decode order.
  for (size_t i = 0; i + 1 < dts.size(); i++) ASSERT_EQ(dts[i].first + dts[i].second, dts[i + 1].first) << "gap at " << i;
  EXPECT_NEAR(std::stod((*j)["format"]["duration"].get<std::string>()), seconds, 0.001);
}

TEST_F(Media, JoinedChunksPlayAsOne) {
  for (const std::string codec : {"libx264", "libx265"}) {
    SCOPED_TRACE(codec);
    std::string a = video(codec + "-a.mp4", codec, 25, 0, 2);
    // The second clip begins at 2 s of the same pattern, where the first ends. At 25 frames per
    // second the two give 50 + 75 = 125 frames over 5 s.
    std::string b = video(codec + "-b.mp4", codec, 25, 2, 3);
    std::string out = dir_ + "/" + codec + "-joined.mp4";
    auto r = concat(out, {a, b}, {});
    ASSERT_TRUE(r) << r.error().message();
    checkContinuous(out, 125, 5.0);
    auto ia = indexFile(a), ib = indexFile(b), io = indexFile(out);
    ASSERT_TRUE(ia && ib && io);
    EXPECT_EQ(io->segments.size(), ia->segments.size() + ib->segments.size());
    EXPECT_EQ(io->duration, ia->duration + ib->duration);
    // The first fragment of the second clip comes right after those of the first, so its index is
    // the first clip's fragment count and its start is that clip's duration.
    EXPECT_EQ(io->segments[ia->segments.size()].start, ia->duration);
    EXPECT_EQ(io->codec, ia->codec);
  }
}

TEST_F(Media, JoinRefusesAnotherEncoderSetting) {
  // Same name and arguments as in the join test above, so the clip is reused if present and made
  // here if this test runs alone.
  std::string a = video("libx264-a.mp4", "libx264", 25, 0, 2);
  // Size, rate and codec stay the same; only the profile differs, which changes the decoder
  // configuration.
  std::string base = video("base-b.mp4", "libx264", 25, 2, 2, {"-profile:v", "baseline"});
  auto r = concat(dir_ + "/refused.mp4", {a, base}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), base + ": codec settings differ from the first chunk (other encoder build)");
}

TEST_F(Media, HDRBoxesReachThePlayer) {
  // The clips are encoded without any HDR metadata, so the values ffprobe finds later must come
  // from the boxes handed to concat.
  std::string a = video("hdr-a.mp4", "libx265", 25, 0, 1, {"-pix_fmt", "yuv420p10le"});
  std::string b = video("hdr-b.mp4", "libx265", 25, 1, 1, {"-pix_fmt", "yuv420p10le"});
  std::string out = dir_ + "/hdr-joined.mp4";
  Bytes hdr = hdrBoxes("G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)", "1000,400");
  ASSERT_TRUE(concat(out, {a, b}, hdr));
  checkContinuous(out, 50, 2.0);
  RunResult r = runTool({"ffprobe", "-v", "error", "-show_streams", "-of", "json", out});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = base::parseJSON(r.out);
  ASSERT_TRUE(j);
  std::map<std::string, base::Json> side;
  // Keyed by type because the position of an entry in the list is not fixed.
  for (const auto& sd : (*j)["streams"][0]["side_data_list"]) side[sd["side_data_type"]] = sd;
  // Checked before the lookup, as operator[] on the map would quietly insert an empty value.
  ASSERT_TRUE(side.count("Mastering display metadata")) << r.out;
  const auto& md = side["Mastering display metadata"];
  // Colour coordinates count in steps of 1/50000 and luminance in steps of 1/10000: 34000 is 0.68,
  // and 10000000 is 1000 candela per square metre. The string lists green, blue, red, so these
  // checks also catch swapped primaries.
  EXPECT_EQ(md["red_x"], "34000/50000");
  EXPECT_EQ(md["green_y"], "34500/50000");
  EXPECT_EQ(md["white_point_x"], "15635/50000");
  EXPECT_EQ(md["max_luminance"], "10000000/10000");
  EXPECT_EQ(md["min_luminance"], "50/10000");
  ASSERT_TRUE(side.count("Content light level metadata")) << r.out;
  EXPECT_EQ(side["Content light level metadata"]["max_content"], 1000);
  EXPECT_EQ(side["Content light level metadata"]["max_average"], 400);
}

}  // namespace
}  // namespace brindel::mp4
