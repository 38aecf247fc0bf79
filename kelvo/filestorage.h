// The storage of a torrent's files on disk, under one root folder. It creates missing
// folders and files, fits an existing file to the size the torrent gives it and hands out
// files opened for reading and writing. Writes go through the system's page cache: a
// write-through file made every piece write wait for the disk, one piece after another;
// File::sync makes a file's writes durable before the resume record counts them. It
// keeps no open file of its own: each file it opens belongs to the caller. Usable from any
// task.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

#include "kelvo/storage.h"

namespace kelvo::detail {

class FileStorage : public Storage {
 public:
  // root absolute; perm the folders' permission bits (files get them less the execute bits).
  FileStorage(std::string root, mode_t perm) : dest_(std::move(root)), perm_(perm) {}

  // The name is cleaned lexically and joined under the root; a cleaned name that is
  // absolute, "." or begins with ".." is refused with "invalid file name: %q", so that no
  // name can leave the root. Missing folders are made with perm; a new file is created at
  // size bytes (exists false); an existing one is cut or extended to size (exists true).
  // File-system errors come back as PathError.
  Result<OpenedFile> open(const std::string& name, int64_t size) override;
  std::string rootDir() const override { return dest_; }

 private:
  std::string dest_;
  mode_t perm_;
};

// A storage rooted at folder made absolute against the working folder (the only error is
// that of finding it). Nothing is created on disk yet.
Result<std::shared_ptr<FileStorage>> makeFileStorage(const std::string& folder, mode_t perm);

}  // namespace kelvo::detail
