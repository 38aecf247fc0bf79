// Helpers of the storage suites: a temporary folder, a shell command's output, and
// bencoded info dictionaries made to order.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "kelvo/bencode.h"

namespace storagetest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-storage-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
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
  int st = ::pclose(p);
  if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// A path quoted for the shell.
inline std::string q(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// An info dictionary: "piece length", numPieces hashes of 20 bytes and whatever else is set.
inline kelvo::bencode::Dict infoDict(int64_t pieceLength, size_t numPieces, const std::string& name = "t") {
  kelvo::bencode::Dict d;
  d["piece length"] = pieceLength;
  d["pieces"] = std::string(numPieces * 20, 'h');
  d["name"] = name;
  return d;
}

inline kelvo::bencode::Value fileEntry(int64_t length, std::vector<std::string> path) {
  kelvo::bencode::List p(path.begin(), path.end());
  return kelvo::bencode::Dict{{"length", length}, {"path", std::move(p)}};
}

}  // namespace storagetest
