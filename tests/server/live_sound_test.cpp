// Sound runs without ffmpeg: the two codecs' frame lengths, the sound choice, a run's start
// and command, which run serves a range, the reading task over made-up frame streams, the
// sharing of runs between players and the sweep, on the App's fake clock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "norm/profile.h"
#include "server/core/app.h"
#include "server/direct/info.h"
#include "server/live/detail/run.h"
#include "server/live/detail/sound.h"
#include "server/live/state.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An ADTS frame of n bytes (n ≥ 7): the sync word, the 13-bit length (`declared` when given),
// filler after the header.
std::string adts(int n, char fill = 'a', int declared = 0) {
  // The string holds at least the seven header bytes written below, even for a smaller n.
  std::string f(static_cast<size_t>(std::max(n, 7)), fill);
  // Only the length in the header changes; the string keeps its n bytes. A declared 6 thus gives a
  // frame that claims to be shorter than its own header.
  if (declared) n = declared;
  f[0] = char(0xFF);
  f[1] = char(0xF1);
  f[2] = char(0x50);
  // The length is spread over three bytes: its top 2 bits here, the middle 8 in the next byte, the
  // low 3 at the top of the one after. For 371 that gives 0, 0x2E and 3, so the last of them
  // becomes 0x7F.
  f[3] = char(0x80 | ((n >> 11) & 3));
  f[4] = char((n >> 3) & 0xFF);
  f[5] = char(((n & 7) << 5) | 0x1F);
  // The low two bits hold the number of raw blocks less one, so 0xFC means a single block and 0xFD
  // means two.
  f[6] = char(0xFC);
  return f;
}

// An E-AC-3 syncframe of n bytes (n even, ≥ 8).
std::string eac3(int n) {
  std::string f(static_cast<size_t>(n), 'e');
  // The header stores the frame's length in 16-bit words, less one: 1792 bytes give 895, or 0x37F,
  // split into 3 and 0x7F below.
  const int words = n / 2 - 1;
  f[0] = 0x0B;
  f[1] = 0x77;
  f[2] = char((words >> 8) & 7);
  f[3] = char(words & 0xFF);
  return f;
}

// The pointer leads into the string itself, so it holds only as long as that string lives.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// An AC-3 source track to be converted; the tests set sound, light and eac3 on top where they
// matter. Stream and track differ on purpose of use: the ffmpeg command maps the stream, the run's
// key carries the track.
DirectTrack stereo(int channels = 2) {
  DirectTrack t;
  t.stream = 1;
  t.track = 0;
  t.channels = channels;
  t.lang = "eng";
  t.source = "ac3";
  t.codec = "ac-3";
  t.kbps = 448;
  return t;
}

// A codec reads a frame's whole length from its first bytes and gives 0 when they are no header of
// its own. Its header count is what to strip for an MP4 sample: 7 for plain ADTS, 9 with the two
// CRC bytes, 0 for E-AC-3, and -1 when the frame cannot be one sample.
TEST(SoundCodecs, FrameLengthsAndTheHeadersLeftOutOfMP4Samples) {
  // Takes the frame by value and patches one byte. Clearing the low bit of byte 1 announces a CRC;
  // raising byte 6 to 0xFD announces a second raw block.
  auto with = [](std::string f, size_t at, char v) {
    f[at] = v;
    return f;
  };
  struct Case {
    const char* name;
    const SoundCodec& c;
    std::string head;
    int size, header;  // header: not looked at where the size is unreadable (below 7)
  };
  const Case cases[] = {
      {"an ADTS frame of 371 bytes", aacSound(), adts(371), 371, 7},
      {"the longest ADTS frame", aacSound(), adts(8191), 8191, 7},
      {"an ADTS header alone", aacSound(), adts(7), 7, 7},
      {"ADTS with a CRC", aacSound(), with(adts(371), 1, char(0xF0)), 371, 9},
      {"ADTS of two raw blocks: no single sample", aacSound(), with(adts(371), 6, char(0xFD)), 371, -1},
      {"an E-AC-3 syncframe of 1792 bytes, a sample whole", eac3Sound(), eac3(1792), 1792, 0},
      {"an E-AC-3 header without its sync word", eac3Sound(), std::string("\x0B\x78\x03\x7F\0\0\0", 7), 0, 0},
      {"ADTS bytes read as E-AC-3", eac3Sound(), adts(371), 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.c.size(bytes(c.head)), c.size) << c.name;
    if (c.size >= 7) { EXPECT_EQ(c.c.header(bytes(c.head)), c.header) << c.name; }
  }
  // Samples per frame, then the frames an encoder puts out before the real sound starts: one for
  // AAC, none for E-AC-3. These feed the start times and drops checked in SoundRunStart.
  EXPECT_EQ(aacSound().frame, 1024);
  EXPECT_EQ(aacSound().primed, 1);
  EXPECT_EQ(eac3Sound().frame, 1536);
  EXPECT_EQ(eac3Sound().primed, 0);
}

