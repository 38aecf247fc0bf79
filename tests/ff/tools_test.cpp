/*
 * Checks the code that finds FFmpeg's programs, builds their command lines, runs them and reads
 * what they print. The parsers get literal text; runs use the real FFmpeg, or shell scripts where
 * an exact output, exit status or signal is needed. With scripts the order matters: take a
 * ToolsGuard, write the scripts, call locate, then run with the guard's ctx, because the program
 * paths and the remembered listings belong to its Tools. PATH and the console's sink are shared by
 * the whole process, so tests that change them put them back.
 */
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "console/console.h"
#include "ff/tools.h"
#include "fixtures.h"
#include "platform/process.h"
#include "support/eventually.h"

namespace ff = brindel::ff;
namespace base = brindel::base;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Tools of the test's own; PATH is restored at the end of the test.
struct ToolsGuard : fftest::OwnTools {
  // Copied into a string when the guard is made, before the test can call setenv, which may
  // invalidate the pointer getenv returned.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Runs also when a failed ASSERT leaves the test early, so the next test gets its PATH back.
  ~ToolsGuard() { ::setenv("PATH", path.c_str(), 1); }
};

// Feeds the text to parseProgress in pieces of at most chunk bytes and collects the reported pairs
// of seconds and speed. Small pieces split lines and numbers across reads, as a pipe can.
std::vector<std::pair<double, double>> progressOf(const std::string& text, size_t chunk) {
  std::vector<std::pair<double, double>> calls;
  size_t at = 0;
  ff::parseProgress(
      [&](char* b, size_t n) {
        // Becomes 0 once the text is used up, which tells the parser that the input has ended.
        size_t k = std::min({n, chunk, text.size() - at});
        std::copy_n(text.data() + at, k, b);
        at += k;
        return k;
      },
      [&](double s, double sp) { calls.emplace_back(s, sp); });
  // With a real program, a parser that stopped early would leave the pipe to fill up and the
  // program blocked on its next write.
  EXPECT_EQ(at, text.size()) << "the reader must drain the whole output";
  return calls;
}

}  // namespace

TEST(Tail, KeepsTheLast4096Bytes) {
  ff::Tail t;
  std::string all;
  for (int i = 0; i < 100; ++i) {
    std::string chunk(100, static_cast<char>('a' + i % 26));
    // The full length is reported even when older bytes are dropped to make room, so a writer does
    // not take it for a short write.
    EXPECT_EQ(t.write(chunk), 100u);
    all += chunk;
  }
  // 100 writes of 100 bytes make 10000. The last 4096 begin inside a write, since 4096 is 40 × 100
  // + 96, so the cut does not depend on write boundaries.
  EXPECT_EQ(t.string(), all.substr(all.size() - 4096));
  ff::Tail small;
  small.write("short");
  EXPECT_EQ(small.string(), "short");
}

TEST(Tail, ConcurrentWritesKeepWholeWrites) {
  ff::Tail t;
  std::vector<std::thread> ts;
  for (int k = 0; k < 8; ++k) {
    ts.emplace_back([&t, k] {
      std::string w(64, static_cast<char>('A' + k));
      for (int i = 0; i < 500; ++i) t.write(w);
    });
  }
  for (auto& th : ts) th.join();
  auto s = t.string();
  ASSERT_EQ(s.size(), 4096u);
  // 4096 is 64 × 64, so with whole writes the kept part starts on a write boundary and every slice
  // of 64 bytes has a single letter. A slice with two letters would mean that writes were
  // interleaved.
  for (size_t i = 0; i < s.size(); i += 64) EXPECT_EQ(s.substr(i, 64), std::string(64, s[i]));
}

