// Change notifications on a real temporary folder, and the kernel's limits (a full queue, no
// watches left) made to happen through the replaceable system calls.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/notify_kit.h"
#include "platform/watch.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace watch_test {

struct Folder {
  fs::path p = fs::temp_directory_path() / ("brindel-watch-" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(p);
    fs::create_directories(p);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
};

// The next event of the watcher (errors skipped), waiting at most 10 s for it to come.
std::optional<platform::WatchEvent> nextEvent(platform::Watcher& w) {
  for (;;) {
    auto m = w.messages().recvFor(std::chrono::seconds(10));
    if (!m) return std::nullopt;
    if (m->event) return m->event;
  }
}

TEST(Watch, CreationsRemovalsAndRenamesOfAWatchedFolder) {
  Folder f;
  auto w = platform::newWatcher();
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->add(f.p.string()));
  EXPECT_EQ((*w)->watchList(), std::vector<std::string>{f.p.string()});

  struct Step {
    std::function<void()> act;
    std::string path;
    uint32_t op;
  } steps[] = {
      {[&] { std::ofstream(f.p / "a.mkv") << "x"; }, (f.p / "a.mkv").string(), platform::WatchCreate},
      {[&] { fs::rename(f.p / "a.mkv", f.p / "b.mkv"); }, (f.p / "a.mkv").string(), platform::WatchRename},
      {nullptr, (f.p / "b.mkv").string(), platform::WatchCreate},  // the rename's new name
      {[&] { fs::remove(f.p / "b.mkv"); }, (f.p / "b.mkv").string(), platform::WatchRemove},
      {[&] { fs::create_directory(f.p / "sub"); }, (f.p / "sub").string(), platform::WatchCreate},
  };
  for (auto& s : steps) {
    if (s.act) s.act();
    std::optional<platform::WatchEvent> ev;
    // Writes and attribute changes of the creation may come in between.
    do ev = nextEvent(**w);
    while (ev && !(ev->ops & s.op));
    ASSERT_TRUE(ev) << s.path;
    EXPECT_EQ(ev->path, s.path);
  }
  // A sub-folder is not followed until it is added; a folder removed is dropped.
  ASSERT_TRUE((*w)->add((f.p / "sub").string()));
  std::ofstream(f.p / "sub" / "c.mkv") << "x";
  auto ev = nextEvent(**w);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->path, (f.p / "sub" / "c.mkv").string());
  (*w)->remove((f.p / "sub").string());
  EXPECT_EQ((*w)->watchList(), std::vector<std::string>{f.p.string()});
  EXPECT_FALSE((*w)->add((f.p / "missing").string()));

  // Closed: what was queued can still be read, then the queue ends.
  (*w)->close();
  (*w)->close();
  EXPECT_TRUE((*w)->messages().closed());
  while ((*w)->messages().tryRecv()) {
  }
  EXPECT_FALSE((*w)->messages().recv());
}

// The kernel's records come through a pipe the test writes, and adds are refused as the
// kernel refuses them once its watches are used up.
TEST(Watch, TheKernelsLimits) {
  brindel::testing::FakeNotify kernel(2);
  auto w = platform::newWatcher(kernel.calls());
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->add("/watched/one"));
  ASSERT_TRUE((*w)->add("/watched/two"));
  ASSERT_TRUE((*w)->add("/watched/two")) << "a folder added again keeps its watch";
  auto refused = (*w)->add("/watched/three");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "watch /watched/three: " + std::string(std::strerror(ENOSPC)));

  auto record = [&](int wd, uint32_t mask, const std::string& name) { kernel.record(wd, mask, name); };
  record(2, IN_CREATE, "x.mkv");
  record(-1, IN_Q_OVERFLOW, "");
  record(7, IN_CREATE, "unknown-folder");
  record(1, IN_IGNORED, "");
  record(1, IN_CREATE, "after-ignored");
  record(2, IN_MOVED_FROM, "y.mkv");

  auto m = (*w)->messages().recvFor(std::chrono::seconds(10));
  ASSERT_TRUE(m && m->event);
  EXPECT_EQ(m->event->path, "/watched/two/x.mkv");
  EXPECT_EQ(m->event->ops, uint32_t(platform::WatchCreate));
  m = (*w)->messages().recvFor(std::chrono::seconds(10));
  ASSERT_TRUE(m && m->error);
  EXPECT_TRUE(platform::isWatchOverflow(*m->error));
  // Records of folders not (or no longer) watched are dropped.
  m = (*w)->messages().recvFor(std::chrono::seconds(10));
  ASSERT_TRUE(m && m->event);
  EXPECT_EQ(m->event->path, "/watched/two/y.mkv");
  EXPECT_EQ(m->event->ops, uint32_t(platform::WatchRename));
  EXPECT_EQ((*w)->watchList(), std::vector<std::string>{"/watched/two"});
  (*w)->close();
}

}  // namespace watch_test