TEST(SoundChoice, Table) {
  struct Case {
    const char* name;
    int channels;
    norm::Sound sound;
    bool light, eac3;
    std::string codec;
    int64_t kbps;
    int outChannels;
  };
  // With every rate at zero the defaults apply, while a zero multi beside other rates, as in the
  // next profile, means no surround: 6 channels then come out as stereo at 128.
  const norm::Sound zero{};
  const norm::Sound noMulti{.low = 64, .stereo = 128, .multi = 0, .below = 480};
  const norm::Sound full{.low = 64, .stereo = 128, .multi = 384, .below = 480};
  const Case cases[] = {
      {"all-zero rates take the defaults: stereo", 2, zero, false, false, "aac", 160, 2},
      {"all-zero rates take the defaults: 5.1", 6, zero, false, false, "aac", 384, 6},
      {"all-zero rates take the defaults: light", 6, zero, true, false, "aac", 96, 2},
      {"6 channels with multi 0 become stereo", 6, noMulti, false, false, "aac", 128, 2},
      {"8 channels with multi 384 become 6", 8, full, false, false, "aac", 384, 6},
      {"the light sound of 6 channels", 6, full, true, false, "aac", 64, 2},
      {"the light sound of mono stays mono", 1, full, true, false, "aac", 64, 1},
      {"mono at the stereo rate", 1, full, false, false, "aac", 128, 1},
      {"no channel count counts as one", 0, full, false, false, "aac", 128, 1},
      {"E-AC-3 keeps the channels at 448", 6, full, false, true, "eac3", 448, 6},
      {"E-AC-3 of 8 channels", 8, zero, false, true, "eac3", 448, 6},
  };
  for (const auto& c : cases) {
    DirectTrack t = stereo(c.channels);
    t.sound = c.sound;
    t.light = c.light;
    t.eac3 = c.eac3;
    const SoundChoice got = codec(t);
    EXPECT_EQ(got.codec->name, c.codec) << c.name;
    EXPECT_EQ(got.kbps, c.kbps) << c.name;
    EXPECT_EQ(got.channels, c.outChannels) << c.name;
  }
  DirectTrack t = stereo(6);
  // The key is media, track, codec with its rate, and a light mark. Track is set to 2 while stream
  // stays 1, so the expected 9/2 shows which of the two is used.
  t.track = 2;
  EXPECT_EQ(soundKey(9, t, codec(t)), "9/2/aac384");
  t.light = true;
  EXPECT_EQ(soundKey(9, t, codec(t)), "9/2/aac96/light");
}

// A run starts two frames early where it can, and drops those plus the codec's priming frames. AAC
// frame 100 starts at 98 * 1024 / 48000 = 2.090667 s and drops 2 + 1. Frame 1 has only one frame
// before it, so it starts at 0 and drops 1 + 1.
TEST(SoundRunStart, PreRollAndDrops) {
  struct Case {
    const SoundCodec& c;
    int64_t from;
    std::string at;
    int drop;
  };
  const Case cases[] = {
      {aacSound(), 0, "0.000000", 1},
      {aacSound(), 1, "0.000000", 2},
      {aacSound(), 100, "2.090667", 3},
      {eac3Sound(), 0, "0.000000", 0},
      {eac3Sound(), 10, "0.256000", 2},
  };
  for (const auto& c : cases) {
    const SoundStart s = soundStartOf(c.c, c.from);
    EXPECT_EQ(s.at, c.at) << c.c.name << " " << c.from;
    EXPECT_EQ(s.drop, c.drop) << c.c.name << " " << c.from;
  }
}

