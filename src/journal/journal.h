// The log journal: every console record, numbered and kept as JSON lines in rotated
// files ("brindel.log", then "brindel.1.log" … older), the newest ones also in memory,
// and the reading side over both: searches, the JSON page, the text export and the
// download as a zip archive or a filtered text file.
//
// Writing never holds up the code that logs: lines go through a bounded queue to one
// writer task; a line that cannot be queued within 100 ms is dropped and counted, and
// the count is reported as one warning once the writer has caught up.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/taskgroup.h"
#include "console/console.h"

namespace brindel::journal {

using console::Record;

// The file the writer appends to. The real one is a plain file descriptor; tests put
// files here that block or fail.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Bytes in the file when it was opened.
  virtual int64_t size() const = 0;
  // Writes all of data or fails.
  virtual base::Result<void> write(std::string_view data) = 0;
  // True when the file no longer has a name (its folder or the file was removed), so that
  // what is written to it is lost.
  virtual bool unlinked() const { return false; }
};

using FileOpener = std::function<base::Result<std::unique_ptr<AppendFile>>(const std::filesystem::path&)>;

// Opens (creating when missing, read and write for everyone as the umask allows) a file
// for appending. A non-empty file that does not end in a line feed (a torn last line)
// gets one first, so that the next record starts a line of its own.
base::Result<std::unique_ptr<AppendFile>> openAppend(const std::filesystem::path& path);

struct Options {
  // The clock for the retry time of a file that would not open and for download stamps;
  // nullptr is the real one.
  base::Clock* clock = nullptr;
  // Opens the current file; empty is openAppend.
  FileOpener open;
  // Receives the writer's warning about records that were not written; empty logs it on
  // the console (where it becomes a record of its own).
  std::function<void(const std::string&)> warn;
};

// What the administrator asks of the journal.
struct Query {
  std::string level;                 // the lowest level wanted; empty or unknown: all
  std::vector<std::string> systems;  // empty: all
  std::string text;                  // in the message or a further line, without case
  int64_t since = 0;                 // Unix milliseconds; 0: no bound
  int64_t before = 0;                // only records numbered below; 0: no bound
  int64_t after = 0;                 // only records numbered above; 0: no bound
  int limit = 0;                     // the most records a page returns
};

// A request's URL parameters: the value of a name, empty when missing.
using Params = std::function<std::string(std::string_view name)>;

// The query of a journal request: level, q, sys, within, before, after, limit.
Query queryFrom(const Params& param, base::SysTime now = base::realClock().now());

// Bytes out, for the text export.
using ByteSink = std::function<base::Result<void>(std::string_view)>;

// The answer of a download: the HTTP route adapts its response writer to this. Headers
// are set before the first write; the status is 200 once something is written.
class DownloadAnswer {
 public:
  virtual ~DownloadAnswer() = default;
  virtual void setHeader(std::string_view name, std::string_view value) = 0;
  virtual base::Result<void> write(std::string_view data) = 0;
};

struct Found {
  std::vector<Record> records;  // newest first
  bool more = false;            // further matching records exist beyond the limit
};

class Journal {
 public:
  // Creates the folder, opens the current file and starts the writer task. The folder and
  // its files are made the owner's alone (0700 and 0600): they hold what the console logged.
  static base::Result<std::shared_ptr<Journal>> open(const std::filesystem::path& dir, int64_t maxBytes,
                                                     Options opts = {});
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Recomputes the segment size and the file count and deletes files beyond the count.
  void setMax(int64_t maxBytes);
  // Numbers the record, keeps it in memory and queues its line: the console's sink.
  void add(const Record& r);
  // Stops taking records and waits for the writer to finish, at most 5 s.
  void close();
  // The number of the newest record given out.
  int64_t last() const;
  // The paths of the files that exist, oldest first.
  std::vector<std::filesystem::path> files() const;

  // Matching records of memory and then the files, newest first.
  Found find(const Query& q) const;
  // {"records":[…],"more":…,"last":…,"debug":…} for the journal page.
  base::Json page(const Query& q) const;
  // The matching records of the files as text lines, oldest first.
  base::Result<void> exportTo(const ByteSink& out, const Query& q) const;
  // With format=zip an archive of every file, streamed as it is written (base::ZipWriter);
  // otherwise the filtered text export of queryFrom(param). Headers are set before the
  // first write; an error of the answer's writes ends the download with it.
  base::Result<void> serveDownload(DownloadAnswer& w, const Params& param, std::string_view name) const;

  // The segment size and the file count in force.
  int64_t segmentSize() const;
  int fileCount() const;
  // Records counted as not written and not yet reported.
  int64_t pendingDrops() const { return dropped_.load(); }
  // Records currently held in memory, oldest first (for tests and diagnostics).
  std::vector<Record> memory() const;

  struct Sizes {
    int64_t seg;
    int files;
  };
  static Sizes sizes(int64_t maxBytes);

 private:
  struct OpenFile {
    std::string name;
    int fd;
  };
  Journal(std::filesystem::path dir, Options opts);
  std::filesystem::path path(int index) const;
  base::Result<std::unique_ptr<AppendFile>> openCurrent() const;
  static void writer(std::shared_ptr<Journal> self, std::shared_ptr<AppendFile> file);
  void trim();  // under fmu_
  // Opens every existing file, oldest first, under the file lock, so that a rotation
  // while they are read moves no record past the reader.
  std::vector<OpenFile> openAll() const;

  const std::filesystem::path dir_;
  const Options opts_;
  base::Clock& clock_;

  mutable std::mutex mu_;  // next_, ring_, closed_, and the order of lines entering the queue
  int64_t next_ = 1;
  std::vector<Record> ring_;
  bool closed_ = false;
  base::Chan<std::string> lines_;

  mutable std::mutex fmu_;  // seg_, files_, and every rotation and trimming of the files
  int64_t seg_ = 0;
  int files_ = 0;

  std::atomic<int64_t> dropped_{0};
  base::TaskGroup writing_;  // the writer, waited for by close
};

// The JSON line of a record (without its line feed): members n, t, l, s, m, x in this
// order, x left out when there are no further lines.
std::string encodeRecord(const Record& r);
// A record from its JSON line.
base::Result<Record> decodeRecord(std::string_view line);
// The record as a JSON value, in the same form.
base::Json recordJSON(const Record& r);

// The number and time at the start of a journal line, without decoding it.
struct Head {
  int64_t n = 0;
  int64_t t = 0;
};
std::optional<Head> head(std::string_view line);
// The number of the last record in a file, or 0.
int64_t lastNumber(const std::filesystem::path& path);

}  // namespace brindel::journal
