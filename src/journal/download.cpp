// The journal as a download: a zip archive of its files, or the filtered text export.
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include <fmt/format.h>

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

  // libzip writes an archive by seeking back over its headers, so it is put together in a
  // temporary file first and then sent as it is.
  std::error_code ec;
  std::filesystem::path dir = opts_.tempDir.empty() ? std::filesystem::temp_directory_path(ec) : opts_.tempDir;
  std::string tmpl = (dir / "journal-XXXXXX.zip").string();
  int tfd = ::mkstemps(tmpl.data(), 4);
  if (tfd < 0) return std::unexpected(base::errnoError("create " + tmpl, errno));
  ::close(tfd);
  struct Remove {
    std::string p;
    ~Remove() { ::unlink(p.c_str()); }
  } removeLater{tmpl};

  int zerr = 0;
  zip_t* za = zip_open(tmpl.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    std::string msg = fmt::format("create {}: {}", tmpl, zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return base::fail(base::ErrorKind::IO, msg);
  }
  for (auto& file : openAll()) {
    struct stat st {};
    FILE* fp = ::fstat(file.fd, &st) == 0 ? ::fdopen(file.fd, "rb") : nullptr;
    if (!fp) {
      ::close(file.fd);
      continue;
    }
    if (st.st_size == 0) {
      // Length 0 means "to the end" to libzip; an empty file is an empty entry.
      std::fclose(fp);
      zip_source_t* src = zip_source_buffer(za, nullptr, 0, 0);
      zip_int64_t idx = src ? zip_file_add(za, file.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
      if (idx < 0 && src) zip_source_free(src);
      continue;
    }
    // The size now: lines appended while the archive is written are left for the next one.
    zip_source_t* src = zip_source_filep(za, fp, 0, st.st_size);
    if (!src) {
      std::fclose(fp);
      continue;
    }
    zip_int64_t idx = zip_file_add(za, file.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      continue;
    }
    zip_set_file_compression(za, zip_uint64_t(idx), ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(za) != 0) {
    std::string msg = fmt::format("write {}: {}", tmpl, zip_strerror(za));
    zip_discard(za);
    return base::fail(base::ErrorKind::IO, msg);
  }

  w.setHeader("Content-Type", "application/zip");
  w.setHeader("Content-Disposition", "attachment; filename=\"" + base + ".zip\"");
  int fd = ::open(tmpl.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // libzip writes no file for an archive without entries: send the empty archive.
    static const char empty[22] = {'P', 'K', 5, 6};
    return w.write(std::string_view(empty, sizeof empty));
  }
  if (fd < 0) return std::unexpected(base::errnoError("open " + tmpl, errno));
  char chunk[download::kChunk];
  base::Result<void> result;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(base::errnoError("read " + tmpl, errno));
      break;
    }
    if (n == 0) break;
    if (auto r = w.write(std::string_view(chunk, size_t(n))); !r) {
      result = r;
      break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace brindel::journal