TEST(SoundRunStart, Command) {
  DirectTrack t = stereo(6);
  // Stream 3 with track still 0 shows that -map takes the stream number.
  t.stream = 3;
  // The seek stands before -i, so it applies to the input. The path with a space is one argument,
  // as no shell splits it.
  const std::vector<std::string> tail = {"-ss",  "2.090667", "-i",   "/lib/a film.mkv", "-map", "0:3",  "-vn",
                                         "-sn",  "-dn",      "-c:a", "aac",             "-b:a", "384k", "-ac",
                                         "6",    "-ar",      "48000", "-f",             "adts", "pipe:1"};
  std::vector<std::string> plain = {"-hide_banner", "-nostdin", "-loglevel", "error"};
  plain.insert(plain.end(), tail.begin(), tail.end());
  EXPECT_EQ(soundArgs("/lib/a film.mkv", t, codec(t), "2.090667", false), plain) << "without the burst option";
  // The flag adds the read rate and the initial burst together, ahead of the input they apply to.
  std::vector<std::string> burst = {"-hide_banner", "-nostdin", "-loglevel", "error", "-readrate", "8",
                                    "-readrate_initial_burst", "20"};
  burst.insert(burst.end(), tail.begin(), tail.end());
  EXPECT_EQ(soundArgs("/lib/a film.mkv", t, codec(t), "2.090667", true), burst);
}

class SoundRuns : public ::testing::Test {
 public:
  App& app() { return *t.app; }
  // A listed run of the track from frame `from` with n frames of 10 bytes written into its
  // file (frame k holds the text "frame%05d" and a newline).
  std::shared_ptr<SoundRun> listed(int64_t from, int n, const DirectTrack& tr = stereo()) {
    auto r = newSound(app(), from, "Film", tr);
    fs::create_directories(soundDir(app()));
    std::string path = soundDir(app()) + "/run-XXXXXX.aac";
    // The 4 is the length of the .aac suffix; mkstemps fills in the X characters in place, so path
    // then holds the real name.
    const int fd = ::mkstemps(path.data(), 4);
    EXPECT_GE(fd, 0);
    r->file = std::make_shared<SoundFile>(fd, path);
    for (int i = 0; i < n; ++i) {
      const std::string f = frameText(from + i);
      EXPECT_EQ(::pwrite(fd, f.data(), f.size(), i * 10), 10);
      // Each entry is an offset in the file and a length. Offsets count from the run's own first
      // frame, not from the start of the film.
      r->frames.emplace_back(i * 10, 10);
    }
    auto& st = liveOf(app());
    std::lock_guard lk(st.soundMu);
    // Media 1 and this key must match what frames() asks for below, or the request would not find
    // the run. A track with another number lands under a key of its own.
    st.soundRuns[soundKey(1, tr, codec(tr))].push_back(r);
    return r;
  }
  // Ten bytes for k up to 9999: five letters, four digits and the newline. The fixed offsets of i
  // * 10 in listed() rely on that.
  static std::string frameText(int64_t k) { return fmt::format("frame{:04d}\n", k); }
  base::Result<std::string> frames(int64_t first, int64_t end, int64_t player = 0, const base::Context* ctx = nullptr) {
    // The range runs from first up to but not including end. The false is the take flag: without
    // it a range that no run serves fails with "no sound run there", and the player does not
    // become a user of the run.
    return soundFrames(ctx ? *ctx : base::background(), app(), player, false, "/nowhere.mkv", 1, first, stereo(), end);
  }
  size_t listedCount() {
    auto& st = liveOf(app());
    std::lock_guard lk(st.soundMu);
    size_t n = 0;
    for (auto& [k, runs] : st.soundRuns) n += runs.size();
    return n;
  }

  testing::TempApp t{"live-sound"};
};

