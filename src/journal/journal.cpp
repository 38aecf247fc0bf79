/*
 * Numbers records, keeps the newest in memory and writes them as JSON lines to files that rotate
 * by size. add() numbers and encodes a record under mu_ and queues its line; the task started by
 * open() takes the lines, gathers them and writes them out. fmu_ guards the segment size, the file
 * count and the file names, so files() and openAll() never meet a half-done rotation. Lines that
 * cannot be queued or written are counted in dropped_ and reported once the writer has caught up.
 * That task holds a reference to the journal, so close() has to be called to end it.
 */
#include "journal/journal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/context.h"
#include "base/fdio.h"
#include "base/jsonscan.h"
#include "base/jsonvalue.h"

namespace brindel::journal {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1048576;
constexpr size_t kRingMax = 3000;   // records held in memory before the older half goes
constexpr size_t kRingKeep = 1500;  // the newest records kept then
constexpr size_t kQueue = 4096;     // lines waiting for the writer
constexpr size_t kBuffer = 64 * 1024;
// The longest add() waits for room in the queue before it gives a line up.
constexpr auto kQueueWait = std::chrono::milliseconds(100);
// The pause after a failed open or write; lines taken from the queue meanwhile are counted as
// dropped.
constexpr auto kRetry = std::chrono::seconds(10);
constexpr auto kCloseWait = std::chrono::seconds(5);
// How much of a file's end is searched for the last number before the whole file is read.
constexpr int64_t kTail = 64 * 1024;

class FdFile : public AppendFile {
 public:
  // Takes over fd and closes it at the end. size_ is the size at opening and does not grow with
  // write(); the writer keeps the running count.
  FdFile(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~FdFile() override { ::close(fd_); }
  int64_t size() const override { return size_; }
  base::Result<void> write(std::string_view data) override { return base::writeAll(fd_, data); }
  bool unlinked() const override {
    struct stat st {};
    // A file whose last name was removed still accepts writes, but they vanish with its last
    // descriptor; a link count of 0 shows it.
    return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
  }

 private:
  int fd_;
  int64_t size_;
};

bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  // The whole text has to be one number: 12x or a value beyond 64 bits is refused.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The number of the last line with a readable head in text, or 0.
int64_t lastHeadIn(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Goes backwards line by line, so a damaged last line is passed over and the one before it
  // counts.
  while (!text.empty()) {
    size_t nl = text.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
    if (auto h = head(line)) return h->n;
    if (nl == std::string_view::npos) break;
    text = text.substr(0, nl);
  }
  return 0;
}

// The journal holds user names, addresses and request lines: its folder and files are the
// owner's alone, also those an older build made readable to others.
void makePrivateDir(const fs::path& dir, std::error_code& ec) {
  fs::create_directories(dir, ec);
  if (ec) return;
  std::error_code ignored;
  // Only a folder that cannot be created is reported; a mode that cannot be changed is let pass.
  fs::permissions(dir, fs::perms::owner_all, ignored);
}

}  // namespace

base::Result<std::unique_ptr<AppendFile>> openAppend(const fs::path& path) {
  // The mode given here applies to a new file only, so the fchmod below sets it on an existing one
  // too.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::errnoError("open " + path.string(), errno));
  (void)::fchmod(fd, 0600);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may change errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return std::unexpected(base::errnoError("stat " + path.string(), e));
  }
  int64_t size = st.st_size;
  if (size > 0) {
    // A line torn by a crash would swallow the next record: end it first.
    int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // fd is write-only, so the last byte is read through a second descriptor. If that fails, the
    // file counts as properly ended and no newline is added.
    char last = '\n';
    if (rfd >= 0) {
      if (::pread(rfd, &last, 1, size - 1) != 1) last = '\n';
      ::close(rfd);
    }
    if (last != '\n') {
      if (base::writeAll(fd, "\n")) ++size;
    }
  }
  return std::make_unique<FdFile>(fd, size);
}

// ---- the line form ----