TEST(ShellLine, QuotesHidesAndShortensTheProgram) {
  // The program's folder is dropped, and an argument is quoted when it is empty or has characters
  // special to a shell. A quote inside an argument closes the quoting, is escaped, and opens it
  // again. The value after -headers is hidden whole, whatever it says; elsewhere just the token
  // goes, so the other query members stay readable.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-i", "/media/a.mkv"}, "ffmpeg -i /media/a.mkv"},
      {{"-i", "/media/a b.mkv"}, "ffmpeg -i '/media/a b.mkv'"},
      {{"it's"}, "ffmpeg 'it'\\''s'"},
      {{""}, "ffmpeg ''"},
      {{"a;b", "x$y", "~u", "#c"}, "ffmpeg 'a;b' 'x$y' '~u' '#c'"},
      {{"-headers", "X-Anything: plain\r\n", "-i", "u"}, "ffmpeg -headers <hidden> -i u"},
      {{"-i", "http://h/v.m3u8?t=s3cret&x=1"}, "ffmpeg -i 'http://h/v.m3u8?t=<hidden>&x=1'"},
      {{"-i", "http://h/v?a=1&t=s3cret"}, "ffmpeg -i 'http://h/v?a=1&t=<hidden>'"},
      {{"Authorization: Bearer abc.def"}, "ffmpeg 'Authorization: Bearer <hidden>'"},
  };
  for (auto& c : cases) EXPECT_EQ(ff::shellLine("/usr/local/bin/ffmpeg", c.args), c.want);
}

TEST(HideSecrets, OnlyNonEmptyTokens) {
  // A token ends at white space, & or a double quote. An empty one is left as it is, and "at=5" is
  // untouched because t= counts only after ? or &.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Bearer ", "Bearer "},
      {"x?t=&y=2", "x?t=&y=2"},
      {"?t=abc def", "?t=<hidden> def"},
      {"&t=1&t=2", "&t=<hidden>&t=<hidden>"},
      {"\"Bearer tok\"", "\"Bearer <hidden>\""},
      {"at=5", "at=5"},
  };
  for (auto& c : cases) EXPECT_EQ(ff::hideSecrets(c.in), c.want) << c.in;
}

TEST(ParseProgress, ReportsEachBlock) {
  // Each progress line closes a block, and out_time_us is in microseconds: 1500000 gives 1.5 s.
  // The last block has carriage returns, a padded speed and no final newline, and still has to be
  // reported.
  std::string text =
      "frame=1\nout_time_us=1500000\nspeed=1.5x\nprogress=continue\n"
      "out_time_us=N/A\nspeed=N/A\nprogress=continue\n"
      "bitrate=N/A\r\nout_time_us=3000000\r\nspeed=   2x\r\nprogress=end";
  // One byte at a time, pieces that fall across line ends, and the whole text at once must give
  // the same three reports.
  for (size_t chunk : {size_t(1), size_t(7), size_t(4096)}) {
    auto calls = progressOf(text, chunk);
    ASSERT_EQ(calls.size(), 3u) << chunk;
    EXPECT_EQ(calls[0], std::make_pair(1.5, 1.5));
    EXPECT_EQ(calls[1], std::make_pair(1.5, 0.0)) << "N/A keeps the seconds, speed N/A is 0";
    EXPECT_EQ(calls[2], std::make_pair(3.0, 2.0));
  }
}

TEST(ParseProgress, AnOverlongLineEndsTheReportsButNotTheReading) {
  // The line of 70000 letters is longer than the parser accepts. The block before it has been
  // reported already; the one after it is not, although progressOf checks that its bytes were
  // read.
  std::string text = "out_time_us=1000000\nprogress=continue\n" + std::string(70000, 'a') +
                     "\nout_time_us=2000000\nprogress=end\n";
  auto calls = progressOf(text, 1000);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 1.0);
}

TEST(Listings, ParsesTheListingTexts) {
  // The legend and the ruler come before the real entries and look much like them, so a name
  // cannot be taken from every indented line.
  std::string enc =
      "Encoders:\n V..... = Video\n ------\n V....D libx264              libx264 H.264 (codec h264)\n"
      " A....D aac                  AAC (Advanced Audio Coding)\n VF.... toolongflags_x\n";
  auto e = ff::parseEncoders(enc);
  EXPECT_TRUE(e.contains("libx264"));
  EXPECT_TRUE(e.contains("aac"));
  EXPECT_FALSE(e.contains("------"));

  std::string fil =
      "Filters:\n  T.. = Timeline support\n ... abench            A->A       Benchmark\n"
      " TSC scale             V->V       Scale the input video size\n"
      " T.C. fourflags  V->V   nope\n TS lastword\n";
  auto f = ff::parseFilters(fil);
  EXPECT_TRUE(f.contains("abench"));
  EXPECT_TRUE(f.contains("scale"));
  // Filter lines carry three flag characters; this one has four and is passed over.
  EXPECT_FALSE(f.contains("fourflags"));
  EXPECT_FALSE(f.contains("lastword")) << "a name must be followed by white space";

  // The heading is dropped, names are trimmed and the blank line gives no entry. The result is a
  // set, so the order of the listing does not matter.
  EXPECT_EQ(ff::parseHWAccels("Hardware acceleration methods:\nvdpau\n cuda \n\nvaapi\n"),
            (std::set<std::string>{"cuda", "vaapi", "vdpau"}));
  EXPECT_EQ(ff::parseVersion("ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000\nbuilt with gcc"), "5.1.9-0+deb12u1");
  // A first line that does not have the usual form is given back whole, only trimmed.
  EXPECT_EQ(ff::parseVersion("  odd build \n"), "odd build");
}

