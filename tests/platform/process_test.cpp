/*
 * Starts real programs (shells, sleepers and a helper executable) and judges them by their output,
 * exit status and state in /proc. Tests that read output go through spawnOut, which leaves the
 * child with the sole write end, then use drain or readLine before waiting. The list of live
 * children belongs to the whole process, so a test that counts it relies on earlier ones having
 * reaped theirs. The PATH and working folder are process-wide too, and are put back before results
 * are checked.
 */
#include "platform/process.h"
#include "support/eventually.h"
#include "support/threadstate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform = brindel::platform;
namespace base = brindel::base;
using ::testing::HasSubstr;

namespace {

struct Dir {
  std::string path;
  Dir() {
    // mkdtemp rewrites the X's in place, so the template must be a writable array and not a
    // literal.
    char t[] = "/tmp/brindel-proc-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string script(const std::string& name, const std::string& body, int mode = 0755) const {
    std::string p = path + "/" + name;
    // The temporary stream closes at the end of this statement. A file still open for writing
    // could not be executed ("Text file busy").
    std::ofstream(p) << body;
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
    return p;
  }
};

// A zombie counts as ended, so a killed process that nobody has reaped yet does not look alive.
// The command name may itself hold a parenthesis, hence the search for the last one: in "12
// (sleep) S 1" it is at index 9 and the state letter at 11.
bool running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return false;
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z' && all[close + 2] != 'X';
}

// Polls because a grandchild cannot be waited for from here: it is not this process's own child.
bool stopsRunning(pid_t pid) {
  return brindel::testsupport::eventually([&] { return !running(pid); }, std::chrono::seconds(5), std::chrono::milliseconds(10));
}