std::string encodeRecord(const Record& r) {
  // The order of the members is part of the form, since head() reads n and t by their place.
  // Record 7 at time 1000 starts with {"n":7,"t":1000, and the texts follow; x appears only when
  // there are further lines.
  std::string out;
  out.reserve(48 + r.level.size() + r.system.size() + r.msg.size() + (r.more.empty() ? 0 : 16 * r.more.size()));
  out += "{\"n\":";
  out += fmt::format_int(r.N).c_str();
  out += ",\"t\":";
  out += fmt::format_int(r.T).c_str();
  out += ",\"l\":";
  base::appendJSONString(out, r.level);
  out += ",\"s\":";
  base::appendJSONString(out, r.system);
  out += ",\"m\":";
  base::appendJSONString(out, r.msg);
  if (!r.more.empty()) {
    out += ",\"x\":[";
    for (size_t i = 0; i < r.more.size(); ++i) {
      if (i) out += ',';
      base::appendJSONString(out, r.more[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

namespace {

// Reads a line in one pass; none when it holds anything the tree reading below would read
// otherwise or refuse (a repeated member, another type), which then says why.
std::optional<Record> scanRecord(std::string_view line) {
  base::JSONScan s(line);
  if (!s.object()) return std::nullopt;
  Record r;
  unsigned seen = 0;
  // Each known member has its own bit in seen. After n and t seen is 3, and a second n finds bit 1
  // set and ends the scan.
  auto once = [&](unsigned bit) {
    if (seen & bit) return false;
    seen |= bit;
    return true;
  };
  auto isNull = [&] { return s.peek() == base::JSONScan::Kind::Null; };
  // A null is consumed and leaves the field at its default, as the tree reading does.
  auto num = [&](int64_t& v) { return isNull() ? s.null() : s.integer(v); };
  auto str = [&](std::string& v) { return isNull() ? s.null() : s.string(v); };
  std::string_view k;
  while (s.member(k)) {
    bool ok;
    if (k == "n") ok = once(1) && num(r.N);
    else if (k == "t") ok = once(2) && num(r.T);
    else if (k == "l") ok = once(4) && str(r.level);
    else if (k == "s") ok = once(8) && str(r.system);
    else if (k == "m") ok = once(16) && str(r.msg);
    else if (k == "x") {
      ok = once(32);
      if (ok && isNull()) {
        ok = s.null();
      } else if (ok && s.array()) {
        // The loop ends both after the last element and at one that is no text; ok() tells the two
        // apart.
        while (s.element())
          if (!s.string(r.more.emplace_back())) break;
        ok = s.ok();
      }
    } else {
      ok = s.skip();
    }
    if (!ok) return std::nullopt;
  }
  if (!s.end()) return std::nullopt;
  return r;
}

}  // namespace

base::Result<Record> decodeRecord(std::string_view line) {
  // Ordinary lines end here. Others are parsed as a tree, which yields either a record or an error
  // naming what is wrong.
  if (auto r = scanRecord(line)) return std::move(*r);
  auto j = base::parseJSON(line);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return base::fail(base::ErrorKind::Invalid, "a journal record is a JSON object");
  Record r;
  try {
    // A missing or null member keeps the default. The exceptions thrown here and below go no
    // further than the catch at the end, which turns them into an Invalid error.
    auto num = [&](const char* k, int64_t& v) {
      auto it = j->find(k);
      if (it == j->end() || it->is_null()) return;
      if (!it->is_number_integer()) throw std::invalid_argument(std::string("member ") + k + " is no whole number");
      v = it->get<int64_t>();
    };
    auto str = [&](const char* k, std::string& v) {
      auto it = j->find(k);
      if (it == j->end() || it->is_null()) return;
      if (!it->is_string()) throw std::invalid_argument(std::string("member ") + k + " is no text");
      v = it->get<std::string>();
    };
    num("n", r.N);
    num("t", r.T);
    str("l", r.level);
    str("s", r.system);
    str("m", r.msg);
    auto x = j->find("x");
    if (x != j->end() && !x->is_null()) {
      if (!x->is_array()) throw std::invalid_argument("member x is no list");
      for (auto& e : *x) {
        if (!e.is_string()) throw std::invalid_argument("member x holds something other than text");
        r.more.push_back(e.get<std::string>());
      }
    }
  } catch (const std::exception& e) {
    return base::fail(base::ErrorKind::Invalid, e.what());
  }
  return r;
}

// Holds the same members as encodeRecord writes, x again only when it is not empty.
base::Json recordJSON(const Record& r) {
  base::Json o = base::Json::object();
  o["n"] = r.N;
  o["t"] = r.T;
  o["l"] = r.level;
  o["s"] = r.system;
  o["m"] = r.msg;
  if (!r.more.empty()) o["x"] = r.more;
  return o;
}

// Reads n and t by their place, without parsing the rest: {"n":42,"t":1700,"l": gives 42 and 1700.
// Another order, a space before a number or a line cut before the comma after t gives none.
std::optional<Head> head(std::string_view line) {
  constexpr std::string_view kN = "{\"n\":", kT = "\"t\":";
  if (!line.starts_with(kN)) return std::nullopt;
  line.remove_prefix(kN.size());
  size_t c = line.find(',');
  if (c == std::string_view::npos) return std::nullopt;
  Head h;
  if (!parseInt64(line.substr(0, c), h.n)) return std::nullopt;
  line.remove_prefix(c + 1);
  if (!line.starts_with(kT)) return std::nullopt;
  line.remove_prefix(kT.size());
  c = line.find(',');
  if (c == std::string_view::npos) return std::nullopt;
  if (!parseInt64(line.substr(0, c), h.t)) return std::nullopt;
  return h;
}

// Answers 0 for a file that is missing, unreadable, empty or without a readable head.
int64_t lastNumber(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return 0;
  }
  auto readAt = [&](int64_t off, int64_t len) {
    std::string buf(size_t(len), '\0');
    int64_t got = 0;
    // pread may return less than asked, so it is repeated until the range is full, the file ends
    // or an error comes; what was read by then is used.
    while (got < len) {
      ssize_t n = ::pread(fd, buf.data() + got, size_t(len - got), off + got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    buf.resize(size_t(got));
    return buf;
  };
  int64_t size = st.st_size;
  int64_t tail = std::min(size, kTail);
  // The cut can fall inside a line; that first piece lacks the opening of a head and is passed
  // over.
  int64_t n = lastHeadIn(readAt(size - tail, tail));
  // A last line longer than the tail leaves no head in it, so the whole file is searched.
  if (n == 0 && size > kTail) n = lastHeadIn(readAt(0, size));
  ::close(fd);
  return n;
}

// ---- the journal ----

Journal::Journal(fs::path dir, Options opts)
    : dir_(std::move(dir)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : base::realClock()),
      lines_(kQueue) {}

Journal::~Journal() = default;

Journal::Sizes Journal::sizes(int64_t maxBytes) {
  // A tenth of the limit per file, but 1 to 10 MiB, and at least two files. A limit of 50 MiB
  // gives 10 files of 5 MiB, 5 MiB gives 5 of 1 MiB, and 500 MiB gives 50 of 10 MiB.
  if (maxBytes < 2 * kMiB) maxBytes = 2 * kMiB;
  int64_t seg = std::clamp(maxBytes / 10, kMiB, 10 * kMiB);
  int64_t files = std::max<int64_t>(maxBytes / seg, 2);
  return {seg, int(std::min<int64_t>(files, 1 << 20))};
}

// Index 0 is the file being written; the higher the index, the older the file.
fs::path Journal::path(int index) const {
  if (index == 0) return dir_ / "brindel.log";
  return dir_ / fmt::format("brindel.{}.log", index);
}

base::Result<std::unique_ptr<AppendFile>> Journal::openCurrent() const {
  return opts_.open ? opts_.open(path(0)) : openAppend(path(0));
}

base::Result<std::shared_ptr<Journal>> Journal::open(const fs::path& dir, int64_t maxBytes, Options opts) {
  std::error_code ec;
  makePrivateDir(dir, ec);
  if (ec) return base::fail(base::ErrorKind::IO, fmt::format("create {}: {}", dir.string(), ec.message()));
  std::shared_ptr<Journal> j(new Journal(dir, std::move(opts)));
  auto sz = sizes(maxBytes);
  j->seg_ = sz.seg;
  j->files_ = sz.files;
  auto file = j->openCurrent();
  if (!file) return std::unexpected(file.error());
  // The older files keep the mode they were made with; rotation renames the current one.
  for (int i = 1; i < j->files_; ++i) {
    std::error_code absent;
    fs::permissions(j->path(i), fs::perms::owner_read | fs::perms::owner_write, absent);
  }
  // The current file may be new and empty, so the one before it is asked next. With no number in
  // either, the records start at 1.
  int64_t last = lastNumber(j->path(0));
  if (last == 0) last = lastNumber(j->path(1));
  j->next_ = last + 1;
  {
    std::lock_guard lk(j->fmu_);
    j->trim();
  }
  j->writing_.go("the journal's writer", [j, file = std::shared_ptr<AppendFile>(std::move(*file))]() mutable {
    writer(j, std::move(file));
  });
  return j;
}

// Deletes numbered files at or beyond the file count, such as those a larger limit left behind.
// The caller holds fmu_.
void Journal::trim() {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec), end;
  if (ec) return;
  std::vector<fs::path> gone;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // The fixed parts take 8 and 4 characters, so a longer name has something between them. From
    // brindel.12.log the middle is 12, and the file goes when files_ is 12 or less; brindel.log
    // itself is too short to match.
    if (!name.starts_with("brindel.") || !name.ends_with(".log") || name.size() <= 12) continue;
    std::string_view mid(name.data() + 8, name.size() - 12);
    if (!std::all_of(mid.begin(), mid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    int64_t n = 0;
    if (parseInt64(mid, n) && n >= files_) gone.push_back(it->path());
  }
  // Removed only after the walk, so the folder does not change under the iterator.
  for (auto& p : gone) fs::remove(p, ec);
}

// Surplus old files go at once; a new segment size is applied at the next line the writer takes.
void Journal::setMax(int64_t maxBytes) {
  std::lock_guard lk(fmu_);
  auto sz = sizes(maxBytes);
  seg_ = sz.seg;
  files_ = sz.files;
  trim();
}

int64_t Journal::segmentSize() const {
  std::lock_guard lk(fmu_);
  return seg_;
}

int Journal::fileCount() const {
  std::lock_guard lk(fmu_);
  return files_;
}

void Journal::add(const Record& r) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  // Cutting half at a time keeps the moving of records rare: at 3000 the newest 1500 stay, and the
  // new record makes 1501.
  if (ring_.size() >= kRingMax) ring_.erase(ring_.begin(), ring_.end() - kRingKeep);
  ring_.push_back(r);
  Record& rec = ring_.back();
  // The number is given and the line queued under one lock, so lines enter the queue in number
  // order. A dropped line leaves a gap in the files, while its record stays in memory.
  rec.N = next_++;
  std::string line = encodeRecord(rec);
  line += '\n';
  // Add is the only sender and holds the record lock, so room seen here stays room.
  if (lines_.size() < lines_.capacity()) {
    if (!lines_.trySend(std::move(line))) dropped_.fetch_add(1);
    return;
  }
  if (dropped_.load() > 0) {
    dropped_.fetch_add(1);  // the writer is known to be behind: nobody waits again
    return;
  }
  // The queue is full and no loss is on record, so this call waits for the writer. If that fails,
  // the count it raises makes later calls drop at once while the queue stays full.
  if (!lines_.sendFor(std::move(line), kQueueWait)) dropped_.fetch_add(1);
}

int64_t Journal::last() const {
  std::lock_guard lk(mu_);
  // next_ is the number not yet given out, so a journal without records answers 0.
  return next_ - 1;
}

std::vector<Record> Journal::memory() const {
  std::lock_guard lk(mu_);
  return ring_;
}

std::vector<fs::path> Journal::files() const {
  std::lock_guard lk(fmu_);
  std::vector<fs::path> out;
  std::error_code ec;
  // Oldest first, so that reading the files in turn gives the records in order.
  for (int i = files_ - 1; i >= 0; --i) {
    auto p = path(i);
    if (fs::exists(p, ec)) out.push_back(std::move(p));
  }
  return out;
}

std::vector<Journal::OpenFile> Journal::openAll() const {
  std::lock_guard lk(fmu_);
  std::vector<OpenFile> out;
  for (int i = files_ - 1; i >= 0; --i) {
    auto p = path(i);
    // The caller has to close each descriptor. A descriptor stays with its file, so a later
    // rotation changes nothing for the reader.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) out.push_back({p.filename().string(), fd});
  }
  return out;
}

void Journal::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // Set under the lock add() takes, so no line is sent once the queue is closed. A second call
    // returns without waiting.
    closed_ = true;
    lines_.close();
  }
  // Waits without mu_, so last() and memory() still answer meanwhile.
  writing_.waitFor(kCloseWait);
}

// The one task that writes, rotates and deletes files. It holds the journal, so a
// journal whose Close gave up waiting stays valid until the task ends.
void Journal::writer(std::shared_ptr<Journal> self, std::shared_ptr<AppendFile> file) {
  Journal& j = *self;
  std::string buf;
  buf.reserve(kBuffer);
  int64_t buffered = 0;  // lines in buf
  // Counts the lines still in buf as well, so the test for rotation sees what the file will hold.
  int64_t size = file ? file->size() : 0;
  base::MonoTime retryAt = base::MonoTime::min();

  // Writes buf out; lines that do not reach the file are counted as dropped.
  auto flush = [&]() -> bool {
    if (buf.empty()) return true;
    auto r = file->write(buf);
    // The count is taken before the reset because a failed write loses the whole buffer, not just
    // the newest line.
    int64_t lines = buffered;
    buf.clear();
    buffered = 0;
    if (!r) {
      j.dropped_.fetch_add(lines);
      return false;
    }
    if (file->unlinked()) {
      // The file or its folder was removed: what went into it is gone.
      j.dropped_.fetch_add(lines);
      // flush() still returns true here but leaves no file, so the code after it tests file again.
      // The next line may reopen at once, without the pause that follows an error.
      file.reset();
      retryAt = j.clock_.mono();
    }
    return true;
  };
  auto lose = [&] {
    file.reset();
    retryAt = j.clock_.mono() + kRetry;
  };

  try {
    while (auto line = j.lines_.recv()) {
      {
        std::lock_guard lk(j.fmu_);
        // With a segment of 1048576 bytes, 1048500 in the file and a line of 100, the sum 1048600
        // is too much and the files rotate. An empty file takes a line of any length, or an
        // oversized one would rotate for nothing.
        if (file && size > 0 && size + int64_t(line->size()) > j.seg_) {
          // The buffered lines were counted for the old file and have to reach it before it is
          // renamed.
          flush();
          file.reset();
          std::error_code ec;
          fs::remove(j.path(j.files_ - 1), ec);
          // Renames from the oldest down, so no file is overwritten before it has moved. With
          // three files, 2 is deleted, 1 becomes 2 and the current one becomes 1.
          for (int n = j.files_ - 2; n >= 0; --n) fs::rename(j.path(n), j.path(n + 1), ec);
        }
        // Nothing reopens the file on a timer: the attempt is made when a line arrives and the
        // pause is over.
        if (!file && j.clock_.mono() >= retryAt) {
          std::error_code ec;
          makePrivateDir(j.dir_, ec);  // a folder removed under us comes back
          auto f = j.openCurrent();
          if (!f) {
            retryAt = j.clock_.mono() + kRetry;
          } else {
            file = std::move(*f);
            size = file->size();
          }
        }
      }
      if (!file) {
        j.dropped_.fetch_add(1);
        continue;
      }
      buf += *line;
      ++buffered;
      size += int64_t(line->size());
      // With nothing more waiting, the line is written at once; in a burst, lines gather up to
      // kBuffer and share a write.
      bool idle = j.lines_.size() == 0;
      if (idle || buf.size() >= kBuffer) {
        if (!flush()) {
          lose();
          continue;
        }
      }
      if (idle && file) {
        // Reported only when the queue is empty and the file works, so one message covers the
        // whole gap. Setting the count to 0 also lets add() wait for room again.
        int64_t n = j.dropped_.exchange(0);
        if (n > 0) {
          auto text = fmt::format("Journal: {} not written (the disk was too slow or unavailable)",
                                  console::plural(n, "event", "events"));
          if (j.opts_.warn)
            j.opts_.warn(text);
          else
            console::warnf("{}", text);
        }
      }
    }
    if (file) flush();
  } catch (const std::exception& e) {
    console::errorf("The journal's writer stopped: {}", e.what());
  } catch (...) {
    console::errorf("The journal's writer stopped");
  }
  file.reset();
}

}  // namespace brindel::journal
