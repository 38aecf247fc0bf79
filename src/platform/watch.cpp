/*
 * Turns the kernel's inotify records for single folders into path events on a bounded queue.
 * newWatcher opens the two descriptors and gives them to an Inotify, whose reader thread polls
 * both, finds the folder for each watch number and posts a message. add and remove change the maps
 * the reader looks in, so all of them take mu_. close stops the reader before it frees the
 * descriptors and closes the queue.
 */
#include "platform/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace brindel::platform {

namespace watch_impl {

constexpr const char* kOverflow = "the queue of change notifications overflowed: changes were missed";
constexpr uint32_t kMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// A rename within one folder arrives as two records: a to b gives WatchRename for a and
// WatchCreate for b. Bits not named here give 0, and handle() drops such a record.
uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= WatchCreate;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= WatchRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= WatchRename;
  if (mask & IN_MODIFY) ops |= WatchWrite;
  if (mask & IN_ATTRIB) ops |= WatchChmod;
  return ops;
}

class Inotify final : public Watcher {
 public:
  Inotify(NotifyCalls calls, int fd, int wake) : calls_(std::move(calls)), fd_(fd), wake_(wake), queue_(1024) {
    std::tie(ctx_, cancel_) = base::withCancel(base::background());
    // Started last, since read() uses the context, the maps and the lock at once.
    reader_ = std::thread([this] { read(); });
  }
  ~Inotify() override { close(); }

  base::Result<void> add(const std::string& dir) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::fail(base::ErrorKind::Closed, "the watcher is closed");
    // Called under the lock: a record may arrive as soon as the watch exists, and the reader must
    // not look up its number before the maps hold it. IN_ONLYDIR refuses anything but a folder.
    int wd = calls_.add(fd_, dir.c_str(), kMask | IN_ONLYDIR);
    if (wd < 0) return base::fail(base::errnoError("watch " + dir, errno));
    // The same folder added twice keeps its number; a number reused after a removal names
    // the folder added last.
    if (auto it = byPath_.find(dir); it != byPath_.end() && it->second != wd) byWd_.erase(it->second);
    byWd_[wd] = dir;
    byPath_[dir] = wd;
    return {};
  }

  void remove(const std::string& dir) override {
    std::lock_guard lk(mu_);
    auto it = byPath_.find(dir);
    if (it == byPath_.end()) return;
    // Skipped after close, when the descriptor's number may belong to something else. Records
    // still queued for a removed watch find no entry in byWd_ and are dropped.
    if (!closed_) (void)calls_.rm(fd_, it->second);
    byWd_.erase(it->second);
    byPath_.erase(it);
  }

  std::vector<std::string> watchList() const override {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [p, wd] : byPath_) out.push_back(p);
    return out;
  }

  base::Chan<WatchMsg>& messages() override { return queue_; }

  void close() override {
    {
      // Released before the join below: the reader takes this lock for its records, and holding it
      // would make both wait forever.
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    // The reader may be held in a send on a full queue or in poll; the cancel is meant for the
    // first, the eventfd write for the second.
    cancel_();
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Both descriptors may be closed only after the reader has ended, as it polls them until then.
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    ::close(wake_);
    queue_.close();
  }

 private:
  // Reads the kernel's records until closed; a full queue holds the reader back, so the
  // kernel's own queue fills and reports its overflow instead of records being dropped here.
  void read() {
    alignas(inotify_event) char buf[65536];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        post({std::nullopt, base::errnoError("poll", errno)});
        return;
      }
      // Looked at before the records, so closing does not wait for a backlog.
      if (p[1].revents || ctx_.done()) return;
      if (p[0].revents & (POLLERR | POLLNVAL)) return;
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        post({std::nullopt, base::errnoError("read notifications", errno)});
        return;
      }
      if (got == 0) return;
      for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= got;) {
        inotify_event ev;
        std::memcpy(&ev, buf + off, sizeof ev);
        const char* name = buf + off + sizeof(inotify_event);
        // ev.len includes the zero padding after the name: with a 16-byte header and a len of 16,
        // the next record starts 32 bytes on. The name itself is cut at its first zero.
        off += ssize_t(sizeof(inotify_event) + ev.len);
        if (off > got) break;  // a record cut short is not one
        if (!handle(ev, ev.len ? std::string(name, ::strnlen(name, ev.len)) : std::string())) return;
      }
    }
  }

  // False when the watcher is closing.
  bool handle(const inotify_event& ev, const std::string& name) {
    // Must come before the lookup: an overflow belongs to no watch, so it would be dropped there
    // as unknown.
    if (ev.mask & IN_Q_OVERFLOW) return post({std::nullopt, base::Error(base::ErrorKind::Busy, kOverflow)});
    std::string dir;
    {
      std::lock_guard lk(mu_);
      auto it = byWd_.find(ev.wd);
      if (it == byWd_.end()) return true;
      dir = it->second;
      // The kernel sends this when a watch has ended, for instance because its folder was deleted.
      // Forgetting it keeps watchList() true.
      if (ev.mask & IN_IGNORED) {
        byPath_.erase(dir);
        byWd_.erase(it);
        return true;
      }
    }
    // The lock is free from here on, because post may block on a full queue and would hold up add,
    // remove and close.
    uint32_t ops = opsOf(ev.mask);
    if (!ops) return true;
    // A record without a name concerns the watched folder itself.
    return post({WatchEvent{name.empty() ? dir : dir + "/" + name, ops}, std::nullopt});
  }

  bool post(WatchMsg m) { return queue_.send(ctx_, std::move(m)); }

  NotifyCalls calls_;
  int fd_, wake_;
  base::Chan<WatchMsg> queue_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;  // the two maps and closed_
  std::map<int, std::string> byWd_;
  std::map<std::string, int> byPath_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace watch_impl

// The message text is what identifies an overflow, so the error must be posted with exactly this
// constant.
bool isWatchOverflow(const base::Error& e) { return e.message() == watch_impl::kOverflow; }

base::Result<std::shared_ptr<Watcher>> newWatcher(NotifyCalls calls) {
  if (!calls.init) calls.init = [] { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); };
  if (!calls.add) calls.add = [](int fd, const char* p, uint32_t mask) { return ::inotify_add_watch(fd, p, mask); };
  if (!calls.rm) calls.rm = [](int fd, int wd) { return ::inotify_rm_watch(fd, wd); };
  int fd = calls.init();
  if (fd < 0) return base::fail(base::errnoError("change notifications", errno));
  // A replaced init may give a blocking descriptor, on which a read could hang and keep close()
  // waiting in its join.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // Saved first, because closing the descriptor may change errno.
    int e = errno;
    ::close(fd);
    return base::fail(base::errnoError("change notifications", e));
  }
  return std::shared_ptr<Watcher>(std::make_shared<watch_impl::Inotify>(std::move(calls), fd, wake));
}

}  // namespace brindel::platform
