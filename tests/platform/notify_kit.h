// A stand-in for the kernel behind a watcher: its records come through a pipe the test
// writes, and its adds give one number per folder until a given number of folders is reached,
// then refuse as the kernel does once its watches are used up.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "platform/watch.h"

namespace brindel::testing {

class FakeNotify {
 public:
  // limit: how many folders may be watched (-1: any number).
  explicit FakeNotify(int limit = -1) : limit_(limit) { EXPECT_EQ(::pipe(fds_), 0); }
  ~FakeNotify() { ::close(fds_[1]); }  // the read end belongs to the watcher
  FakeNotify(const FakeNotify&) = delete;
  FakeNotify& operator=(const FakeNotify&) = delete;

  platform::NotifyCalls calls() {
    platform::NotifyCalls c;
    c.init = [this] { return fds_[0]; };
    c.add = [this](int, const char* p, uint32_t) {
      std::lock_guard lk(mu_);
      if (auto it = wds_.find(p); it != wds_.end()) return it->second;
      if (limit_ >= 0 && int(wds_.size()) >= limit_) {
        errno = ENOSPC;
        return -1;
      }
      int wd = int(wds_.size()) + 1;
      wds_[p] = wd;
      return wd;
    };
    c.rm = [](int, int) { return 0; };
    return c;
  }
  // Writes one record of the kernel: a watch number, what happened, the entry's name.
  void record(int wd, uint32_t mask, const std::string& name = "") {
    const uint32_t len = name.empty() ? 0 : uint32_t((name.size() / 16 + 1) * 16);
    std::string buf(sizeof(inotify_event) + len, '\0');
    inotify_event ev{};
    ev.wd = wd;
    ev.mask = mask;
    ev.len = len;
    std::memcpy(buf.data(), &ev, sizeof ev);
    std::memcpy(buf.data() + sizeof ev, name.data(), name.size());
    ASSERT_EQ(::write(fds_[1], buf.data(), buf.size()), ssize_t(buf.size()));
  }

 private:
  int fds_[2] = {-1, -1};
  int limit_;
  std::mutex mu_;
  std::map<std::string, int> wds_;
};

}  // namespace brindel::testing