TEST_F(SoundRuns, WhichRunServesARange) {
  // 2,880,000 / 1024 = 2812 frames: a going run serves ranges starting less than that
  // beyond what it wrote.
  auto going = listed(0, 100);
  // The context is cancelled before any request, so one that would wait returns at once. "context
  // canceled" then proves that a run was chosen, and "no sound run there" that none was.
  auto [ended, cancel] = base::withCancel(base::background());
  cancel();
  // With 100 frames written, 50 s beyond is frame 2443 and 70 s beyond is frame 3381; the limit
  // lies at 100 + 2812 = 2912.
  const int64_t fifty = 100 + 50 * 48000 / 1024, seventy = 100 + 70 * 48000 / 1024;
  auto r = frames(fifty, fifty + 10, 0, &ended);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled") << "50 s beyond: the going run is waited on";
  r = frames(seventy, seventy + 10, 0, &ended);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no sound run there") << "70 s beyond: another run would be needed";
  // Frame 2911 is the last start the going run still serves; 2912, asked next, is the first it
  // does not.
  r = frames(100 + 2811, 100 + 2820, 0, &ended);
  EXPECT_EQ(r.error().message(), "context canceled");
  r = frames(100 + 2812, 100 + 2820, 0, &ended);
  EXPECT_EQ(r.error().message(), "no sound run there");

  // Written frames come back in one read, however the range lies.
  r = frames(3, 6);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, frameText(3) + frameText(4) + frameText(5));
  {
    std::lock_guard lk(going->mu);
    EXPECT_EQ(going->readers, 0) << "every request gave its reader back";
  }

  // A run with an error, or stopped, serves nothing; an ended one only what it wrote, and a
  // range holding its end comes back shorter.
  {
    std::lock_guard lk(going->mu);
    // Frames 0 to 99 are written, so a request for 95 to 120 gets five frames, 50 bytes, and one
    // starting at 100 gets nothing.
    going->done = true;
  }
  r = frames(95, 120);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 50u);
  EXPECT_EQ(r->substr(0, 10), frameText(95));
  r = frames(100, 120);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no sound run there");
  {
    std::lock_guard lk(going->mu);
    // Done is taken back so that the error alone is the reason for the refusal; below, the error
    // is cleared in the same way before stopped is set.
    going->done = false;
    going->err = base::Error("ffmpeg broke");
  }
  EXPECT_EQ(frames(3, 6).error().message(), "no sound run there");
  {
    std::lock_guard lk(going->mu);
    going->err.reset();
    going->stopped = true;
  }
  EXPECT_EQ(frames(3, 6).error().message(), "no sound run there");

  // A run that starts later serves ranges from its first frame on.
  listed(500, 10);
  EXPECT_EQ(frames(499, 505).error().message(), "no sound run there");
  r = frames(500, 502);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, frameText(500) + frameText(501));
}

TEST_F(SoundRuns, AStoppedRunEndsWaitingRequests) {
  auto run = listed(0, 10);
  std::thread stopper([&] {
    // Observed state: the request waits once it raised `wanted` to its end frame.
    for (;; std::this_thread::yield()) {
      // The lock is released at the end of each pass, before the yield, so the request can get in
      // to raise wanted.
      std::lock_guard lk(run->mu);
      if (run->wanted >= 40) {
        stop(*run, "test");
        run->done = true;
        // Wakes the waiting request, which then finds the run stopped and over.
        run->progressed();
        return;
      }
    }
  });
  // Frames 5 to 9 are already written, yet the request fails as a whole: a run stopped midway does
  // not hand out a shortened range.
  auto r = frames(5, 40);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the sound of this piece was not made");
}

TEST_F(SoundRuns, RequestsWithoutTheTakeFlagKeepTheUsers) {
  auto run = listed(0, 20);
  // Here 5 is a player, entered as a user at the current fake time. The three seconds that follow
  // make a later refresh measurable.
  claim(*run, 5);
  t.clock.advance(3s);
  ASSERT_TRUE(frames(0, 4, 7));
  {
    std::lock_guard lk(run->mu);
    EXPECT_FALSE(run->users.contains(7)) << "a player that is not a user does not become one";
    ASSERT_TRUE(run->users.contains(5));
  }
  const auto at5 = [&] {
    std::lock_guard lk(run->mu);
    return run->users[5];
  };
  // Read after player 7's request, so it still holds the time of the claim; the difference of 3 s
  // below comes from player 5's own request.
  const auto was = at5();
  ASSERT_TRUE(frames(0, 4, 5));
  EXPECT_EQ(at5() - was, 3s) << "a user's time is refreshed";
}

