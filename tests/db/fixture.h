// Shared pieces of the database tests: a temporary folder, captured log records, and
// helpers over real database files.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console/console.h"
#include "db/db.h"
#include "base/json.h"
#include "db/migrate.h"
#include "support/eventually.h"

namespace dbtest {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "brindel-db-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path = p ? p : tmpl;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

// Collects the records logged while it lives.
struct LogCapture {
  std::mutex mu;
  std::vector<brindel::console::Record> records;
  bool live = false;
  LogCapture() {
    brindel::console::setSink([this](const brindel::console::Record& r) {
      std::lock_guard lk(mu);
      if (live) records.push_back(r);
    });
    std::lock_guard lk(mu);
    live = true;
  }
  ~LogCapture() { brindel::console::setSink(nullptr); }
  // Whole texts (first line and the rest) of the records whose text contains needle.
  std::vector<std::string> matching(const std::string& needle) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& r : records) {
      std::string t = r.msg;
      for (const auto& m : r.more) t += "\n" + m;
      if (t.find(needle) != std::string::npos) out.push_back(t);
    }
    return out;
  }
  std::vector<brindel::console::Record> all() {
    std::lock_guard lk(mu);
    return records;
  }
};

// Opens with the program's migrations, failing the test on error.
inline std::shared_ptr<brindel::db::DB> mustOpen(const std::string& path, const brindel::db::OpenOptions& o = {}) {
  auto d = brindel::db::open(path, o);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
  return d ? *d : nullptr;
}

// A raw connection beside the handle, for looking at the file as it is.
struct RawConn {
  sqlite3* db = nullptr;
  explicit RawConn(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    sqlite3_busy_timeout(db, 5000);
  }
  ~RawConn() { sqlite3_close_v2(db); }
  int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
  int64_t integer(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  }
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string v;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      auto p = sqlite3_column_text(st, 0);
      if (p) v = reinterpret_cast<const char*>(p);
    }
    sqlite3_finalize(st);
    return v;
  }
};

using brindel::testsupport::eventually;

// An embedded file set made of the program's migrations, with replacements and cut-off.
struct FileSet {
  std::vector<std::string> names, texts;
  std::vector<brindel::base::EmbeddedFile> files;
  std::unique_ptr<brindel::base::EmbeddedFS> fs;
  // Files up to version maxVersion; replace maps a file name to new text.
  FileSet(int64_t maxVersion = 1 << 30, std::vector<std::pair<std::string, std::string>> replace = {}) {
    for (const auto& f : brindel::db::migrationFiles().list("migrations/")) {
      if (brindel::db::versionOf(f.name) > maxVersion) continue;
      names.emplace_back(f.name);
      std::string t(f.data);
      for (auto& [n, r] : replace)
        if (f.name == "migrations/" + n) t = r;
      texts.push_back(t);
    }
    for (size_t i = 0; i < names.size(); ++i) files.push_back({names[i], texts[i]});
    fs = std::make_unique<brindel::base::EmbeddedFS>(files);
  }
};

}  // namespace dbtest
