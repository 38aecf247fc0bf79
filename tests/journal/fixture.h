// Shared pieces of the journal tests: a temporary folder, records, and waiting for the
// writer task.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "journal/journal.h"
#include "support/eventually.h"

namespace brindel::journal::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "journal-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs a writable string and not a literal.
    char* d = ::mkdtemp(tmpl.data());
    if (!d) throw std::runtime_error("mkdtemp failed");
    path_ = d;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  fs::path path_;
};

// N is not set here. The default time is in milliseconds, 2023-11-14 22:13:20 UTC, and is the same
// for each record unless a test passes its own.
inline Record rec(std::string level, std::string system, std::string msg, std::vector<std::string> more = {},
                  int64_t t = 1700000000000) {
  Record r;
  r.T = t;
  r.level = std::move(level);
  r.system = std::move(system);
  r.msg = std::move(msg);
  r.more = std::move(more);
  return r;
}

// Read in binary, so the result can be compared byte for byte with an archive entry.
inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. The stream closes on return, so a command started afterwards finds
// the data written.
inline void spit(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b". Text after the last newline counts as a line.
inline std::vector<std::string> linesOf(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

using brindel::testsupport::eventually;

// The numbers of the records of a file, in file order.
inline std::vector<int64_t> numbersIn(const fs::path& p) {
  // Lines whose head cannot be read are skipped, so there may be fewer numbers than lines.
  std::vector<int64_t> out;
  for (auto& l : linesOf(slurp(p)))
    if (auto h = head(l)) out.push_back(h->n);
  return out;
}

// The returned function owns the map and can outlive this call. A key that is absent reads as "",
// the same as one set to an empty value.
inline Params paramsOf(std::map<std::string, std::string> m) {
  return [m = std::move(m)](std::string_view k) -> std::string {
    auto it = m.find(std::string(k));
    return it == m.end() ? std::string() : it->second;
  };
}

inline std::vector<int64_t> numbersOf(const std::vector<Record>& rs) {
  std::vector<int64_t> out;
  for (auto& r : rs) out.push_back(r.N);
  return out;
}

constexpr int64_t kMiB = 1048576;

}  // namespace brindel::journal::testing
