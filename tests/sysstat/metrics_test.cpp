// The process figures: the stat line read after its program name, the children found by
// either listing, and the real /proc with a child whose name looks like the line's syntax.
#include "platform/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "support/eventually.h"

namespace brindel::platform {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct Tree {
  fs::path root;
  Tree() {
    std::string t = (fs::temp_directory_path() / "brindel-metrics-XXXXXX").string();
    root = ::mkdtemp(t.data());
  }
  ~Tree() { fs::remove_all(root); }
  // The name goes in unescaped, as the kernel does it, so a test can put parentheses and spaces
  // inside it.
  std::string stat(int pid, const std::string& name, int ppid, int utime, int stime) {
    // The 50 near the end is the line's own resident page count, and the last figure is the
    // largest unsigned 64-bit number, too big for a signed field.
    return std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) +
           " 1 1 0 -1 4194304 100 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) +
           " 0 0 20 0 1 0 12345 1000 50 18446744073709551615\n";
  }
};

// A program name may itself hold ") (", so only the last closing parenthesis ends it. Cutting "12
// (a) (b) S 99 1" at the first would give "(b)" as the state instead of S.
TEST(StatFields, StartAfterTheLastParenthesis) {
  struct Case {
    std::string line;
    std::vector<std::string> first;  // the first fields expected
  };
  const Case cases[] = {
      {"12 (cat) R 7 7", {"R", "7", "7"}},
      {"12 (a) (b) S 99 1", {"S", "99", "1"}},
      {"12 (x y )z) D 5", {"D", "5"}},
      {"12 ()) R 3", {"R", "3"}},
      {"no name here", {}},
  };
  for (const auto& c : cases) {
    auto f = statFields(c.line);
    // Has to stop the test, since the loop below indexes up to this size.
    ASSERT_GE(f.size(), c.first.size()) << c.line;
    // A prefix check alone would pass with any fields at all, so an empty expectation is checked
    // as exactly none.
    if (c.first.empty()) { EXPECT_TRUE(f.empty()) << c.line; }
    for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(f[i], c.first[i]) << c.line;
  }
}

TEST(Metrics, ReadsAWrittenTree) {
  Tree t;
  long hz = ::sysconf(_SC_CLK_TCK), page = ::sysconf(_SC_PAGESIZE);
  // The cpu0 line has other figures, so reading it instead of the total would show.
  put(t.root / "stat", "cpu  100 20 30 400 50 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
  put(t.root / "meminfo", "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    600 kB\n");
  put(t.root / "10/stat", t.stat(10, "srv", 1, 150, 50));
  put(t.root / "10/statm", "500 40 10 1 0 20 0\n");
  put(t.root / "11/stat", t.stat(11, "a) (b", 10, 3, 1));
  put(t.root / "12/stat", t.stat(12, "other", 1, 3, 1));
  Metrics m(t.root.string());

  auto c = m.cpuTimes();
  ASSERT_TRUE(c);
  EXPECT_DOUBLE_EQ(c->user, 100.0 / hz);
  EXPECT_DOUBLE_EQ(c->nice, 20.0 / hz);
  EXPECT_DOUBLE_EQ(c->system, 30.0 / hz);
  EXPECT_DOUBLE_EQ(c->idle, 400.0 / hz);
  EXPECT_DOUBLE_EQ(c->iowait, 50.0 / hz);
  // Steal is the eighth figure; the 9 and 10 after it are guest times.
  EXPECT_DOUBLE_EQ(c->steal, 8.0 / hz);

  auto mem = m.memory();
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->total, 1000u * 1024);
  EXPECT_EQ(mem->used, 400u * 1024);  // total − available, not total − free

  // Process 11 is named "a) (b", so its 3 and 1 ticks come out only if the line is read from the
  // last parenthesis.
  auto times = m.times(11);
  ASSERT_TRUE(times);
  EXPECT_DOUBLE_EQ(times->user, 3.0 / hz);
  EXPECT_DOUBLE_EQ(times->system, 1.0 / hz);
  auto rss = m.residentBytes(10);
  ASSERT_TRUE(rss);
  // The 40 pages are the second figure of statm, not the 50 in the stat line.
  EXPECT_EQ(*rss, uint64_t(40 * page));

  // Without children lists the parents in the stat lines tell.
  auto kids = m.children(10);
  ASSERT_TRUE(kids);
  // Process 12 names 1 as its parent and stays out.
  EXPECT_EQ(*kids, std::vector<pid_t>{11});
  // With them, the threads' lists are what counts.
  put(t.root / "10/task/10/children", "");
  // Contradicts the stat lines on purpose: they make 11 the child, this list says 12. The empty
  // list of thread 10 must neither end the search nor bring the stat lines back in.
  put(t.root / "10/task/13/children", "12 ");
  kids = m.children(10);
  ASSERT_TRUE(kids);
  EXPECT_EQ(*kids, std::vector<pid_t>{12});

  EXPECT_FALSE(m.process(99));
  EXPECT_FALSE(m.times(99));
  // Without a closing parenthesis the fields have no known start, so there is no result rather
  // than a wrong one.
  put(t.root / "14/stat", "14 (broken");
  EXPECT_FALSE(m.times(14));
  // The file can be read but has no cpu line, which must fail rather than give zeros.
  put(t.root / "stat", "intr 1 2 3\n");
  EXPECT_FALSE(m.cpuTimes());
  put(t.root / "meminfo", "Buffers: 3 kB\n");
  EXPECT_FALSE(m.memory());
}

