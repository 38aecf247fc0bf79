/*
 * Opens a torrent's files one after another and decides for each whether its data lives in the
 * destination or in a numbered part file. The run fills a record per file, reports progress after
 * it, and hands itself over at the end, with or without an error. Files that nobody receives are
 * closed here, and the end signal fires last, so a waiting close() returns after that cleanup.
 */
#include "kelvo/allocator.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fspath.h"

namespace kelvo::detail {

bool onDisk(const Storage& sto, const std::string& name) {
  std::string path = brindel::base::joinPath(sto.rootDir(), brindel::base::cleanPath(name));
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Error takePart(StorageFile& target, const std::string& partPath) {
  int fd = ::open(partPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", partPath);
  std::vector<uint8_t> chunk(kPartChunk);
  int64_t off = 0;
  while (true) {
    size_t got = 0;
    int readErr = 0;
    while (got < chunk.size()) {
      ssize_t n = ::pread(fd, chunk.data() + got, chunk.size() - got, off + int64_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readErr = errno;
        break;
      }
      if (n == 0) break;
      got += size_t(n);
    }
    // The inner loop repeats short reads, so a chunk left unfilled without an error means the end
    // of the part. A part of 2.5 MiB ends on its third, half-full chunk; one of exactly 2 MiB
    // needs a third read that yields 0 bytes.
    bool end = readErr == 0 && got < chunk.size();
    auto used = std::span<const uint8_t>(chunk.data(), got);
    if (std::any_of(used.begin(), used.end(), [](uint8_t b) { return b != 0; })) {
      auto w = target.writeAt(used, off);
      if (w.err) {
        ::close(fd);
        return w.err;
      }
    }
    off += int64_t(got);
    if (readErr) {
      ::close(fd);
      return pathError("read", partPath, readErr);
    }
    if (end) break;
  }
  ::close(fd);
  if (::unlink(partPath.c_str()) != 0) return pathError("remove", partPath);
  return {};
}

Result<OpenedFile> Allocator::openFile(size_t i, const InfoFile& f, Storage& sto,
                                            Storage* parts, const std::optional<std::vector<bool>>& wanted) {
  std::string partName = std::to_string(i);
  // Without wanted flags a part left on disk still counts, so that its data is moved into the real
  // file.
  bool keptPartRules = parts && (wanted || onDisk(*parts, partName));
  if (!keptPartRules) return sto.open(f.path, f.length);
  // An index beyond the flags counts as wanted. An unwanted file already at its destination stays
  // there.
  if (wanted && i < wanted->size() && !(*wanted)[i]) {
    if (onDisk(sto, f.path)) return sto.open(f.path, f.length);
    return parts->open(partName, f.length);
  }
  auto opened = sto.open(f.path, f.length);
  if (!opened || !onDisk(*parts, partName)) return opened;
  std::string partPath = brindel::base::joinPath(parts->rootDir(), partName);
  if (auto e = takePart(*opened->file, partPath)) {
    // The file is not yet in files, so closeFiles() would not reach it.
    opened->file->close();
    return fail(e);
  }
  // The target may just have been created, but it now holds the part's data, so run() must count
  // it as existing.
  opened->exists = true;
  return opened;
}

void Allocator::closeFiles() {
  for (auto& f : files) {
    if (f.storage) f.storage->close();
  }
}

Awaitable<void> Allocator::run(std::shared_ptr<const Info> info, StoragePtr storage,
                               StoragePtr parts, std::optional<std::vector<bool>> wanted,
                               Chan<AllocationProgress>& progress, Chan<std::shared_ptr<Allocator>>& result) {
  auto self = shared_from_this();
  // Records exist for the whole torrent from the start; those not reached keep a null storage,
  // which closeFiles() skips.
  files.assign(info->files.size(), AllocatedFile{});
  int64_t allocated = 0;
  for (size_t i = 0; i < info->files.size(); ++i) {
    const auto& f = info->files[i];
    AllocatedFile rec{nullptr, f.path, f.padding};
    if (f.padding) {
      rec.storage = std::make_shared<PaddingFile>();
    } else {
      auto opened = openFile(i, f, *storage, parts.get(), wanted);
      if (!opened) {
        error = opened.error();
        break;
      }
      rec.storage = opened->file;
      if (opened->exists) {
        hasExisting = true;
        if (opened->resized) resized.push_back(i);
      } else {
        hasMissing = true;
      }
    }
    files[i] = std::move(rec);
    allocated += f.length;
    if (!closing_.fired()) co_await progress.send(AllocationProgress{allocated}, &closing_);
  }
  if (error) closeFiles();
  bool handed = !closing_.fired() && co_await result.send(self, &closing_);
  // Nobody takes the files of a result that was not handed over.
  if (!handed && !error) closeFiles();
  ended_.fire();
}

Awaitable<void> Allocator::close() {
  closing_.fire();
  co_await ended_.wait();
}

}  // namespace kelvo::detail
