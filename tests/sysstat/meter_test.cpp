// The system meter over trees the tests write (processor counters, processes, memory, the
// kernel's card folders and stand-ins for nvidia-smi), then once over the real /proc.
#include "sysstat/meter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/process.h"
#include "support/envvar.h"
#include "support/eventually.h"

namespace brindel::sysstat {
namespace {

namespace fs = std::filesystem;
using testsupport::EnvVar;

// Replaces the whole text of a file, so a second put on the same path is how a test moves a
// counter on. The temporary stream closes at the end of the statement, so the text is readable
// when put returns.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// mkdtemp writes the final name over the X's, so it needs a string it may change. The caller
// removes the folder.
fs::path tempDir(const char* name) {
  std::string t = (fs::temp_directory_path() / (std::string("brindel-") + name + "-XXXXXX")).string();
  return ::mkdtemp(t.data());
}

// Clock ticks per second, not kilohertz: the stat files count processor time in these ticks.
const long kHz = ::sysconf(_SC_CLK_TCK);
const long kPage = ::sysconf(_SC_PAGESIZE);
constexpr pid_t kSelf = 100;

// Counters in seconds, written in ticks; every process is a child of kSelf but kSelf itself.
struct Proc {
  pid_t pid;
  // FakeProc::write splits this over the two tick fields of the stat line.
  double seconds;  // user + system
  int pages = 10;
};
struct State {
  // user nice system idle iowait irq softirq steal; none: the stat file is unreadable.
  std::optional<std::array<double, 8>> cpu;
  // A process left out of the next State is gone from the tree, which is how a test ends a child.
  std::vector<Proc> procs;
};

struct FakeProc {
  fs::path root = tempDir("proc");
  ~FakeProc() { fs::remove_all(root); }
  // Clears the old tree first: a process missing from the new state must lose its folder, and
  // without `cpu` an old stat file would still be found.
  void write(const State& s) {
    for (auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
    if (s.cpu) {
      std::string line = "cpu ";
      // The added half rounds to the nearest tick; plain truncation would lose one when a product
      // lands just below a whole number.
      for (double v : *s.cpu) line += " " + std::to_string(int64_t(v * double(kHz) + 0.5));
      put(root / "stat", line + " 0 0\n");
    }
    // Used memory is total less available, 8000 - 3000 = 5000 kB, the figure the readings expect.
    // Taking MemFree instead would give 7000.
    put(root / "meminfo", "MemTotal: 8000 kB\nMemFree: 1000 kB\nMemAvailable: 3000 kB\n");
    for (const auto& p : s.procs) {
      // The two parts written below add up to exactly this count even when it is odd: 541 ticks
      // become 271 and 270.
      int64_t ticks = int64_t(p.seconds * double(kHz) + 0.5);
      int ppid = p.pid == kSelf ? 1 : kSelf;
      put(root / std::to_string(p.pid) / "stat", std::to_string(p.pid) + " (brindel) S " + std::to_string(ppid) +
                                                     " 1 1 0 -1 0 0 0 0 0 " + std::to_string(ticks - ticks / 2) + " " +
                                                     std::to_string(ticks / 2) + " 0 0 20 0 1 0 1 1 1\n");
      // The second figure is the resident size in pages; the leading 100 is the total size and
      // must not show up in a reading.
      put(root / std::to_string(p.pid) / "statm", "100 " + std::to_string(p.pages) + " 0 0 0 0 0\n");
    }
  }
};

// The machine counters: `busy` and `idle` seconds (plus a fixed rest that never moves).
std::array<double, 8> cpu(double user, double idle, double iowait = 0) { return {user, 0, 10, idle, iowait, 0, 0, 0}; }

struct Step {
  double advance;  // steady seconds since the previous reading
  State state;
  // Expected percentages of the whole machine, not of one core. `cpu` comes from how the machine
  // counters moved, `cpuSelf` from the processes' seconds over cores × elapsed time.
  double cpu, cpuSelf;
  // The server's own pages plus those of its children: 10 + 20 + 10 = 40 where two children run.
  int selfPages;  // MemSelf in pages
};
struct Case {
  const char* name;
  State primed;  // what New reads
  std::vector<Step> steps;
};

// In the first case user gains 1 s and idle 3 s, so the machine was busy 1 of 4 counted seconds,
// 25 %; the server used 0.4 of 4 processor-seconds, 10 %. In the failed query, the next good
// reading compares with the primed counters: 2 busy of 8 is again 25. The reused id falls from 9 s
// to 1 s and adds nothing, leaving 0.2 of 4, 5 %. Where iowait runs backwards, 1 busy second meets
// a total change of 0.5, hence 200.
TEST(Meter, ReadingsOverAWrittenTree) {
  // Two processors: 2 s of elapsed time are 4 processor-seconds.
  const Case cases[] = {
      {"the first reading already compares with New's",
       {cpu(100, 100), {{kSelf, 5}}},
       {{2, {cpu(101, 103), {{kSelf, 5.4}}}, 25, 10, 10}}},
      {"no processor time passing repeats the previous share",
       {cpu(100, 100), {{kSelf, 5}}},
       {{2, {cpu(101, 103), {{kSelf, 5}}}, 25, 0, 10}, {2, {cpu(101, 103), {{kSelf, 5}}}, 25, 0, 10}}},
      {"a failed machine query keeps the last good counters",
       {cpu(100, 100), {{kSelf, 5}}},
       {{2, {std::nullopt, {{kSelf, 5}}}, 0, 0, 10}, {2, {cpu(102, 106), {{kSelf, 5}}}, 25, 0, 10}}},
      {"a child started since the last reading counts its seconds, at most cores × elapsed",
       {cpu(100, 100), {{kSelf, 5}}},
       {{2, {cpu(101, 103), {{kSelf, 5}, {101, 1, 20}}}, 25, 25, 30},
        {2, {cpu(102, 106), {{kSelf, 5}, {101, 1.5, 20}, {102, 50}}}, 25, 100, 40}}},
      {"a child that ended is not counted; one whose id came back anew adds no negative share",
       {cpu(100, 100), {{kSelf, 5}, {101, 7}, {102, 9}}},
       {{2, {cpu(101, 103), {{kSelf, 5.2}, {102, 1}}}, 25, 5, 20}}},
      {"the server's share is clamped, the machine's is not",
       {cpu(100, 100, 10), {{kSelf, 5}}},
       {{2, {cpu(101, 100, 9.5), {{kSelf, 50}}}, 200, 100, 10}, {2, {cpu(101, 106, 9.5), {{kSelf, 50}}}, 0, 0, 10}}},
      {"no elapsed time gives the server no share",
       {cpu(100, 100), {{kSelf, 5}}},
       {{0, {cpu(101, 103), {{kSelf, 6}}}, 25, 0, 10}}},
      {"without the server's own process nothing of it is counted",
       {cpu(100, 100), {}},
       {{2, {cpu(101, 103), {{101, 3}}}, 25, 0, 0}}},
  };
  // One empty folder serves as both sysRoot and PATH, so neither a card nor a tool can supply a
  // video figure and gpu stays at -1 whatever the host has.
  fs::path empty = tempDir("sys");
  EnvVar path("PATH", empty.string());  // no nvidia-smi
  for (const auto& c : cases) {
    FakeProc proc;
    base::FakeClock clock(base::fromUnixSeconds(1'700'000'000));
    // Must come before Meter::make, which takes the baseline the first step is compared with.
    proc.write(c.primed);
    // The fixed core count keeps the expected shares independent of the host's processors.
    auto m = Meter::make({.procRoot = proc.root.string(), .sysRoot = empty.string(), .self = kSelf, .cores = 2, .clock = &clock});
    int i = 0;
    for (const auto& s : c.steps) {
      // Clock and tree both move before the read, so the reading sees the step's counters and its
      // elapsed time together.
      clock.advance(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(s.advance)));
      proc.write(s.state);
      auto r = m->read();
      EXPECT_NEAR(r.cpu, s.cpu, 0.01) << c.name << ", step " << i;
      EXPECT_NEAR(r.cpuSelf, s.cpuSelf, 0.01) << c.name << ", step " << i;
      EXPECT_EQ(r.memSelf, uint64_t(s.selfPages) * uint64_t(kPage)) << c.name << ", step " << i;
      EXPECT_EQ(r.mem, 5000u * 1024) << c.name;
      EXPECT_EQ(r.memTotal, 8000u * 1024) << c.name;
      EXPECT_EQ(r.gpu, -1) << c.name;
      ++i;
    }
    EXPECT_EQ(m->gpuName(), "") << c.name;
  }
  fs::remove_all(empty);
}

// The wall clock jumping back an hour changes nothing: elapsed time is the steady clock's.
TEST(Meter, AWallClockJumpLeavesTheShares) {
  FakeProc proc;
  fs::path empty = tempDir("sys");
  EnvVar path("PATH", empty.string());
  base::FakeClock clock(base::fromUnixSeconds(1'700'000'000));
  proc.write({cpu(100, 100), {{kSelf, 5}}});
  auto m = Meter::make({.procRoot = proc.root.string(), .sysRoot = empty.string(), .self = kSelf, .cores = 2, .clock = &clock});
  // Back 3600 s, then on 2 s: a wall-clock difference would be -3598 s. On steady time it is 2 s,
  // and 0.4 s over 2 cores × 2 s gives the 10 expected below.
  clock.set(base::fromUnixSeconds(1'700'000'000 - 3600));
  clock.advance(std::chrono::seconds(2));
  proc.write({cpu(101, 103), {{kSelf, 5.4}}});
  EXPECT_NEAR(m->read().cpuSelf, 10, 0.01);
  fs::remove_all(empty);
}

struct Card {
  // Empty means that no vendor file is written at all, though the device folder still exists.
  std::string vendor;
  std::vector<std::pair<std::string, std::string>> files;  // inside the card folder
};

// The first Intel case starts at 1000: 500 ms more idle in 1000 ms is 50 % busy, a falling counter
// is clamped to 100 and a jump of 7600 to 0. The junk reading leaves the baseline alone, so 9600
// is compared with 9100 over 2000 ms: 25 % idle, 75 busy. In the case on order only the gt/gt0
// counter moves; using the tile0 one, which stands still, would give 100 instead of 50.
TEST(Meter, TheVideoChipOfTheKernelsCards) {
  struct Reading {
    int advanceMs;
    std::string value;  // the counter's new text; empty: unchanged
    double gpu;
  };
  struct Case {
    const char* name;
    std::vector<Card> cards;
    // The expected gpuName; empty when no card can be used.
    std::string chip;
    std::string counter;  // the file the readings change, inside card folders' root
    std::vector<Reading> readings;
  };
  const Case cases[] = {
      {"Intel: the idle counter gives the busy share, clamped both ways",
       {{"0x8086", {{"power/rc6_residency_ms", "1000"}}}},
       "Intel",
       "card0/power/rc6_residency_ms",
       {{1000, "1500", 50}, {1000, "1400", 100}, {1000, "9000", 0}, {0, "9100", 0}, {1000, "junk", -1}, {1000, "9600", 75}}},
      {"Intel: the counters are tried in their order",
       {{"0x8086\n", {{"device/tile0/gt0/gtidle/idle_residency_ms", "0"}, {"gt/gt0/rc6_residency_ms", "0"}}}},
       "Intel",
       "card0/gt/gt0/rc6_residency_ms",
       {{2000, "1000", 50}}},
      {"AMD: the busy percent as it stands",
       {{"0x1002", {{"device/gpu_busy_percent", "37\n"}}}},
       "AMD",
       "card0/device/gpu_busy_percent",
       {{1000, "", 37}, {1000, "150", 150}, {1000, "x", -1}}},
      {"an AMD card0 without its file, an Intel card1",
       {{"0x1002", {}}, {"0x8086", {{"power/rc6_residency_ms", "0"}}}},
       "Intel",
       "card1/power/rc6_residency_ms",
       {{1000, "250", 75}}},
      {"other makers and cards without a vendor are passed over",
       {{"0x10de", {{"device/gpu_busy_percent", "5"}}}, {"", {{"device/gpu_busy_percent", "5"}}}},
       "",
       "",
       {{1000, "", -1}}},
  };
  // Keeps a real nvidia-smi out of reach, since it would win over the cards written here.
  fs::path empty = tempDir("path");
  EnvVar path("PATH", empty.string());
  for (const auto& c : cases) {
    FakeProc proc;
    proc.write({cpu(100, 100), {{kSelf, 5}}});
    fs::path sys = tempDir("sys");
    for (size_t i = 0; i < c.cards.size(); ++i) {
      // The place in the list becomes the card number, so the second Card is card1.
      fs::path card = sys / "class/drm" / ("card" + std::to_string(i));
      fs::create_directories(card / "device");
      if (!c.cards[i].vendor.empty()) put(card / "device/vendor", c.cards[i].vendor);
      for (const auto& [f, v] : c.cards[i].files) put(card / f, v);
    }
    base::FakeClock clock(base::fromUnixSeconds(1'700'000'000));
    // Made only once the card files exist: the Intel counter's starting value is the baseline of
    // the first reading.
    auto m = Meter::make({.procRoot = proc.root.string(), .sysRoot = sys.string(), .self = kSelf, .cores = 2, .clock = &clock});
    EXPECT_EQ(m->gpuName(), c.chip) << c.name;
    int i = 0;
    for (const auto& r : c.readings) {
      clock.advance(std::chrono::milliseconds(r.advanceMs));
      if (!r.value.empty()) put(sys / "class/drm" / c.counter, r.value);
      EXPECT_DOUBLE_EQ(m->read().gpu, r.gpu) << c.name << ", reading " << i;
      ++i;
    }
    fs::remove_all(sys);
  }
  fs::remove_all(empty);
}

// nvidia-smi on the PATH wins over the cards; it is run with exactly its two arguments, and a
// tool that fails, prints nothing or hangs gives −1 until it answers again.
TEST(Meter, NvidiaSmiOnThePath) {
  fs::path bin = tempDir("nvidia");
  fs::path tool = bin / "nvidia-smi";
  auto script = [&](const std::string& body) {
    // Any other number or text of arguments exits with 9, so a wrong call turns up as -1 in the
    // cases that expect a figure.
    put(tool, "#!/bin/sh\n[ \"$#\" = 2 ] && [ \"$1\" = --query-gpu=utilization.gpu,utilization.encoder ] && "
              "[ \"$2\" = --format=csv,noheader,nounits ] || exit 9\n" + body + "\n");
    // A newly written file is not executable, so the mode has to be set before the tool can be
    // run.
    fs::permissions(tool, fs::perms::owner_all);
  };
  script("echo '35, 80'; echo '99, 99'");
  // The system folders stay on the PATH because the hung case needs the sleep program.
  EnvVar path("PATH", bin.string() + ":/usr/bin:/bin");
  FakeProc proc;
  proc.write({cpu(100, 100), {{kSelf, 5}}});
  fs::path sys = tempDir("sys");
  put(sys / "class/drm/card0/device/vendor", "0x1002");
  // A decoy: if a failing tool made the meter fall back to this AMD card, the reading would be 3
  // instead of -1.
  put(sys / "class/drm/card0/device/gpu_busy_percent", "3");
  base::FakeClock clock(base::fromUnixSeconds(1'700'000'000));
  auto m = Meter::make({.procRoot = proc.root.string(), .sysRoot = sys.string(), .self = kSelf, .cores = 2, .clock = &clock});
  EXPECT_EQ(m->gpuName(), "NVIDIA");
  struct Case {
    const char* name;
    std::string body;
    double gpu;
  };
  // The cases share one meter and their order matters: the last one shows that the failures before
  // it did not switch the tool off for good.
  const Case cases[] = {
      {"the larger of the first line's figures", "echo '35, 80'; echo '99, 99'", 80},
      {"figures that do not parse are skipped", "echo ' 7 , N/A'", 7},
      {"an empty line", "echo", -1},
      {"nothing that parses", "echo '[N/A], [N/A]'", -1},
      {"an error exit", "echo '35, 80'; exit 1", -1},
      {"a hung tool is stopped", "sleep 10", -1},
      {"the next reading asks again", "echo 12", 12},
  };
  for (const auto& c : cases) {
    script(c.body);
    // Taken before each read so that the check afterwards shows whether the tool, the hung one
    // included, was ended and reaped.
    auto before = platform::liveChildren().size();
    EXPECT_DOUBLE_EQ(m->read().gpu, c.gpu) << c.name;
    EXPECT_EQ(platform::liveChildren().size(), before) << c.name << ": no child left";
  }
  // The tool gone from its folder: −1.
  fs::remove(tool);
  // Not 3 either: losing the tool does not move the meter over to the card.
  EXPECT_DOUBLE_EQ(m->read().gpu, -1);
  fs::remove_all(bin);
  fs::remove_all(sys);
}

// The real /proc: a busy ffmpeg child raises the server's share and its memory is counted.
TEST(Meter, ABusyChildOnTheRealMachine) {
  auto ffmpeg = platform::lookPath("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "no ffmpeg";
  auto m = Meter::make();
  EXPECT_GE(m->cores(), 1);
  platform::SpawnSpec spec;
  spec.program = *ffmpeg;
  // The source is generated and the result discarded, so no media file is needed, and without
  // real-time pacing the child stays busy far longer than the test runs.
  spec.argv = {*ffmpeg, "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-t", "3600",
               "-f", "null", "-"};
  auto child = platform::spawn(spec);
  ASSERT_TRUE(child) << child.error().message();
  pid_t pid = (*child)->pid();
  // A separate reader of the child's figures, so that the wait below does not disturb the meter's
  // own baseline.
  platform::Metrics facts;
  // Let the child spend some processor time after this reading, whatever the machine's load.
  (void)m->read();
  auto spent = [&] {
    // An unreadable process counts as 0 s, so the wait simply goes on until its time is up.
    auto t = facts.times(pid);
    return t ? t->user + t->system : 0.0;
  };
  double at = spent();
  // Waits for processor time rather than wall time: on a loaded machine the child might get too
  // little of it in a fixed sleep for the next share to be above 0.
  ASSERT_TRUE(testsupport::eventually([&] { return spent() > at + 0.2; }));
  auto childRss = facts.residentBytes(pid);
  ASSERT_TRUE(childRss);
  auto r = m->read();
  EXPECT_GT(r.cpuSelf, 0);
  // Holds even if ffmpeg runs on several cores, because the share is of all cores together.
  EXPECT_LE(r.cpuSelf, 100);
  EXPECT_GT(r.memSelf, *childRss);  // the child's memory and the test's own
  EXPECT_GT(r.memTotal, 0u);
  EXPECT_GT(r.mem, 0u);
  EXPECT_LE(r.mem, r.memTotal);
  (*child)->kill();
  (*child)->wait();
}

}  // namespace
}  // namespace brindel::sysstat
