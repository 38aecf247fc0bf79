#include "base/processglobals.h"

#include <curl/curl.h>
#include <signal.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace brindel::base {

// A signal's disposition is the process's, not a thread's: every server and child-spawner in
// the process writes to sockets and pipes whose other end may be gone.
void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// A signal has one handler per process (the thread dump's, which walks every thread).
void installSignalHandler(int sig, void (*handler)(int)) {
  static std::mutex mu;
  static sigset_t installed;
  static bool init = false;
  std::lock_guard lk(mu);
  if (!init) {
    sigemptyset(&installed);
    init = true;
  }
  if (sigismember(&installed, sig) == 1) return;
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
  sigaddset(&installed, sig);
}

// A forked child inherits the process's dispositions and the forking thread's mask; the
// program it runs must start as from a shell.
void defaultSignalsInChild() {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// curl_global_init sets up libcurl's shared parts (TLS among them) once per process and is
// not safe to run beside another thread's use of libcurl.
void startCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// lwIP keeps one stack with one core thread per process; every tunnel's interfaces live in it.
void startLwip(TcpipInit tcpipInit) {
  static std::once_flag once;
  std::call_once(once, [tcpipInit] {
    // lwIP draws its initial sequence numbers and ports from rand().
    std::random_device rd;
    srand(rd());
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    struct Ready {
      std::mutex* m;
      std::condition_variable* cv;
      bool* ready;
    } r{&m, &cv, &ready};
    tcpipInit(
        [](void* arg) {
          auto* r = static_cast<Ready*>(arg);
          std::lock_guard lk(*r->m);
          *r->ready = true;
          r->cv->notify_all();
        },
        &r);
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return ready; });
  });
}

}  // namespace brindel::base
