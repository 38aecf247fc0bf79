// The health check of each torrent's loop: a probe every healthCheckInterval that the loop must
// take within healthCheckTimeout. A loop that does not is unlisted and answered as closed with
// the hang's error; a dump of the process's threads is left in the temporary folder. The
// process goes on: the server's other torrents and its playbacks keep running.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvo/torrent/session.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxDump = 104857600;

std::string readSmall(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s, '\0');
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// What can be told of every thread of the process: its name, state and where the kernel has
// it waiting (a coroutine's frames are not on any thread's stack while it is suspended).
// headline: what happened to the torrent, the dump's first line.
std::string threadsDump(const TorrentRecord& t, std::string_view headline) {
  std::ostringstream out;
  out << "torrent " << t.identity.id << " (" << t.identity.infoHash.string() << ") " << headline << "\n\n";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    out << "thread " << task.path().filename().string() << " " << readSmall(task.path() / "comm") << "\n";
    out << "  stat: " << readSmall(task.path() / "stat") << "\n";
    out << "  wchan: " << readSmall(task.path() / "wchan") << "\n";
    std::string stack = readSmall(task.path() / "stack");
    if (!stack.empty()) out << "  kernel stack:\n" << stack << "\n";
    if (size_t(out.tellp()) > kMaxDump) break;
  }
  std::string s = out.str();
  if (s.size() > kMaxDump) s.resize(kMaxDump);
  return s;
}

// A new file "kelvo-crash-dump-<id>-<random>" in the temporary folder; its path, or none.
std::optional<std::string> writeDump(const std::string& id, const std::string& text) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::string path = (dir / ("kelvo-crash-dump-" + id + "-XXXXXX")).string();
  int fd = ::mkstemp(path.data());
  if (fd < 0) return std::nullopt;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(fd);
  return path;
}

}  // namespace

void Session::startHealthCheck(const TorrentRecordPtr& t) {
  uint64_t task = tasks_.add("health check " + t->identity.id);
  asio::co_spawn(
      asio::make_strand(executor()),
      [this, t, task]() -> Awaitable<void> {
        co_await checkTorrent(t);
        tasks_.done(task);
      },
      asio::detached);
}

Awaitable<void> Session::checkTorrent(TorrentRecordPtr t) {
  for (;;) {
    auto tick = std::make_shared<Signal>();
    // The machine's clock: a loop's liveness is a matter of real time.
    auto timer = brindel::base::realClock().afterFunc(config_.healthCheckInterval, [tick] { tick->fire(); });
    Select sel;
    sel.signal(*tick);
    sel.signal(closing_);
    sel.signal(t->closing());
    size_t i = co_await sel.wait();
    timer->stop();
    if (i != 0) co_return;
    bool taken = co_await t->probe(config_.healthCheckTimeout);
    if (t->closed()) co_return;
    if (!taken) {
      crash(t);
      co_return;
    }
  }
}

void Session::reportInternalError(const TorrentRecord& t, std::string_view what) {
  std::string msg = "Torrent (id=" + t.identity.id + ") internal error: " + std::string(what) + ".";
  if (auto path = writeDump(t.identity.id, threadsDump(t, "internal error: " + std::string(what)))) {
    msg += " The dump of its threads is in " + *path + ".";
  }
  log_->critical(msg);
}

void Session::requestDHTPeers(const TorrentRecordPtr& t) {
  {
    std::lock_guard lk(mPeerRequests_);
    if (std::find(dhtPeerRequests_.begin(), dhtPeerRequests_.end(), t) != dhtPeerRequests_.end()) return;
    dhtPeerRequests_.push_back(t);
  }
  log_->debugf("DHT: torrent {} waits for its turn to ask for peers", t->identity.infoHash.string());
}

void Session::crash(const TorrentRecordPtr& t) {
  std::string msg = "Torrent (id=" + t->identity.id + ") does not respond.";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(config_.healthCheckTimeout).count();
  if (auto path = writeDump(t->identity.id, threadsDump(*t, fmt::format("did not take a health probe within {} ms", ms)))) {
    msg += " The dump of its threads is in " + *path + ".";
  }
  log_->critical(msg);
  {
    std::unique_lock lk(mTorrents_);
    torrents_.erase(t->identity.id);
    auto& same = torrentsByInfoHash_[t->identity.infoHash];
    std::erase(same, t);
    if (same.empty()) torrentsByInfoHash_.erase(t->identity.infoHash);
  }
  t->markHung(Error(msg));
}

}  // namespace kelvo