// The first processor's model name; none where the file names none; an error without the file.
TEST(Metrics, TheProcessorModel) {
  Tree t;
  Metrics m(t.root.string());
  EXPECT_FALSE(m.cpuModel());
  put(t.root / "cpuinfo",
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz  \n\n"
      "processor\t: 1\nmodel name\t: Other\n");
  // The blanks at the end of the line are trimmed, and the second processor's name is ignored.
  EXPECT_EQ(m.cpuModel().value_or("?"), "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  put(t.root / "cpuinfo", "processor\t: 0\nBogoMIPS\t: 50.00\n");
  // The "?" would stand for an error, so this tells a file without a model name from a file that
  // is not there.
  EXPECT_EQ(m.cpuModel().value_or("?"), "");
}

// A program whose name holds ") (" still gives its own seconds, read from the real /proc.
TEST(Metrics, AChildNamedLikeTheLineItself) {
  Tree t;
  auto sh = lookPath("sh");
  ASSERT_TRUE(sh);
  fs::path odd = t.root / "a) (b";
  // The kernel takes the process name from the file's name, so a copy of the shell under this name
  // is enough.
  fs::copy_file(*sh, odd);
  fs::permissions(odd, fs::perms::owner_all);
  SpawnSpec spec;
  spec.program = odd.string();
  // An endless loop of shell built-ins, so the processor time goes to this process and not to
  // children of its own.
  spec.argv = {odd.string(), "-c", "while :; do :; done"};
  auto child = spawn(spec);
  ASSERT_TRUE(child) << child.error().message();
  Metrics m;
  pid_t pid = (*child)->pid();
  auto kids = m.children(::getpid());
  ASSERT_TRUE(kids);
  EXPECT_NE(std::find(kids->begin(), kids->end(), pid), kids->end());
  // Confirms that the kernel really shows the odd name unescaped; otherwise the checks after it
  // would prove nothing.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(line.find("(a) (b)"), std::string::npos) << line;
  // Times advance in whole ticks, so a child just started can still read 0.
  EXPECT_TRUE(testsupport::eventually([&] {
    auto s = m.times(pid);
    return s && s->user + s->system > 0;
  }));
  auto rss = m.residentBytes(pid);
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 0u);
  (*child)->kill();
  (*child)->wait();
}

TEST(OutputWithin, StopsReapsAndBoundsOutput) {
  Tree t;
  struct Case {
    const char* name;
    std::string script;
    bool ok;
    std::string out;
  };
  // A script that closes its output still runs on, so the end of output must not be taken for the
  // end of the process. Too much output is no failure: 100000 bytes are cut to the limit of 4096.
  const Case cases[] = {
      {"prints", "printf '35, 80\\nsecond\\n'", true, "35, 80\nsecond\n"},
      {"fails", "echo partial; exit 3", false, ""},
      {"hangs", "echo early; sleep 10", false, ""},
      {"closes its output and hangs", "exec >&-; sleep 10", false, ""},
      {"prints too much", "yes 0123456789 | head -c 100000", true, std::string(4096, '?')},
  };
  for (const auto& c : cases) {
    fs::path p = t.root / "tool";
    put(p, "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(p, fs::perms::owner_all);
    auto before = liveChildren().size();
    // The 2 s limit is well below the scripts' 10 s sleep, so a hanging case ends by the limit and
    // not by itself.
    auto r = outputWithin(p.string(), {"--a", "--b"}, std::chrono::seconds(2), 4096);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    // The question marks only stand for a length; the text is not compared.
    if (r && c.out.size() == 4096) {
      EXPECT_EQ(r->size(), 4096u) << c.name;
    } else if (r) {
      EXPECT_EQ(*r, c.out) << c.name;
    }
    EXPECT_EQ(liveChildren().size(), before) << c.name << ": the child is reaped";
  }
  EXPECT_FALSE(outputWithin((t.root / "missing").string(), {}, std::chrono::seconds(2), 10));
}

}  // namespace
}  // namespace brindel::platform
