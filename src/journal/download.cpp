// The journal as a download: a zip archive of its files, or the filtered text export.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/zip.h"
#include "journal/journal.h"

namespace brindel::journal {

namespace download {

constexpr size_t kChunk = 4096;

std::string stamp(base::SysTime now) {
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// The name as it may stand inside a quoted header parameter.
std::string safeName(std::string_view name) {
  std::string out;
  for (char c : name) out += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
  return out;
}

}  // namespace download

base::Result<void> Journal::serveDownload(DownloadAnswer& w, const Params& param, std::string_view name) const {
  std::string base = download::safeName(name) + "-journal-" + download::stamp(clock_.now());
  if (param("format") != "zip") {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("Content-Disposition", "attachment; filename=\"" + base + ".log\"");
    return exportTo([&](std::string_view b) { return w.write(b); }, queryFrom(param, clock_.now()));
  }

  // The archive is streamed as it is written, each file's size taken when it is opened: lines
  // appended meanwhile are left for the next download.
  w.setHeader("Content-Type", "application/zip");
  w.setHeader("Content-Disposition", "attachment; filename=\"" + base + ".zip\"");
  base::ZipWriter zip([&w](std::string_view b) { return w.write(b); }, download::kChunk);
  base::Result<void> result;
  char chunk[download::kChunk];
  for (auto& file : openAll()) {
    struct stat st {};
    if (result && ::fstat(file.fd, &st) == 0) {
      if (auto b = zip.begin(file.name, std::chrono::system_clock::from_time_t(st.st_mtime)); !b) result = b;
      for (off_t left = st.st_size; result && left > 0;) {
        ssize_t n = ::read(file.fd, chunk, size_t(std::min<off_t>(left, off_t(sizeof chunk))));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a file cut short while read: its entry ends where it stands
        left -= n;
        if (auto r = zip.write(std::string_view(chunk, size_t(n))); !r) result = r;
      }
    }
    ::close(file.fd);
  }
  if (!result) return result;
  return zip.close();
}

}  // namespace brindel::journal
