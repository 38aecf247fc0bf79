/*
 * Reads processor, memory and process figures from the text files of a proc file system under a
 * given root. Each query builds a path, reads the file afresh and splits it into words, then
 * converts ticks to seconds, or pages and kilobytes to bytes. The unit sizes are fetched once in
 * the constructor and nothing else is kept, so rates have to come from the caller comparing two
 * readings. A process may end between two calls, in which case its files fail to open and the
 * query returns an error.
 */
#include "platform/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/process.h"

namespace brindel::platform {

using base::ErrorKind;

namespace {

// Reads a small file whole (at most `cap` bytes): the kernel's files give their text in one
// or a few reads and report no size beforehand.
base::Result<std::string> readSmall(const std::string& path, size_t cap = 1 << 16) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::errnoError("open " + path, errno));
  std::string out;
  char buf[4096];
  // The cap is tested between reads and does not trim the text: with a cap of 512, one read may
  // still bring up to 4096 bytes.
  while (out.size() < cap) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::errnoError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

bool parseU64(std::string_view s, uint64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text has to be the number: "12kB" and "" are refused, and so is a value that does
  // not fit. v may already hold 12 when "12kB" is refused, so it counts only on true.
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

bool parseI64(std::string_view s, int64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Splits at runs of spaces, tabs and line feeds.
std::vector<std::string_view> words(std::string_view s) {
  // The words are views into s, so the text behind it has to outlive them.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

base::Error badFile(const std::string& path) { return base::Error(ErrorKind::Invalid, "unreadable figures in " + path); }

}  // namespace

std::vector<std::string_view> statFields(std::string_view line) {
  // The process name stands in parentheses and may itself hold spaces and parentheses, so the last
  // ")" ends it: "7 (a) b) S 1" gives "S" and "1".
  size_t close = line.rfind(')');
  if (close == std::string_view::npos) return {};
  return words(line.substr(close + 1));
}

Metrics::Metrics(std::string root) : root_(std::move(root)) {
  long hz = ::sysconf(_SC_CLK_TCK);
  // Seconds per clock tick: 100 ticks a second give 0.01, which is also the fallback.
  tick_ = hz > 0 ? 1.0 / double(hz) : 0.01;
  long pg = ::sysconf(_SC_PAGESIZE);
  page_ = pg > 0 ? uint64_t(pg) : 4096;
}

base::Result<CPUTimes> Metrics::cpuTimes() const {
  std::string path = root_ + "/stat";
  auto text = readSmall(path);
  if (!text) return std::unexpected(text.error());
  std::string_view s = *text;
  std::string_view line = s.substr(0, s.find('\n'));
  auto w = words(line);
  // The first line, labelled "cpu", sums all processors; "cpu0" and the like are single ones. Four
  // columns are required, and later ones that are absent count as 0.
  if (w.size() < 5 || w[0] != "cpu") return std::unexpected(badFile(path));
  double v[8] = {};
  // Stops after eight columns: the kernel already counts guest time within user and nice, so
  // adding it would count it twice.
  for (size_t i = 0; i < 8 && i + 1 < w.size(); ++i) {
    uint64_t n = 0;
    if (!parseU64(w[i + 1], n)) return std::unexpected(badFile(path));
    v[i] = double(n) * tick_;
  }
  // Column order of the kernel: user nice system idle iowait irq softirq steal guest guest_nice.
  CPUTimes t;
  t.user = v[0];
  t.nice = v[1];
  t.system = v[2];
  t.idle = v[3];
  t.iowait = v[4];
  t.irq = v[5];
  t.softirq = v[6];
  t.steal = v[7];
  return t;
}

base::Result<pid_t> Metrics::process(pid_t pid) const {
  std::string path = root_ + "/" + std::to_string(pid) + "/stat";
  // A readable stat file is the proof that the process exists. The check does not pin it, so later
  // queries can still fail.
  if (::access(path.c_str(), R_OK) != 0) return std::unexpected(base::errnoError("process " + std::to_string(pid), errno));
  return pid;
}

base::Result<std::vector<pid_t>> Metrics::children(pid_t pid) const {
  std::string base = root_ + "/" + std::to_string(pid) + "/task";
  std::vector<pid_t> out;
  bool listed = false;
  if (DIR* d = ::opendir(base.c_str())) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      // The kernel lists children per thread, under the one that created them, so the lists of all
      // threads are joined.
      auto text = readSmall(base + "/" + e->d_name + "/children");
      if (!text) continue;
      // Set even for an empty list, so a process without children returns here and does not cause
      // the scan of all processes.
      listed = true;
      for (auto w : words(*text)) {
        int64_t c = 0;
        if (parseI64(w, c)) out.push_back(pid_t(c));
      }
    }
    ::closedir(d);
  }
  if (listed) return out;
  // No children lists: every process whose parent (stat's fourth field) is pid.
  DIR* d = ::opendir(root_.c_str());
  if (!d) return std::unexpected(base::errnoError("open " + root_, errno));
  while (auto* e = ::readdir(d)) {
    int64_t c = 0;
    // Names that are not numbers, such as "self" or "meminfo", are no processes.
    if (!parseI64(e->d_name, c) || c == pid) continue;
    auto text = readSmall(root_ + "/" + e->d_name + "/stat", 1024);
    // A process that ended since the folder was listed is passed over. If pid itself is gone, the
    // result is an empty list and not an error.
    if (!text) continue;
    auto f = statFields(*text);
    int64_t parent = 0;
    if (f.size() > 1 && parseI64(f[1], parent) && parent == pid) out.push_back(pid_t(c));
  }
  ::closedir(d);
  return out;
}

base::Result<ProcTimes> Metrics::times(pid_t pid) const {
  std::string path = root_ + "/" + std::to_string(pid) + "/stat";
  auto text = readSmall(path, 2048);
  if (!text) return std::unexpected(text.error());
  // After the name: state(3) ppid(4) … utime(14) stime(15); index 0 is field 3.
  auto f = statFields(*text);
  uint64_t u = 0, s = 0;
  // Index is field number minus 3, so utime (14) is f[11] and stime (15) is f[12]. At 100 ticks a
  // second, 250 ticks become 2.5 seconds.
  if (f.size() < 13 || !parseU64(f[11], u) || !parseU64(f[12], s)) return std::unexpected(badFile(path));
  return ProcTimes{double(u) * tick_, double(s) * tick_};
}

base::Result<uint64_t> Metrics::residentBytes(pid_t pid) const {
  std::string path = root_ + "/" + std::to_string(pid) + "/statm";
  auto text = readSmall(path, 512);
  if (!text) return std::unexpected(text.error());
  auto w = words(*text);
  uint64_t pages = 0;
  // The second number is the resident size in pages: 250 pages of 4096 bytes are 1024000 bytes.
  if (w.size() < 2 || !parseU64(w[1], pages)) return std::unexpected(badFile(path));
  return pages * page_;
}

base::Result<MachineMemory> Metrics::memory() const {
  std::string path = root_ + "/meminfo";
  auto text = readSmall(path);
  if (!text) return std::unexpected(text.error());
  uint64_t total = 0, avail = 0, freeKB = 0;
  bool hasTotal = false, hasAvail = false, hasFree = false;
  std::string_view s = *text;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    auto w = words(s.substr(0, nl));
    // Without a further line feed the rest becomes empty, which ends the loop after the last line.
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    if (w.size() < 2) continue;
    uint64_t v = 0;
    if (!parseU64(w[1], v)) continue;
    if (w[0] == "MemTotal:") total = v, hasTotal = true;
    else if (w[0] == "MemAvailable:") avail = v, hasAvail = true;
    else if (w[0] == "MemFree:") freeKB = v, hasFree = true;
  }
  if (!hasTotal || (!hasAvail && !hasFree)) return std::unexpected(badFile(path));
  // MemAvailable includes cache that can be reclaimed, so it is preferred; MemFree serves kernels
  // that do not report it.
  uint64_t left = hasAvail ? avail : freeKB;
  MachineMemory m;
  m.total = total * 1024;
  // The figures are in units of 1024 bytes: a total of 1000 with 400 left gives 614400 bytes used.
  // If more is left than the total, the result is 0, as the unsigned subtraction would wrap.
  m.used = (total > left ? total - left : 0) * 1024;
  return m;
}

base::Result<std::string> Metrics::cpuModel() const {
  std::string path = root_ + "/cpuinfo";
  // The file repeats its block for each processor, hence the larger cap.
  auto text = readSmall(path, 1 << 20);
  if (!text) return std::unexpected(text.error());
  std::string_view s = *text;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
      return v;
    };
    // The key is padded with tabs before the colon, so it is trimmed before comparing. The first
    // match is returned.
    if (trim(line.substr(0, colon)) == "model name") return std::string(trim(line.substr(colon + 1)));
  }
  // Some architectures have no "model name" line; that gives an empty name and not an error.
  return std::string();
}

}  // namespace brindel::platform
