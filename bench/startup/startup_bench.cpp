// The program's second start: the desktop program without a display hosts the server on a
// data folder whose capabilities are stored (a first start detected them). Measured: the
// time from the program's start to the first answer of GET /api/status, and the resident
// memory once the started server has been idle for a while.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/httpclient.h"
#include "platform/process.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

struct Home {
  fs::path dir;
  int port = 0;
  Home() {
    dir = fs::temp_directory_path() / ("brindel-startup-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    port = 20000 + ::getpid() % 20000;
  }
  ~Home() { fs::remove_all(dir); }
  std::vector<std::string> env() const {
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p) {
      std::string v = *p;
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=")) continue;
      e.push_back(v);
    }
    e.push_back("BRINDEL_DATA=" + (dir / "data").string());
    e.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    e.push_back("BRINDEL_LISTEN=127.0.0.1:" + std::to_string(port));
    e.push_back("BRINDEL_COLOR=never");
    return e;
  }
  std::string status() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/status"; }
};

Home& home() {
  static Home h;
  return h;
}

std::unique_ptr<platform::Child> startProgram() {
  platform::SpawnSpec s;
  s.program = BRINDEL_DESKTOP_PROGRAM;
  s.argv = {s.program};
  s.env = home().env();
  auto c = platform::spawn(s);
  if (!c) {
    std::fprintf(stderr, "startup_bench: %s\n", c.error().message().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

bool answers() {
  auto r = base::httpGet(home().status(), std::chrono::milliseconds(500));
  return r && r->status == 200;
}

void stopProgram(platform::Child& c) {
  ::kill(c.pid(), SIGTERM);
  c.wait();
}

// The resident memory of a process, in KiB: the whole, its private anonymous part (heap,
// thread stacks) and its file-backed part (the program and its libraries, mostly shared
// with other processes), and its threads.
struct Resident {
  int64_t total = 0, anon = 0, file = 0, threads = 0;
};

Resident residentOf(pid_t pid) {
  Resident r;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  auto num = [](const std::string& l) { return std::stoll(l.substr(l.find(':') + 1)); };
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("VmRSS:")) r.total = num(l);
    if (l.starts_with("RssAnon:")) r.anon = num(l);
    if (l.starts_with("RssFile:")) r.file = num(l);
    if (l.starts_with("Threads:")) r.threads = num(l);
  }
  return r;
}

// What holds the memory: the resident KiB of each mapped file (anonymous mappings under
// "[anon]"), the largest first.
void printHolders(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, int64_t> by;
  std::string cur;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && std::isxdigit(static_cast<unsigned char>(l[0])) && l.find('-') < l.find(' ')) {
      std::istringstream f(l);
      std::string range, perms, off, dev, inode, name;
      f >> range >> perms >> off >> dev >> inode >> name;
      cur = name.empty() ? "[anon]" : name;
    } else if (l.starts_with("Rss:")) {
      by[cur] += std::stoll(l.substr(4));
    }
  }
  std::vector<std::pair<int64_t, std::string>> v;
  for (auto& [n, kb] : by) v.emplace_back(kb, n);
  std::sort(v.rbegin(), v.rend());
  std::fprintf(stderr, "resident memory by mapping (KiB):\n");
  for (size_t i = 0; i < v.size() && i < 12; ++i) std::fprintf(stderr, "  %6lld  %s\n", (long long)v[i].first, v[i].second.c_str());
}

// The first start: detects the capabilities and stores them.
void firstStart() {
  static bool done = false;
  if (done) return;
  done = true;
  auto c = startProgram();
  while (!answers()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The detection runs in the background; the listening line follows it and what it stores.
  auto log = home().dir / "data" / "brindel.log";
  for (int i = 0; i < 6000; ++i) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find("Listening on ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stopProgram(*c);
}

void BM_SecondStartToStatus(benchmark::State& state) {
  firstStart();
  Resident most;
  bool printed = false;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto c = startProgram();
    while (!answers()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto took = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // idle: the start's tasks settle
    auto r = residentOf(c->pid());
    if (r.total > most.total) most = r;
    if (!printed) {
      printHolders(c->pid());
      printed = true;
    }
    stopProgram(*c);
    state.ResumeTiming();
  }
  state.counters["idle_rss_MB"] = double(most.total) / 1024;
  state.counters["anon_MB"] = double(most.anon) / 1024;
  state.counters["file_MB"] = double(most.file) / 1024;
  state.counters["threads"] = double(most.threads);
}
BENCHMARK(BM_SecondStartToStatus)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
