// Opening every file of a torrent before anything is read or written: missing files are
// created at their length, existing ones fitted to it, padding files stand in as zeros, and
// files the user does not want are kept aside as numbered parts until they are wanted.
//
// An Allocator runs once: spawn run() on the engine's DiskPool (it blocks its thread in file
// calls). It reports on its queues, each send giving way to its close signal; its result
// fields are the torrent's to read once the allocator has arrived on the result queue.
// close() raises the close signal and waits until the run has ended; the run still opens
// the remaining files, but offers no more progress and hands over no result, and then closes
// what it opened. The queues must outlive the run (close() before dropping them).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/async.h"
#include "kelvo/chan.h"
#include "kelvo/metainfo.h"
#include "kelvo/storage.h"

namespace kelvo::detail {

struct AllocatedFile {
  StorageFilePtr storage;  // empty until the run reaches the file
  std::string name;          // the path inside the torrent
  bool padding = false;
};

struct AllocationProgress {
  int64_t allocatedSize = 0;  // bytes of the files handled so far, padding included
};

// Part files are copied into their real file in chunks of this size; chunks of zeros are
// not written.
inline constexpr size_t kPartChunk = 1 << 20;

class Allocator : public std::enable_shared_from_this<Allocator> {
 public:
  // One per file of the info, in order.
  std::vector<AllocatedFile> files;
  // Some non-padding file was on disk already (or was filled from its kept part).
  bool hasExisting = false;
  // Some non-padding file had to be created.
  bool hasMissing = false;
  // The indexes of files that were on disk with another length and were cut or extended:
  // data stored for them before (a resumed bitfield) is not to be trusted.
  std::vector<size_t> resized;
  Error error;

  // info: the torrent's; storage: its destination; parts: the storage of its part files,
  // or none; wanted: one flag per file (false for a file to keep as a part), or none.
  Awaitable<void> run(std::shared_ptr<const Info> info, StoragePtr storage,
                      StoragePtr parts, std::optional<std::vector<bool>> wanted,
                      Chan<AllocationProgress>& progress, Chan<std::shared_ptr<Allocator>>& result);
  Awaitable<void> close();

 private:
  Result<OpenedFile> openFile(size_t i, const InfoFile& f, Storage& sto,
                                   Storage* parts, const std::optional<std::vector<bool>>& wanted);
  void closeFiles();

  Signal closing_, ended_;
};

// Whether something is at the storage's root joined with the cleaned name.
bool onDisk(const Storage& sto, const std::string& name);

// Moves the kept part at partPath into target: its chunks that hold a byte other than 0 are
// written at the same offsets, then the part is deleted. A failure leaves the part (and
// what was already copied).
Error takePart(StorageFile& target, const std::string& partPath);

}  // namespace kelvo::detail