TEST_F(SoundRuns, TakingARunLeavesTheOthers) {
  auto a = listed(0, 10);
  DirectTrack other = stereo();
  other.track = 1;
  auto b = listed(0, 10, other);
  takeSound(app(), a, 5);
  EXPECT_EQ(soundsOf(app(), 5), std::vector<std::shared_ptr<SoundRun>>{a});
  // One second more than the 20 s within which another player's touch would keep the first run
  // going.
  t.clock.advance(21s);
  takeSound(app(), b, 5);
  EXPECT_EQ(soundsOf(app(), 5), std::vector<std::shared_ptr<SoundRun>>{b});
  std::lock_guard lk(a->mu);
  EXPECT_TRUE(a->stopped) << "nobody else touched it within 20 s";
}

TEST_F(SoundRuns, SweepDropsFinishedRunsAndTheirFiles) {
  auto read = listed(0, 10);
  auto unreadRun = listed(400, 10);
  auto reading = listed(800, 10);
  // The paths are copied before the sweep. The test goes on holding the runs themselves, so a file
  // that disappears does so through the sweep and not because the last owner of the run went away.
  const std::string unreadFile = unreadRun->file->path, readingFile = reading->file->path;
  {
    std::lock_guard lk(reading->mu);
    stop(*reading, "test");
    // Stands for a request in the middle of a read: the run is already stopped, but must stay
    // listed with its file until the count is back to zero.
    reading->readers = 1;
  }
  t.clock.advance(16s);
  {
    std::lock_guard lk(read->mu);
    // Here 5 is a frame, not a player. The request counts as fresh use after the 16 s, which is
    // what spares this run in the first sweep.
    ask(*read, 5);
  }
  soundSweep(app());
  {
    std::lock_guard lk(unreadRun->mu);
    EXPECT_TRUE(unreadRun->stopped);
    EXPECT_TRUE(unreadRun->ctx.done()) << "its ffmpeg is killed";
  }
  EXPECT_FALSE(fs::exists(unreadFile)) << "dropped at once without readers";
  EXPECT_TRUE(fs::exists(readingFile)) << "a file being read stays";
  EXPECT_EQ(listedCount(), 2u);
  {
    std::lock_guard lk(reading->mu);
    reading->readers = 0;
  }
  soundSweep(app());
  EXPECT_FALSE(fs::exists(readingFile));
  EXPECT_EQ(listedCount(), 1u);
  // Another 16 s without a request now makes the last run idle too, and its key goes with it.
  t.clock.advance(16s);
  soundSweep(app());
  EXPECT_EQ(listedCount(), 0u);
  EXPECT_TRUE(liveOf(app()).soundRuns.empty()) << "keys left empty are deleted";
  EXPECT_TRUE(fs::is_empty(soundDir(app())));
}

// A frame stream fed from memory in reads of at most `chunk` bytes.
struct Feed {
  std::string data;
  size_t chunk = 1000, at = 0;
  base::Result<size_t> operator()(char* b, size_t n) {
    // A read may give less than asked for, and gives 0 once the data is used up, which the reading
    // task takes as the end of the stream.
    const size_t k = std::min({n, chunk, data.size() - at});
    std::memcpy(b, data.data() + at, k);
    at += k;
    return k;
  }
};

