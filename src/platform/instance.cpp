/*
 * Keeps one running instance per lock file and passes later starts to it. The process that gets
 * the lock binds a socket next to it; a process that is refused connects there, sends one line of
 * JSON and waits for "ok". Once listen has been called, a thread accepts those connections one at
 * a time and gives their arguments to the callback. The destructor wakes that thread through an
 * eventfd and joins it before the members go.
 */
#include "platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/fdio.h"
#include "base/jsonvalue.h"

namespace brindel::platform {

namespace instance_detail {

bool fillAddr(const std::string& path, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // A path as long as the field is refused as well, so that the zeroing above leaves a terminating
  // zero: with a field of 108 bytes, 107 characters fit.
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  return true;
}

// Reads up to a newline (at most max bytes) within the time.
bool readLine(int fd, std::string& out, size_t max, int timeoutMs) {
  // One deadline covers the whole line, so a peer that sends single bytes slowly cannot extend it.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  while (out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) return false;
  }
  // The newline and whatever followed it are dropped: a connection carries one message each way.
  out.resize(out.find('\n'));
  return true;
}

}  // namespace instance_detail

base::Result<SingleInstance::Outcome> SingleInstance::acquire(const std::string& dir, const std::string& name,
                                                              const std::vector<std::string>& args,
                                                              const std::string& cwd) {
  using namespace instance_detail;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(base::errnoError("create " + dir, ec.value()));
  auto lockPath = dir + "/" + name + ".lock";
  auto sockPath = dir + "/" + name + ".sock";
  Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return base::fail(base::errnoError("open " + lockPath, errno));
  sockaddr_un addr;
  if (!fillAddr(sockPath, addr)) return base::failf(base::ErrorKind::Invalid, "{}: the path is too long", sockPath);

  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
    // sockPath_ stays empty until the setup has succeeded, so a failure below destroys this object
    // without unlinking a socket.
    std::unique_ptr<SingleInstance> me(new SingleInstance());
    ::unlink(sockPath.c_str());  // left by an instance that ended without cleaning up
    Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return base::fail(base::errnoError("socket", errno));
    // Only this user may talk to the instance.
    mode_t old = ::umask(0077);
    int br = ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved at once, before the calls that follow can change errno.
    int berr = errno;
    ::umask(old);
    if (br != 0) return base::fail(base::errnoError("bind " + sockPath, berr));
    if (::listen(s.get(), 8) != 0) return base::fail(base::errnoError("listen " + sockPath, errno));
    me->lock_ = std::move(lock);
    me->sock_ = std::move(s);
    me->wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    me->sockPath_ = sockPath;
    Outcome o;
    o.primary = std::move(me);
    return o;
  }
  // EWOULDBLOCK means that another open of the file holds the lock; other errors say nothing about
  // a running instance.
  if (errno != EWOULDBLOCK) return base::fail(base::errnoError("lock " + lockPath, errno));

  // Another instance runs: hand it this start. It may still be setting up its socket.
  base::Json msg = {{"args", args}, {"cwd", cwd}};
  // JSON escapes line feeds inside strings, so one within an argument cannot end the message
  // early.
  std::string line = base::dumpJSON(msg) + "\n";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The holder takes its lock before it binds and listens, so a connect can fail for a moment. It
  // is tried again every 50 ms for about 5 seconds, with a new socket each time. Once connected
  // there is no second try, which could deliver the same start twice.
  for (;;) {
    Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!c) return base::fail(base::errnoError("socket", errno));
    if (::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string ack;
      if (base::sendAll(c.get(), line) && readLine(c.get(), ack, 64, 5000) && ack == "ok") {
        Outcome o;
        o.forwarded = true;
        return o;
      }
      return base::fail(base::ErrorKind::IO, "the running instance did not take the start");
    }
    if (std::chrono::steady_clock::now() > until)
      return base::fail(base::errnoError("connect to the running instance " + sockPath, errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void SingleInstance::listen(OnSecond fn) {
  // A second call changes nothing. fn_ is set before the thread starts and not afterwards, so loop
  // reads it without a lock.
  if (th_.joinable()) return;
  fn_ = std::move(fn);
  th_ = std::thread([this] { loop(); });
}

void SingleInstance::loop() {
  using namespace instance_detail;
  for (;;) {
    pollfd p[2] = {{sock_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake-up is looked at before the socket, so pending connections do not delay the end. The
    // eventfd's count is not read back, which keeps it readable.
    if (r < 0 || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    Fd c(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) continue;
    std::string line;
    // A line that is late, too long or not a JSON object closes the connection without "ok", and
    // the sender reports an error.
    if (!readLine(c.get(), line, 1 << 20, 5000)) continue;
    auto j = base::parseJSON(line);
    if (!j || !j->is_object()) continue;
    std::vector<std::string> args;
    std::string cwd;
    base::readEach(*j, "args", args);
    base::readMember(*j, "cwd", cwd);
    (void)base::sendAll(c.get(), "ok\n");
    // Closed before the callback runs, so a slow callback does not hold up the sender. The "ok"
    // means that the start was received, not that it was handled.
    c.reset();
    if (fn_) fn_(std::move(args), std::move(cwd));
  }
}

SingleInstance::~SingleInstance() {
  if (th_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    // Waits for a read or callback in progress to finish, so the callback itself must not destroy
    // this object.
    th_.join();
  }
  // The lock is still held here, since members are destroyed after this body. A successor
  // therefore cannot have bound its own socket at this path yet.
  if (!sockPath_.empty()) ::unlink(sockPath_.c_str());
}

}  // namespace brindel::platform