TEST(Listings, ReadTheRealFFmpeg) {
  ToolsGuard g;
  // An empty argument means no configured folder, which leaves the folder beside the executable
  // and the PATH.
  ASSERT_TRUE(g.tools->locate(""));
  ff::Cmd v(base::background(), fftest::realFFmpeg(), {"-version"});
  auto out = v.output();
  ASSERT_TRUE(out.status);
  EXPECT_EQ(ff::version(g.ctx), ff::parseVersion(out.text));
  // "unknown" is the answer for a program that fails, so this makes sure that a real version was
  // read.
  EXPECT_NE(ff::version(g.ctx), "unknown");
  EXPECT_TRUE(ff::hasEncoder(g.ctx, "libx264"));
  EXPECT_TRUE(ff::hasEncoder(g.ctx, "aac"));
  EXPECT_FALSE(ff::hasEncoder(g.ctx, "no_such_encoder"));
  auto caps = ff::detectCaps(g.ctx);
  EXPECT_EQ(caps.version, ff::version(g.ctx));
  EXPECT_TRUE(caps.filters.contains("scale"));
  EXPECT_TRUE(caps.filters.contains("volumedetect"));
  EXPECT_TRUE(caps.encoders.contains("libx265"));
}

TEST(Listings, ABrokenFFmpegListsNothingAndTheCacheFollowsThePath) {
  ToolsGuard g;
  fftest::TempDir d;
  fftest::fakeTool(d.path, "ffmpeg", "echo broken >&2; exit 1");
  fftest::fakeTool(d.path, "ffprobe", "exit 1");
  ASSERT_TRUE(ff::hasEncoder(g.ctx, "libx264"));  // cached for the real one
  ASSERT_TRUE(g.tools->locate(d.path));
  // The answers have to change as soon as locate picks another program; a listing remembered from
  // the real FFmpeg would still name libx264.
  EXPECT_EQ(ff::version(g.ctx), "unknown");
  EXPECT_FALSE(ff::hasEncoder(g.ctx, "libx264"));
  auto caps = ff::detectCaps(g.ctx);
  EXPECT_TRUE(caps.encoders.empty());
  EXPECT_TRUE(caps.filters.empty());
  EXPECT_TRUE(caps.hwAccels.empty());
  fftest::OwnTools other;
  EXPECT_TRUE(ff::hasEncoder(other.ctx, "libx264")) << "another Tools keeps its own programs and listings";
  // Going back to the real program must bring its listings back, not leave the empty ones of the
  // broken script.
  ASSERT_TRUE(g.tools->locate(""));
  EXPECT_TRUE(ff::hasEncoder(g.ctx, "libx264"));
}