TEST_F(SoundRuns, TheReadingTaskWritesFramesAfterTheDrops) {
  struct Case {
    const char* name;
    DirectTrack t;
    int64_t from;
    std::string stream;
    size_t kept;
    std::string error;
  };
  DirectTrack e = stereo(6);
  e.eac3 = true;
  // Four frames of different length and filler, so a wrong drop or a shifted offset shows in the
  // bytes. Dropping one leaves 301, 7 and 4000; dropping three leaves only the 4000.
  const std::string four = adts(300, '0') + adts(301, '1') + adts(7, '2') + adts(4000, '3');
  const Case cases[] = {
      {"frame 0 drops the priming frame", stereo(), 0, four, 3, ""},
      {"frame 100 drops the pre-roll too", stereo(), 100, four, 1, ""},
      {"a frame cut short ends the stream", stereo(), 0, four + adts(500).substr(0, 300), 3, ""},
      {"a header cut short ends the stream", stereo(), 0, four + adts(500).substr(0, 5), 3, ""},
      {"E-AC-3 drops nothing at frame 0", e, 0, eac3(1792) + eac3(1792), 2, ""},
      {"a bad E-AC-3 header", e, 0, eac3(1792) + adts(300), 1, "unreadable eac3 frame"},
      {"an ADTS length below its header", stereo(), 0, adts(300) + adts(7, 'a', 6), 0, "unreadable aac frame"},
  };
  for (const auto& c : cases) {
    auto r = listed(c.from, 0, c.t);
    r->drop = soundStartOf(*r->codec, c.from).drop;
    // Reads of at most 77 bytes cut through frames: the first one of 300 bytes needs at least four
    // of them.
    Feed f{c.stream, 77};
    // Passed by reference, so the feed's data and position are not copied.
    auto got = readSound(*r, std::ref(f));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got ? "" : got.error().message(), c.error) << c.name;
    }
    ASSERT_EQ(r->frames.size(), c.kept) << c.name;
    // The file holds the kept frames back to back, where frames says.
    int64_t offset = 0;
    std::string all(static_cast<size_t>(r->frames.empty() ? 0 : r->frames.back().first + r->frames.back().second),
                    '\0');
    ASSERT_EQ(::pread(r->file->fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    // With nothing kept there is nothing to compare, so the walk over the dropped frames is
    // skipped.
    const size_t dropped = c.kept == 0 ? 0 : static_cast<size_t>(r->drop);
    size_t in = 0;
    // Walks the source by the lengths in its headers to where the first kept frame begins: 300 +
    // 301 + 7 = 608 for the run from frame 100. The temporary string lives until the whole
    // statement ends, so the pointer into it stays good.
    for (size_t i = 0; i < dropped; ++i) in += static_cast<size_t>(r->codec->size(bytes(c.stream.substr(in, 7))));
    for (const auto& [off, len] : r->frames) {
      EXPECT_EQ(off, offset) << c.name;
      EXPECT_EQ(all.substr(static_cast<size_t>(off), static_cast<size_t>(len)),
                c.stream.substr(in, static_cast<size_t>(len)))
          << c.name;
      in += static_cast<size_t>(len);
      offset += len;
    }
  }
}

TEST_F(SoundRuns, TheReadingTaskHoldsBackTwoMinutesAhead) {
  // 5,760,000 / 1024 = 5625 frames beyond `wanted` at most; the stream is not read further
  // until a request asks for more.
  auto run = listed(0, 0);
  // No priming frame is taken off, so the number of frames written equals the number read from the
  // stream.
  run->drop = 0;
  const int64_t limit = 5625;
  std::string stream;
  for (int i = 0; i < 6000; ++i) stream += adts(7);
  std::atomic<bool> overrun{false};
  // One header-only frame per read, so the check in src sees the count after each single frame.
  Feed f{stream, 7};
  auto src = [&](char* b, size_t n) {
    {
      std::lock_guard lk(run->mu);
      // At 5625 frames with wanted at 0 one more read is allowed; it brings the count to 5626, and
      // any read after that sets the flag.
      if (static_cast<int64_t>(run->frames.size()) > run->wanted + limit) overrun = true;
    }
    return f(b, n);
  };
  std::thread reader([&] { EXPECT_TRUE(readSound(*run, src)); });
  for (;;) {
    std::shared_ptr<base::Signal> more;
    {
      std::lock_guard lk(run->mu);
      // This is where the task must come to rest, one frame past the limit, with 374 of the 6000
      // still unread.
      if (static_cast<int64_t>(run->frames.size()) == limit + 1) break;
      // Taken under the same lock as the check, so progress made between the check and the wait is
      // not missed; the wait itself runs without the lock, which the reading task needs.
      more = run->more;
    }
    waitSignal(more, base::background());
  }
  {
    std::lock_guard lk(run->mu);
    // Raising wanted to 6000 moves the limit beyond the end of the stream, so the task reads on to
    // the end and the join returns.
    ask(*run, 6000);
  }
  reader.join();
  EXPECT_FALSE(overrun) << "the stream was read while more than 120 s ahead";
  EXPECT_EQ(run->frames.size(), 6000u);
}

}  // namespace
}  // namespace brindel::server
