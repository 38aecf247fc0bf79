// What the engine asks of the place a torrent's data lives: a Storage opens files by their
// path inside the torrent, a StorageFile is read and written at offsets. The file storage
// (kelvo/filestorage.h) is the one on disk; PaddingFile stands for a BEP 47 padding file.
//
// Files are shared handles (StorageFilePtr): pieces, the allocator and the tasks that read or
// write them all hold the same handle, and close() only ends its use. An operation under
// way when another task closes the handle finishes on the descriptor it started with, which
// goes back to the system when the last such operation ends; operations that start after
// close() fail with Errc::FileClosed. A descriptor number is thus never reused under a reader or
// writer that still holds it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kelvo/error.h"

namespace kelvo::detail {

// A positional read or write: the bytes moved and, when fewer than asked, why.
struct IoResult {
  size_t n = 0;
  Error err;
};

class StorageFile {
 public:
  virtual ~StorageFile() = default;
  // Ends the handle's use (see above). Closing twice gives Errc::FileClosed.
  virtual Error close() = 0;
  // Fills buf from offset off; a file that ends first gives the bytes there were and
  // Errc::Eof.
  virtual IoResult readAt(std::span<uint8_t> buf, int64_t off) = 0;
  // Writes all of buf at offset off.
  virtual IoResult writeAt(std::span<const uint8_t> buf, int64_t off) = 0;
  // Whether any byte of [off, off + length) may have been written: false only where the
  // file system tells the range is a hole (a file made at its length and never written
  // there), so that a check of the disk can skip what was never received.
  virtual bool mayHoldData(int64_t /*off*/, int64_t /*length*/) { return true; }
  // Makes the bytes written so far durable (fdatasync), so that a record saying they are
  // here never runs ahead of them after a power loss; a file not written since its last
  // sync costs nothing. A closed handle gives Errc::FileClosed.
  virtual Error sync() { return {}; }
};
using StorageFilePtr = std::shared_ptr<StorageFile>;

struct OpenedFile {
  StorageFilePtr file;
  // The file was there before the call.
  bool exists = false;
  // It was there with another length and was cut or extended to size.
  bool resized = false;
};

class Storage {
 public:
  virtual ~Storage() = default;
  // The file at a path inside the torrent, open for reading and writing and of exactly
  // size bytes. On an error no file stays open.
  virtual Result<OpenedFile> open(const std::string& name, int64_t size) = 0;
  // The absolute folder names are resolved under.
  virtual std::string rootDir() const = 0;
};
using StoragePtr = std::shared_ptr<Storage>;

// A padding file: reads give zeros; writes are an internal error ("attempt to write
// padding file"), since neither piece writes nor allocation ever write padding.
class PaddingFile : public StorageFile {
 public:
  Error close() override { return {}; }
  IoResult readAt(std::span<uint8_t> buf, int64_t off) override;
  IoResult writeAt(std::span<const uint8_t> buf, int64_t off) override;
  bool mayHoldData(int64_t, int64_t) override { return false; }
};

// An operating-system error on a path: "open /x/y: is a directory".
class PathError : public ErrorBase {
 public:
  PathError(std::string op, std::string path, int err) : op(std::move(op)), path(std::move(path)), err(err) {}
  std::string text() const override;
  std::string_view typeName() const override { return "*fs.PathError"; }
  std::string op, path;
  int err;  // the errno value
};
Error pathError(std::string op, std::string path, int err = errno);

}  // namespace kelvo::detail