// The version word is read once per ffmpeg file: asked again it comes without a run, a file
// rewritten in place or another file is read afresh, and a word learnt elsewhere counts only
// for the file it names.
TEST(Listings, TheVersionIsReadOncePerFile) {
  ToolsGuard g;
  fftest::TempDir d;
  // Each start of the script appends a line to the file "runs", which lets the test count how
  // often ffmpeg was really started.
  auto fake = [&](const std::string& word) {
    fftest::fakeTool(d.path, "ffmpeg", "echo run >> " + d.file("runs") + "\necho 'ffmpeg version " + word + " Copyright'");
  };
  auto runs = [&] {
    std::ifstream in(d.file("runs"));
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  };
  fake("fake-1");
  fftest::fakeTool(d.path, "ffprobe", "exit 0");
  ASSERT_TRUE(g.tools->locate(d.path));
  std::string file = ff::ffmpegIdentity(g.ctx);
  // The identity begins with the path and a space; what follows changes when the file does, as the
  // rewrite below shows.
  ASSERT_THAT(file, StartsWith(ff::ffmpegPath(g.ctx) + " "));

  EXPECT_EQ(ff::version(g.ctx), "fake-1");
  EXPECT_EQ(ff::version(g.ctx), "fake-1");
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(ff::detectCaps(g.ctx).version, "fake-1");  // read afresh
  // detectCaps does not use the remembered word. It adds four runs, one for the version and one
  // for each of the three listings, so 1 becomes 5.
  EXPECT_EQ(runs(), 5);

  // The same size, rewritten in place: another identity, read again.
  auto then = std::filesystem::last_write_time(ff::ffmpegPath(g.ctx));
  fake("fake-2");
  // Set by hand because a quick rewrite could fall on the same timestamp. The two words are
  // equally long, so the size does not give the change away.
  std::filesystem::last_write_time(ff::ffmpegPath(g.ctx), then + std::chrono::seconds(1));
  EXPECT_NE(ff::ffmpegIdentity(g.ctx), file);
  EXPECT_EQ(ff::version(g.ctx), "fake-2");
  EXPECT_EQ(runs(), 6);

  // A word told for this very file is answered; one told for another file is not.
  ff::knowVersion(g.ctx, ff::ffmpegIdentity(g.ctx), "told-3");
  EXPECT_EQ(ff::version(g.ctx), "told-3");
  // The word for the other file takes the place of "told-3", so the next question finds nothing
  // for the present file and runs ffmpeg again: 6 runs become 7.
  ff::knowVersion(g.ctx, file, "stale");
  EXPECT_EQ(ff::version(g.ctx), "fake-2");
  EXPECT_EQ(runs(), 7);
  ff::knowVersion(g.ctx, ff::ffmpegIdentity(g.ctx), "unknown");  // ignored
  EXPECT_EQ(ff::version(g.ctx), "fake-2");
  EXPECT_EQ(runs(), 7);
}