// Reads the pipe to its end.
std::string drain(platform::Fd& fd) {
  platform::PipeReader r(std::move(fd));
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    // A read error ends the loop like the end of the pipe does, and what came before it is still
    // returned.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Spawns with standard output on a pipe; gives the child and the reading end.
std::pair<std::unique_ptr<platform::Child>, platform::Fd> spawnOut(platform::SpawnSpec spec) {
  auto p = platform::makePipe();
  EXPECT_TRUE(p);
  // The descriptor is only lent: p keeps the write end until the reset below. Without that reset
  // the parent would hold the pipe open and drain would never see its end.
  spec.stdoutFd = p->write.get();
  auto c = platform::spawn(spec);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  p->write.reset();
  return {c ? std::move(*c) : nullptr, std::move(p->read)};
}

// Takes one byte at a time so that nothing after the newline is consumed. It suits children that
// stay alive with the pipe open, where drain would block. An early end gives what was read so far,
// perhaps an empty string.
std::string readLine(platform::Fd& fd) {
  std::string line;
  char ch;
  while (::read(fd.get(), &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

}  // namespace

TEST(Spawn, ArgumentsEnvironmentAndStatus) {
  platform::SpawnSpec spec;
  spec.program = "/bin/sh";
  // With sh -c the first extra argument, "zero", becomes $0, so "$@" starts at "a b". printf
  // repeats its format for each argument, and the empty last one adds a lone bar: "a b|",
  // "$HOME|", "'q'|", "|", then "this".
  spec.argv = {"sh", "-c", "printf '%s|' \"$@\"; printf '%s' \"$ONLY\"; exit 7", "zero", "a b", "$HOME", "'q'", ""};
  spec.env = std::vector<std::string>{"ONLY=this"};
  auto [child, out] = spawnOut(spec);
  ASSERT_TRUE(child);
  EXPECT_EQ(drain(out), "a b|$HOME|'q'||this");
  auto st = child->wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 7);
  EXPECT_EQ(st.text(), "exit status 7");
  EXPECT_EQ(child->wait().code, 7) << "a second wait gives the same status";
}

TEST(Spawn, ChildrenLeadTheirOwnGroupAndGetNullStdio) {
  platform::SpawnSpec spec;
  spec.program = "sh";
  // The shell prints its process group, which must equal its own pid. With no stdin given, read
  // meets the end of input at once and leaves x empty. The last command writes to stderr, so the
  // final ok() also shows that stderr can be written.
  spec.argv = {"sh", "-c", "ps -o pgid= -p $$ | tr -d ' '; read x; echo \"read=$x\"; echo err >&2"};
  auto [child, out] = spawnOut(spec);
  ASSERT_TRUE(child);
  auto text = drain(out);
  EXPECT_EQ(text, std::to_string(child->pid()) + "\nread=\n");
  EXPECT_TRUE(child->wait().ok());
}

TEST(Spawn, FailuresToStart) {
  Dir d;
  auto plain = d.script("plain", "#!/bin/sh\n", 0644);
  // The literal is split because E is a hex digit: joined up, the escape would read as \x7fE. The
  // file passes the executable check, and the kernel then refuses its content.
  auto garbage = d.script("garbage", "\x7f" "ELF not really", 0755);
  struct Case {
    std::string program;
    base::ErrorKind kind;
    std::string text;
  } cases[] = {
      {"no-such-program-here", base::ErrorKind::NotFound, "executable file not found in $PATH"},
      {d.path + "/missing", base::ErrorKind::NotFound, "No such file or directory"},
      {plain, base::ErrorKind::Denied, "not an executable file"},
      {d.path, base::ErrorKind::Denied, "not an executable file"},
      {garbage, base::ErrorKind::IO, "Exec format error"},
  };
  for (auto& c : cases) {
    platform::SpawnSpec spec;
    spec.program = c.program;
    auto r = platform::spawn(spec);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_THAT(r.error().message(), HasSubstr(c.text));
  }
  // A failed start must leave no entry behind in the list of live children.
  EXPECT_TRUE(platform::liveChildren().empty());
}

TEST(Kill, EndsTheWholeGroup) {
  platform::SpawnSpec spec;
  spec.program = "sh";
  // A shell without job control keeps its background sleep in its own group, so a group kill
  // reaches both. The sleep also holds the pipe open, which is why one line is read instead of
  // draining.
  spec.argv = {"sh", "-c", "sleep 60 & echo $!; wait"};
  auto [child, out] = spawnOut(spec);
  ASSERT_TRUE(child);
  pid_t grandchild = std::stoi(readLine(out));
  EXPECT_TRUE(running(grandchild));
  child->kill();
  auto st = child->wait();
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.text(), "signal: killed");
  EXPECT_TRUE(stopsRunning(grandchild));
  child->kill();  // after the reap: nothing, and no stray signal
}

TEST(Kill, KillChildrenEndsEveryLiveGroup) {
  std::vector<std::unique_ptr<platform::Child>> kids;
  for (int i = 0; i < 3; ++i) {
    platform::SpawnSpec spec;
    spec.program = "sleep";
    spec.argv = {"sleep", "60"};
    auto c = platform::spawn(spec);
    ASSERT_TRUE(c);
    kids.push_back(std::move(*c));
  }
  EXPECT_EQ(platform::liveChildren().size(), 3u);
  EXPECT_EQ(platform::killChildren(), 3u);
  // Each wait also reaps, which is what the empty list below depends on.
  for (auto& k : kids) EXPECT_EQ(k->wait().signal, SIGKILL);
  EXPECT_TRUE(platform::liveChildren().empty());
}

TEST(Kill, AnOwnersKillAllEndsItsChildrenAndNoOthers) {
  auto mine = std::make_shared<platform::ChildSet>();
  auto theirs = std::make_shared<platform::ChildSet>();
  auto start = [](std::shared_ptr<platform::ChildSet> owner) {
    platform::SpawnSpec spec;
    spec.program = "sleep";
    spec.argv = {"sleep", "60"};
    spec.owner = std::move(owner);
    auto c = platform::spawn(spec);
    return c ? std::move(*c) : nullptr;
  };
  auto a = start(mine), b = start(mine), other = start(theirs), unowned = start(nullptr);
  ASSERT_TRUE(a && b && other && unowned);
  EXPECT_EQ(mine->live().size(), 2u);

  EXPECT_EQ(mine->killAll(), 2u);
  EXPECT_EQ(a->wait().signal, SIGKILL);
  EXPECT_EQ(b->wait().signal, SIGKILL);
  EXPECT_TRUE(mine->live().empty()) << "a reaped child leaves its owner's list";
  EXPECT_TRUE(running(other->pid()));
  EXPECT_TRUE(running(unowned->pid()));
  // The two survivors need no kill here: their handles go out of scope at the end of the test, and
  // a dropped child is killed and reaped.
  EXPECT_EQ(theirs->live(), std::vector<pid_t>{other->pid()});
}

TEST(Kill, ADroppedChildIsKilledAndReaped) {
  platform::SpawnSpec spec;
  spec.program = "sleep";
  spec.argv = {"sleep", "60"};
  auto c = platform::spawn(spec);
  ASSERT_TRUE(c);
  pid_t pid = (*c)->pid();
  // This resets the pointer inside the result, destroying the child. No polling follows, so the
  // process must already be gone when the destructor returns.
  c->reset();
  EXPECT_FALSE(running(pid));
  EXPECT_TRUE(platform::liveChildren().empty());
}

TEST(Ownership, AChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<platform::Child> child;
  // Linux ties a parent-death signal to the thread that created the child, not to the whole
  // process. A child started directly from this short-lived thread with such a signal set would
  // die with it.
  std::thread([&] {
    platform::SpawnSpec spec;
    spec.program = "sleep";
    spec.argv = {"sleep", "60"};
    auto c = platform::spawn(spec);
    if (c) child = std::move(*c);
  }).join();
  ASSERT_TRUE(child);
  // The kernel sends a parent-death signal after the thread's join has returned, and nothing
  // marks that it was not sent: the check gives it time to come.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(running(child->pid()));
  child->kill();
  child->wait();
}

TEST(Ownership, ChildrenDieWithTheServer) {
  platform::SpawnSpec spec;
  spec.program = ORPHAN_HELPER;
  auto [server, out] = spawnOut(spec);
  ASSERT_TRUE(server);
  pid_t sleeper = std::stoi(readLine(out));
  ASSERT_GT(sleeper, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for a wrong death signal, as above
  EXPECT_TRUE(running(sleeper)) << "the thread that started it has ended, the server has not";
  // SIGKILL cannot be caught, so the server gets no chance to clean up and the sleeper has to end
  // without its help. The signal goes to the server's pid alone, not its group.
  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
  server->wait();
  EXPECT_TRUE(stopsRunning(sleeper));
}

TEST(PipeWriter, AGoneReaderIsAnErrorNotASignal) {
  auto p = platform::makePipe();
  ASSERT_TRUE(p);
  platform::SpawnSpec spec;
  spec.program = "true";
  spec.stdinFd = p->read.get();
  auto c = platform::spawn(spec);
  ASSERT_TRUE(c);
  // Both copies of the read end must be gone before the write: this one, and the child's, which
  // goes when it exits. A pipe without readers gives EPIPE, and the SIGPIPE that comes with it
  // would by default end the test program.
  p->read.reset();
  (*c)->wait();
  platform::PipeWriter w(std::move(p->write));
  auto r = w.write(std::string(1 << 20, 'x'));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("Broken pipe"));
  w.close();
  EXPECT_EQ(w.write("x").error().kind(), base::ErrorKind::Closed);
}

TEST(PipeReader, AbortEndsABlockedRead) {
  auto p = platform::makePipe();
  ASSERT_TRUE(p);
  platform::PipeReader r(std::move(p->read));
  // Taken here because the thread below has to watch this thread, the one that blocks in read. The
  // write end stays open in p, so a result of 0 can come only from the abort and not from the end
  // of the pipe.
  const pid_t reader = ::gettid();
  std::thread t([&] {
    // The abort comes once the read is blocked.
    brindel::testsupport::eventually([&] { return brindel::testsupport::sleepingInKernel(reader); });
    r.abort();
  });
  char b[8];
  auto n = r.read(b, sizeof b);
  t.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(r.aborted());
}

TEST(LookPath, SkipsRelativeEntries) {
  Dir d;
  std::filesystem::create_directories(d.path + "/bin");
  d.script("bin/brindel-probe-tool", "#!/bin/sh\n");
  d.script("brindel-probe-tool", "#!/bin/sh\n");
  std::string oldPath = std::getenv("PATH");
  auto oldDir = std::filesystem::current_path();
  // From this folder the empty entry and "." would both find the outer copy and "bin" the inner
  // one, so a lookup that followed relative entries would succeed. The second PATH puts "bin"
  // before the absolute entry, which must still be the one that answers.
  std::filesystem::current_path(d.path);
  ::setenv("PATH", ":.:bin", 1);
  auto rel = platform::lookPath("brindel-probe-tool");
  ::setenv("PATH", ("bin:" + d.path + "/bin").c_str(), 1);
  auto abs = platform::lookPath("brindel-probe-tool");
  ::setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::current_path(oldDir);
  EXPECT_FALSE(rel);
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, d.path + "/bin/brindel-probe-tool");
}

TEST(Environ, WithReplacesTheKey) {
  ::setenv("BRINDEL_PID", "1", 1);
  // The key is already set to 1 at this point, so the count below tells replacing from appending:
  // a second entry would make it 2.
  auto env = platform::environWith("BRINDEL_PID", "42");
  ::unsetenv("BRINDEL_PID");
  int seen = 0;
  for (auto& e : env) {
    if (e.starts_with("BRINDEL_PID=")) {
      ++seen;
      EXPECT_EQ(e, "BRINDEL_PID=42");
    }
  }
  EXPECT_EQ(seen, 1);
}
