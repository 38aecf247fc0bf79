// Helpers of the storage suites: a temporary folder, a shell command's output, and
// bencoded info dictionaries made to order.
#pragma once

#include <atomic>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/digest.h"
#include "kelvo/bencode.h"
#include "kelvo/netx.h"
#include "kelvo/piece.h"

namespace storagetest {

namespace fs = std::filesystem;

// The folder lives as long as the object, so whatever a test puts under path() is gone when the
// scope ends.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-storage-XXXXXX").string();
    // mkdtemp overwrites the X's in the buffer it is given, hence the writable tmpl; path_ copies
    // the result before tmpl goes away.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Without owner rights on the top folder, remove_all could not list or delete what is in it,
    // so they are added back first. Both calls take ec, which keeps the destructor from throwing
    // on a filesystem error.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The standard output of a shell command; rc its exit status.
inline std::string sh(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // The output is read to its end before the wait, so a command with a lot to print cannot block
  // on a full pipe. A command ended by a signal gives -1.
  int st = ::pclose(p);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// A path quoted for the shell.
inline std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// A missing file also gives an empty string; a test that must tell it from an empty file has to
// check existence itself.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// An info dictionary: "piece length", numPieces hashes of 20 bytes and whatever else is set.
inline kelvo::BencodeDict infoDict(int64_t pieceLength, size_t numPieces, const std::string& name = "t") {
  kelvo::BencodeDict d;
  d["piece length"] = pieceLength;
  d["pieces"] = std::string(numPieces * 20, 'h');
  d["name"] = name;
  return d;
}

inline kelvo::BencodeValue fileEntry(int64_t length, std::vector<std::string> path) {
  kelvo::BencodeList p(path.begin(), path.end());
  return kelvo::BencodeDict{{"length", length}, {"path", std::move(p)}};
}

// A file in memory, counting its writes.
class MemFile : public kelvo::detail::StorageFile {
 public:
  explicit MemFile(std::string data) : data_(std::move(data)) {}
  kelvo::Error close() override { return {}; }
  kelvo::detail::IoResult readAt(std::span<uint8_t> buf, int64_t off) override {
    std::lock_guard lk(mu_);
    // Counted before the failure check, so failed attempts count too.
    ++reads;
    if (failReads) return {0, kelvo::Error("read broke")};
    if (off >= int64_t(data_.size())) return {0, kelvo::Error(kelvo::Errc::Eof)};
    size_t n = std::min(buf.size(), data_.size() - size_t(off));
    std::memcpy(buf.data(), data_.data() + off, n);
    // A short read returns its bytes together with Eof: 8 bytes asked at offset 6 of 10 give n = 4
    // and Eof. A read ending exactly at the end has no error.
    return {n, n < buf.size() ? kelvo::Error(kelvo::Errc::Eof) : kelvo::Error()};
  }
  kelvo::detail::IoResult writeAt(std::span<const uint8_t> buf, int64_t off) override {
    std::lock_guard lk(mu_);
    ++writes;
    if (failWrites) return {0, kelvo::Error("disk broke")};
    // A write past the end grows the data and leaves zeros in the gap: 2 bytes at offset 5 of a
    // 3-byte file make it 7 long, with bytes 3 and 4 zero.
    if (data_.size() < size_t(off) + buf.size()) data_.resize(size_t(off) + buf.size());
    std::memcpy(data_.data() + off, buf.data(), buf.size());
    return {buf.size(), {}};
  }
  std::string data() {
    std::lock_guard lk(mu_);
    return data_;
  }
  // Read by the test while the engine's tasks count: atomic.
  std::atomic<int> reads = 0, writes = 0;
  // Plain bools, unlike the counters: change them only while no other thread is in readAt or
  // writeAt.
  bool failReads = false, failWrites = false;

 private:
  std::mutex mu_;
  std::string data_;
};

// info.files, mem and files share one index, padding included.
struct Fixture {
  kelvo::detail::Info info;
  std::vector<std::shared_ptr<MemFile>> mem;
  std::vector<kelvo::detail::AllocatedFile> files;
  std::vector<kelvo::detail::Piece> pieces;
  std::string stream;  // every file's bytes end to end
};

// Files of the given lengths (negative: padding of that length) filled with distinct bytes,
// and the pieces over them.
inline Fixture fixture(uint32_t pieceLength, std::vector<int64_t> lengths) {
  Fixture f;
  std::string stream;
  for (size_t i = 0; i < lengths.size(); ++i) {
    bool pad = lengths[i] < 0;
    int64_t n = pad ? -lengths[i] : lengths[i];
    std::string data(size_t(n), pad ? '\0' : char('A' + i));
    // Every seventh byte steps through the alphabet, so data read from a wrong offset tends to
    // show: file 0 starts aAAAAAAbAAAAAAc, file 1 aBBBBBBb. Padding stays zero.
    for (size_t k = 0; !pad && k < data.size(); k += 7) data[k] = char('a' + (k / 7) % 26);
    stream += data;
    f.info.files.push_back({n, "t/" + std::to_string(i), pad});
    // Padding gets an empty MemFile that no handle points to; it only keeps the indexes aligned.
    f.mem.push_back(std::make_shared<MemFile>(pad ? std::string() : data));
    kelvo::detail::StorageFilePtr handle = pad ? kelvo::detail::StorageFilePtr(std::make_shared<kelvo::detail::PaddingFile>()) : f.mem.back();
    f.files.push_back({handle, f.info.files.back().path, pad});
  }
  f.info.pieceLength = pieceLength;
  f.info.length = int64_t(stream.size());
  // Rounded up: 100 bytes in pieces of 32 give (100 + 31) / 32 = 4, the last holding 4 bytes.
  f.info.numPieces = uint32_t((stream.size() + pieceLength - 1) / pieceLength);
  for (uint32_t i = 0; i < f.info.numPieces; ++i) {
    // Hashes run over the joined stream, so a piece may span files and includes padding zeros.
    // substr stops at the end, which gives the last piece its shorter length.
    auto h = brindel::base::sha1(std::string_view(stream).substr(size_t(i) * pieceLength, pieceLength));
    f.info.pieces.append(reinterpret_cast<const char*>(h.data()), h.size());
  }
  f.pieces = kelvo::detail::makePieces(f.info, f.files);
  f.stream = std::move(stream);
  return f;
}

}  // namespace storagetest