TEST(Locate, SearchOrderAndFailures) {
  ToolsGuard g;
  fftest::TempDir d;
  // Makes a folder with ffmpeg in it, and ffprobe only when asked, to build complete and
  // incomplete installations.
  auto mk = [&](const std::string& sub, bool probe) {
    std::filesystem::create_directories(d.file(sub));
    fftest::fakeTool(d.file(sub), "ffmpeg", "exit 0");
    if (probe) fftest::fakeTool(d.file(sub), "ffprobe", "exit 0");
    return d.file(sub);
  };
  auto both = mk("both", true);
  auto onlyFFmpeg = mk("only", false);
  auto onPath = mk("path", true);
  std::filesystem::create_directories(d.file("empty"));

  // The configured folder wins over the PATH.
  ::setenv("PATH", onPath.c_str(), 1);
  // PATH has to be set before this call, because the search happens here and the paths found are
  // kept until the next successful one.
  ASSERT_TRUE(g.tools->locate(both));
  EXPECT_EQ(ff::ffmpegPath(g.ctx), both + "/ffmpeg");
  EXPECT_EQ(ff::ffprobePath(g.ctx), both + "/ffprobe");

  // A folder without ffprobe is passed over for the PATH.
  ASSERT_TRUE(g.tools->locate(onlyFFmpeg));
  EXPECT_EQ(ff::ffmpegPath(g.ctx), onPath + "/ffmpeg");
  // Both programs come from the same folder: the ffmpeg found alone is not paired with an ffprobe
  // from elsewhere.
  EXPECT_EQ(ff::ffprobePath(g.ctx), onPath + "/ffprobe");

  // Found nowhere: the first message, and the paths stay.
  ::setenv("PATH", d.file("empty").c_str(), 1);
  auto r = g.tools->locate(d.file("empty"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("ffmpeg not found: install FFmpeg (brew install ffmpeg, winget install "));
  EXPECT_THAT(r.error().message(), HasSubstr(", apt install ffmpeg…) or put ffmpeg and ffprobe in a folder"));
  // A failed search must not clear or half replace the paths in use.
  EXPECT_EQ(ff::ffmpegPath(g.ctx), onPath + "/ffmpeg");

  // ffmpeg on the PATH through a link whose target folder holds ffprobe, which is not on
  // the PATH: the second message with the ffmpeg found.
  std::filesystem::create_directories(d.file("links"));
  std::filesystem::create_symlink(both + "/ffmpeg", d.file("links/ffmpeg"));
  ::setenv("PATH", d.file("links").c_str(), 1);
  r = g.tools->locate("");
  ASSERT_FALSE(r);
  // The message shows the link itself, not its target, since that is where ffmpeg was found.
  EXPECT_THAT(r.error().message(),
              StartsWith("ffprobe not found next to ffmpeg (" + d.file("links/ffmpeg") + "): install a complete FFmpeg, "));
  EXPECT_EQ(ff::ffmpegPath(g.ctx), onPath + "/ffmpeg");
}

TEST(Locate, TheFolderBesideTheExecutableComesBeforeThePath) {
  ToolsGuard g;
  auto beside = std::filesystem::path(brindel::platform::executablePath()).parent_path() / "ffmpeg";
  // The cleanup below removes this folder with all its contents, so the test refuses to start if
  // it is already there.
  ASSERT_FALSE(std::filesystem::exists(beside)) << beside;
  std::filesystem::create_directories(beside);
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{beside};
  fftest::fakeTool(beside.string(), "ffmpeg", "exit 0");
  fftest::fakeTool(beside.string(), "ffprobe", "exit 0");
  ASSERT_TRUE(g.tools->locate(""));
  EXPECT_EQ(ff::ffmpegPath(g.ctx), (beside / "ffmpeg").string());

  fftest::TempDir d;
  fftest::fakeTool(d.path, "ffmpeg", "exit 0");
  fftest::fakeTool(d.path, "ffprobe", "exit 0");
  // The folder beside the executable still holds both programs here, so this shows that the
  // configured folder comes before it.
  ASSERT_TRUE(g.tools->locate(d.path));
  EXPECT_EQ(ff::ffmpegPath(g.ctx), d.file("ffmpeg"));
}

TEST(Command, PassesArgumentsVerbatimWithTheServersPid) {
  fftest::TempDir d;
  // Prints each argument on a line of its own, so an argument that was split, joined or expanded
  // would change the output.
  auto tool = fftest::fakeTool(d.path, "tool", "printf '%s\\n' \"$@\"; printf 'pid=%s\\n' \"$BRINDEL_PID\"");
  ::setenv("FF_TEST_INHERITED", "kept", 1);
  auto tool2 = fftest::fakeTool(d.path, "tool2", "printf '%s' \"$FF_TEST_INHERITED\"");
  // Texts that a shell would split, expand or run. They arrive unchanged only if no shell comes
  // between; the empty one must arrive too, as a blank line.
  std::vector<std::string> args = {"a b", "it's", "$HOME", "`id`", "; rm -rf /", "*", ""};
  auto out = ff::command(base::background(), tool, args).output();
  ASSERT_TRUE(out.status);
  std::string want;
  for (auto& a : args) want += a + "\n";
  want += "pid=" + std::to_string(::getpid()) + "\n";
  EXPECT_EQ(out.text, want);
  // The command adds BRINDEL_PID to the inherited environment and does not replace it.
  EXPECT_EQ(ff::command(base::background(), tool2, {}).output().text, "kept");
}

TEST(Command, LogsTheLineAtDebugWithSecretsHidden) {
  std::vector<brindel::console::Record> got;
  std::mutex mu;
  // The sink may be called from another thread, hence the lock. It refers to local variables, so
  // it has to be removed before the test returns.
  brindel::console::setSink([&](const brindel::console::Record& r) {
    std::lock_guard lk(mu);
    got.push_back(r);
  });
  brindel::console::setDebug(true);
  // The line is logged when the command is built; neither command in this test is ever started.
  auto cmd = ff::command(base::background(), "/bin/true",
                         {"-headers", "Authorization: Bearer s3cret\r\n", "-i", "http://h/a?t=s3cret"});
  brindel::console::setDebug(false);
  auto quiet = ff::command(base::background(), "/bin/true", {"-i", "not-logged"});
  // Delivers the records still waiting before the sink is taken away; without it the expected line
  // could be missing.
  brindel::console::flush();
  brindel::console::setSink(nullptr);
  std::lock_guard lk(mu);
  std::string all;
  for (auto& r : got) all += r.level + " " + brindel::console::plain(r.msg) + "\n";
  EXPECT_THAT(all, HasSubstr("true -headers <hidden> -i 'http://h/a?t=<hidden>'"));
  EXPECT_THAT(all, Not(HasSubstr("s3cret")));
  EXPECT_THAT(all, Not(HasSubstr("not-logged")));
}

TEST(Run, EncodesWithProgress) {
  std::vector<double> seconds;
  // The null muxer reads the whole encode and writes no file, so the test needs nothing but the
  // synthetic source.
  auto r = ff::run(base::background(),
                   {"-f", "lavfi", "-i", "testsrc=s=64x64:r=25:d=3", "-c:v", "mpeg4", "-f", "null", "-"},
                   [&](double s, double) { seconds.push_back(s); });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_FALSE(seconds.empty());
  // The last report must reach the end of the 3 s source; the tolerance leaves room for a frame or
  // two.
  EXPECT_NEAR(seconds.back(), 3.0, 0.1);
}

TEST(Run, FailuresCarryTheTailOfStandardErrorWithSecretsHidden) {
  auto r = ff::run(base::background(), {"-i", "/nonexistent/film.mkv", "-f", "null", "-"});
  ASSERT_FALSE(r);
  // The message is the program's name, its exit status and then what it wrote to standard error.
  EXPECT_THAT(r.error().message(), StartsWith("ffmpeg: exit status 1: /nonexistent/film.mkv: No such file"));

  // Nothing listens on port 1 of loopback.
  r = ff::run(base::background(), {"-i", "http://127.0.0.1:1/v.mkv?t=s3cret", "-f", "null", "-"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("?t=<hidden>"));
  EXPECT_THAT(r.error().message(), Not(HasSubstr("s3cret")));
}

TEST(Run, FakeFailures) {
  ToolsGuard g;
  fftest::TempDir d;
  fftest::fakeTool(d.path, "ffprobe", "exit 0");
  // The first script writes 10000 letters and then END. The message keeps the last 4096 bytes,
  // which is 4093 letters and END, so both its start and its end can be checked.
  struct Case {
    std::string body, wantStart, wantEnd;
  } cases[] = {
      {"head -c 10000 /dev/zero | tr '\\0' a >&2; printf END >&2; exit 3", "ffmpeg: exit status 3: aaaa", "aaaEND"},
      {"echo dying >&2; kill -SEGV $$", "ffmpeg: signal: segmentation fault: dying", "dying"},
      {"echo \"Unrecognized option 'stats_period'.\" >&2; exit 8",
       "ffmpeg: exit status 8: Unrecognized option 'stats_period'.", "."},
  };
  for (auto& c : cases) {
    fftest::fakeTool(d.path, "ffmpeg", c.body);
    ASSERT_TRUE(g.tools->locate(d.path));
    auto r = ff::run(g.ctx, {"-i", "x"}, [](double, double) {});
    ASSERT_FALSE(r);
    auto m = r.error().message();
    EXPECT_THAT(m, StartsWith(c.wantStart));
    EXPECT_TRUE(m.ends_with(c.wantEnd)) << m;
    // The 40 leaves room for the text before the tail; the longest one here, "ffmpeg: signal:
    // segmentation fault: ", has 36 characters.
    EXPECT_LE(m.size(), 4096u + 40);
  }
}

TEST(Run, CancelledAndTimedOutRunsLeaveNoChild) {
  // -re makes ffmpeg read at the source's own pace, so the run would last 600 s; without it the
  // tiny frames could be finished before the cancel.
  std::vector<std::string> forever = {"-re", "-f", "lavfi", "-i", "testsrc=s=32x32:r=5:d=600", "-f", "null", "-"};
  for (bool timeout : {false, true}) {
    auto [ctx, cancel] = timeout ? base::withTimeout(base::background(), std::chrono::milliseconds(700))
                                 : base::withCancel(base::background());
    // Written by the watcher thread while the test thread is inside run, hence atomic.
    std::atomic<pid_t> seen{0};
    std::thread watcher([&, cancel = cancel] {
      brindel::testsupport::eventually(
          [&] {
            auto live = brindel::platform::liveChildren();
            if (!live.empty()) seen = live.front();
            return seen != 0;
          },
          std::chrono::milliseconds(2500));
      // The program runs a while before the cancel, so that the cancel ends a running child.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!timeout) cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = ff::run(ctx, forever, [](double, double) {});
    // Must come before the first ASSERT: returning with the thread still joinable would end the
    // whole process.
    watcher.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), timeout ? base::ErrorKind::Deadline : base::ErrorKind::Canceled);
    EXPECT_EQ(r.error().message(), timeout ? "context deadline exceeded" : "context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // the program itself never ends
    // Shows that a child really ran; with 0 the next check would say nothing about the program.
    ASSERT_NE(seen.load(), 0);
    EXPECT_FALSE(fftest::running(seen));
    EXPECT_TRUE(brindel::platform::liveChildren().empty());
  }
}

TEST(Run, ARunThatEndedContextNeverStarts) {
  auto [ctx, cancel] = base::withCancel(base::background());
  // Cancelled before run is called, so the error has to come from the context and not from a
  // program that was started and then killed.
  cancel();
  auto r = ff::run(ctx, {"-f", "lavfi", "-i", "testsrc=d=1", "-f", "null", "-"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::Canceled);
}

TEST(Run, AGrandchildHoldingThePipesIsCutAfterTheWaitDelay) {
  ToolsGuard g;
  fftest::TempDir d;
  fftest::fakeTool(d.path, "ffprobe", "exit 0");
  // The background sleep inherits the script's output pipes and holds them open after the script
  // itself has exited with 0. Its id is saved so that the test can look for it later.
  fftest::fakeTool(d.path, "ffmpeg", "sleep 60 & echo $! > " + d.file("grandchild") + "; exit 0");
  ASSERT_TRUE(g.tools->locate(d.path));
  auto start = std::chrono::steady_clock::now();
  auto r = ff::run(g.ctx, {"-i", "x"});
  auto took = std::chrono::steady_clock::now() - start;
  // The result follows ffmpeg's own exit status; cutting off the straggler does not turn it into a
  // failure.
  EXPECT_TRUE(r);
  // The lower bound shows that the pipes were given time to close, the upper one that the 60 s
  // sleep was not waited out.
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(20));
  pid_t gc = std::atoi(fftest::readText(d.file("grandchild")).c_str());
  ASSERT_GT(gc, 0);
  EXPECT_TRUE(fftest::stopsRunning(gc)) << "the straggler goes with its group";
}

TEST(Output, GivesTheInformationLines) {
  auto a = ff::output(base::background(), {"-nostats", "-f", "lavfi", "-i", "sine=f=440:d=1", "-af", "volumedetect", "-f", "null", "-"});
  ASSERT_TRUE(a.status) << a.status.error().message();
  EXPECT_THAT(a.text, HasSubstr("mean_volume:"));
  // The level tags serve to sort the lines and are taken out of the text that is returned.
  EXPECT_THAT(a.text, Not(HasSubstr("[info]")));
}

TEST(Output, SortsLinesAndCompletesTheLastOne) {
  ToolsGuard g;
  fftest::TempDir d;
  fftest::fakeTool(d.path, "ffprobe", "exit 0");
  // Mixes tagged and untagged lines and leaves the last one without a newline. Information lines
  // and untagged ones go to the text, without their tag and each ended by a newline; warnings and
  // errors are kept for the error message.
  std::string lines =
      "printf '[Parsed_x_0 @ 0x1] [info] one\\n[warning] careful\\nplain two\\n[error] bad\\n[info] last' >&2";
  // The exit status comes from the environment, so one script serves both halves of the test
  // without another locate.
  fftest::fakeTool(d.path, "ffmpeg", lines + "; exit ${FAKE_EXIT:-0}");
  ASSERT_TRUE(g.tools->locate(d.path));
  auto a = ff::output(g.ctx, {"-i", "x"});
  EXPECT_TRUE(a.status);
  EXPECT_EQ(a.text, "[Parsed_x_0 @ 0x1] one\nplain two\nlast\n");

  ::setenv("FAKE_EXIT", "1", 1);
  a = ff::output(g.ctx, {"-i", "x"});
  ::unsetenv("FAKE_EXIT");
  ASSERT_FALSE(a.status);
  // The error lines keep their level tags, and the information lines are not repeated among them.
  // The text is still returned in full after a failure.
  EXPECT_EQ(a.status.error().message(), "ffmpeg: exit status 1: [warning] careful\n[error] bad");
  EXPECT_EQ(a.text, "[Parsed_x_0 @ 0x1] one\nplain two\nlast\n");
}
