/*
 * Exercises the journal from single lines up to whole folders of files. Records are turned into
 * JSON lines and read back, then added to journals in temporary folders, where the tests look at
 * file names, sizes, modes and record numbers. Writing happens behind add, so a test either closes
 * the journal or polls with eventually before it reads a file. The last group replaces the file
 * opener, the clock and the warning callback through Options to stall or fail the disk, and checks
 * that lost records are counted, reported once and leave later records unharmed.
 */
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/jsonvalue.h"
#include "fixture.h"

#include "base/clock.h"

namespace brindel::journal::testing {
namespace {

TEST(JournalLine, EncodesMembersInOrderWithTheStoredEscaping) {
  struct Case {
    Record r;
    std::string line;
  };
  Record colour = rec("warn", "encode", "\x1b[33mslow\x1b[0m <b> & \"q\" \\ tab\there");
  colour.N = 7;
  colour.T = 1700000000123;
  Record more = rec("info", "db", "first", {"second", "third\x01"});
  more.N = 8;
  more.T = 5;
  Record bad = rec("error", "x", "bad \xff byte, line\u2028sep, \xc3\xa9t\xc3\xa9");
  bad.N = 9;
  bad.T = 6;
  // The member x appears only when a record has further lines, as in the second case; the others
  // leave it out altogether.
  std::vector<Case> cases = {
      {colour,
       R"({"n":7,"t":1700000000123,"l":"warn","s":"encode","m":"\u001b[33mslow\u001b[0m \u003cb\u003e \u0026 \"q\" \\ tab\there"})"},
      {more, R"({"n":8,"t":5,"l":"info","s":"db","m":"first","x":["second","third\u0001"]})"},
      {bad, "{\"n\":9,\"t\":6,\"l\":\"error\",\"s\":\"x\",\"m\":\"bad \\ufffd byte, line\\u2028sep, \xc3\xa9t\xc3\xa9\"}"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(encodeRecord(c.r), c.line);
    auto back = decodeRecord(c.line);
    ASSERT_TRUE(back.has_value()) << c.line;
    EXPECT_EQ(back->N, c.r.N);
    EXPECT_EQ(back->more, c.r.more);
    // The line encoder and the JSON tree are two ways to the same text and have to agree byte for
    // byte, member order included.
    EXPECT_EQ(base::dumpJSON(recordJSON(c.r)), c.line);
  }
  // The message is compared for this record alone, since the invalid byte in the third one is
  // replaced on encoding and cannot come back.
  EXPECT_EQ(decodeRecord(encodeRecord(colour))->msg, colour.msg);
}

TEST(JournalLine, DecodeRefusesDamagedLines) {
  // In turn: a line cut off inside the message, text that is no JSON, an array in place of an
  // object, a number given as a string, and further lines that are not a list.
  for (std::string_view line : {R"({"n":1,"t":2,"l":"info","s":"x","m":"to)", "not json", "[1,2]",
                                R"({"n":"one","t":2,"l":"info","s":"x","m":"a"})", R"({"n":1,"t":2,"x":"no list"})"})
    EXPECT_FALSE(decodeRecord(line).has_value()) << line;
}

TEST(JournalLine, DecodeReadsRepeatedAndNullMembersAsTheTreeDoes) {
  // The last of a repeated member counts; a null leaves the field empty; other members pass.
  auto r = decodeRecord(R"({"n":1,"t":2,"n":3,"l":"info","m":"a","m":null,"s":"x","other":{"k":[1,2]},"x":null})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->N, 3);
  EXPECT_EQ(r->msg, "");
  EXPECT_EQ(r->system, "x");
  EXPECT_TRUE(r->more.empty());
  // One element of the wrong type in the list refuses the whole line; the good elements before it
  // are not kept.
  EXPECT_FALSE(decodeRecord(R"({"n":1,"x":["a",1]})").has_value());
  EXPECT_FALSE(decodeRecord(R"({"n":1,"m":"a"} trailing)").has_value());
}

// The head is read by position: the line must open with n followed directly by t, without a
// leading space. Both numbers have to be complete, so a time cut off at 17 is refused because more
// digits may have followed. What comes after the time is not looked at, which lets a torn line
// still give its number.
TEST(JournalLine, HeadReadsNumberAndTimeWithoutDecoding) {
  struct Case {
    std::string line;
    bool ok;
    int64_t n, t;
  };
  std::vector<Case> cases = {
      {R"({"n":42,"t":1700000000000,"l":"info"})", true, 42, 1700000000000},
      {R"({"n":-3,"t":0,"m":""})", true, -3, 0},
      {R"({"n":42,"t":17)", false, 0, 0},  // torn before the comma after the time
      {R"({"n":4x,"t":1,"l":"info"})", false, 0, 0},
      {R"({"t":1,"n":2,"l":"info"})", false, 0, 0},
      {R"({"n":2,"l":"info","t":1})", false, 0, 0},
      {R"( {"n":2,"t":1,"l":"info"})", false, 0, 0},
      {"garbage", false, 0, 0},
      {"", false, 0, 0},
  };
  for (auto& c : cases) {
    auto h = head(c.line);
    EXPECT_EQ(h.has_value(), c.ok) << c.line;
    // Both conditions are needed: a head that is present against expectation has already failed
    // above, and a missing one must not be dereferenced.
    if (h && c.ok) {
      EXPECT_EQ(h->n, c.n);
      EXPECT_EQ(h->t, c.t);
    }
  }
}

// A segment is a tenth of the maximum, held between 1 MiB and 10 MiB, and the file count is the
// maximum divided by that, but at least 2. For 5 MiB a tenth would be 0.5 MiB, so the segment is
// raised to 1 MiB and five files fit. For 10000 MiB the tenth is cut to 10 MiB, which gives 1000
// files.
TEST(JournalSizes, FromTheMaximum) {
  struct Case {
    int64_t max, seg;
    int files;
  };
  std::vector<Case> cases = {
      {0, kMiB, 2},
      {2 * kMiB, kMiB, 2},
      {5 * kMiB, kMiB, 5},
      {15 * kMiB, 15 * kMiB / 10, 10},
      {100 * kMiB, 10 * kMiB, 10},
      {10000 * kMiB, 10 * kMiB, 1000},
  };
  for (auto& c : cases) {
    auto s = Journal::sizes(c.max);
    EXPECT_EQ(s.seg, c.seg) << c.max;
    EXPECT_EQ(s.files, c.files) << c.max;
  }
}

TEST(JournalOpen, NumbersContinueAcrossRuns) {
  TempDir dir;
  auto logs = dir / "logs";
  {
    auto j = Journal::open(logs, 100 * kMiB);
    ASSERT_TRUE(j.has_value()) << j.error().message();
    EXPECT_TRUE(fs::exists(logs / "brindel.log"));
    EXPECT_EQ((*j)->last(), 0);
    for (int i = 0; i < 3; ++i) (*j)->add(rec("info", "server", "hello"));
    (*j)->close();
    // The file can be read without polling because close returns only after the queued records are
    // written.
    EXPECT_EQ(numbersIn(logs / "brindel.log"), (std::vector<int64_t>{1, 2, 3}));
  }
  {
    auto j = Journal::open(logs, 100 * kMiB);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ((*j)->last(), 3);
    // Opening takes the last number from the files but does not load their records into the memory
    // list.
    EXPECT_TRUE((*j)->memory().empty());
    (*j)->add(rec("info", "server", "again"));
    (*j)->close();
    EXPECT_EQ(numbersIn(logs / "brindel.log"), (std::vector<int64_t>{1, 2, 3, 4}));
  }
}

// The journal holds user names, addresses and request lines: its folder is 0700 and its
// files 0600, whatever the umask, also those an older build left readable to others.
TEST(JournalOpen, FolderAndFilesAreTheOwnersAlone) {
  TempDir dir;
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky.
    return st.st_mode & 07777;
  };
  // With this common umask a plain creation would give 0755 and 0644, so the modes checked below
  // must come from the journal itself.
  mode_t old = ::umask(022);
  auto fresh = Journal::open(dir / "logs", 2 * kMiB);  // two files of 1 MiB
  ASSERT_TRUE(fresh.has_value());
  (*fresh)->add(rec("info", "a", "first"));
  (*fresh)->add(rec("info", "a", std::string(kMiB, 'z')));  // rotates the first file away
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "logs" / "brindel.1.log"); }));
  (*fresh)->close();
  EXPECT_EQ(mode(dir / "logs"), 0700u);
  EXPECT_EQ(mode(dir / "logs" / "brindel.log"), 0600u);
  EXPECT_EQ(mode(dir / "logs" / "brindel.1.log"), 0600u);

  auto older = dir / "older";
  fs::create_directories(older);
  spit(older / "brindel.log", "");
  spit(older / "brindel.1.log", "");
  // An explicit chmod is not subject to the umask, so the folder and both files really start out
  // open to others.
  for (auto p : {older, older / "brindel.log", older / "brindel.1.log"}) ::chmod(p.c_str(), 0755);
  auto j = Journal::open(older, 2 * kMiB);
  ::umask(old);
  ASSERT_TRUE(j.has_value());
  (*j)->close();
  EXPECT_EQ(mode(older), 0700u);
  EXPECT_EQ(mode(older / "brindel.log"), 0600u);
  EXPECT_EQ(mode(older / "brindel.1.log"), 0600u);
}

// The next number must be greater than the numbers that can still be read, or two records would
// share one. A torn line counts when its head is readable: with 7 and a time present the next is
// 8. Cut off before the time, the line does not count, and 7 is given out again.
TEST(JournalOpen, FindsTheLastNumberPastDamage) {
  auto line = [](int64_t n) {
    Record r = rec("info", "server", "m");
    r.N = n;
    return encodeRecord(r) + "\n";
  };
  struct Case {
    std::string name;
    std::string current, older;
    int64_t next;
  };
  std::vector<Case> cases = {
      {"empty current, numbered older file", "", line(41) + line(42), 43},
      {"garbage after the last record", line(5) + "garbage\n\n", "", 6},
      {"torn last line with a readable head", line(6) + R"({"n":7,"t":1,"l":"in)", "", 8},
      {"torn last line without a head", line(6) + R"({"n":7,"t)", "", 7},
      {"no record anywhere", "not json\n", "", 1},
      {"only garbage in the last 64 KiB", line(9) + std::string(70000, 'x') + "\n", "", 10},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The current file is written even when its content is empty, so that opening meets a file of
    // zero bytes and has to turn to the older one for the number.
    spit(dir / "brindel.log", c.current);
    if (!c.older.empty()) spit(dir / "brindel.1.log", c.older);
    auto j = Journal::open(dir.path(), 100 * kMiB);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ((*j)->last(), c.next - 1);
    (*j)->add(rec("info", "server", "after damage"));
    (*j)->close();
    // The new record starts a line of its own, even after a torn one.
    auto lines = linesOf(slurp(dir / "brindel.log"));
    ASSERT_FALSE(lines.empty());
    auto r = decodeRecord(lines.back());
    ASSERT_TRUE(r.has_value()) << lines.back();
    EXPECT_EQ(r->N, c.next);
    EXPECT_EQ(r->msg, "after damage");
  }
}

// A plain file stands where a parent folder is needed, so creating the folder fails. The second
// half lets the folder succeed and the opener fail, and the opener's error kind has to reach the
// caller unchanged.
TEST(JournalOpen, FailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  spit(dir / "file", "x");
  auto j = Journal::open(dir / "file" / "logs", 100 * kMiB);
  ASSERT_FALSE(j.has_value());
  EXPECT_TRUE(j.error().is(base::ErrorKind::IO));

  Options o;
  o.open = [](const fs::path&) -> base::Result<std::unique_ptr<AppendFile>> {
    return base::fail(base::ErrorKind::Denied, "permission denied");
  };
  auto k = Journal::open(dir / "logs", 100 * kMiB, o);
  ASSERT_FALSE(k.has_value());
  EXPECT_TRUE(k.error().is(base::ErrorKind::Denied));
}

// Records of about 100 KiB, so that a few dozen fill megabyte segments.
Record bigRecord(int i) { return rec("info", "scan", fmt::format("record {} ", i) + std::string(100 * 1024, 'a' + i % 26)); }

TEST(JournalRotation, KeepsSegmentsUnderTheSizeAndTheCount) {
  TempDir dir;
  // Neither name belongs to the journal: x is no number and the other has a different stem.
  // Rotation and trimming must leave both alone.
  spit(dir / "brindel.x.log", "foreign");
  spit(dir / "other.log", "foreign");
  auto j = *Journal::open(dir.path(), 10 * kMiB);  // ten segments of 1 MiB
  // Ten records of 100 KiB make 1000 KiB and fit in a segment of 1024 KiB, an eleventh does not.
  // So 130 records need 13 segments, and the three oldest are rotated out.
  for (int i = 0; i < 130; ++i) j->add(bigRecord(i));
  j->close();

  auto files = j->files();
  ASSERT_EQ(files.size(), 10u);
  EXPECT_EQ(files.front().filename(), "brindel.9.log");
  EXPECT_EQ(files.back().filename(), "brindel.log");
  EXPECT_FALSE(fs::exists(dir / "brindel.10.log"));
  // Oldest first, the numbers run on without a gap from file to file, up to the last.
  std::vector<int64_t> all;
  for (auto& f : files) {
    EXPECT_LE(int64_t(fs::file_size(f)), kMiB) << f;
    if (f.filename() != "brindel.log") {
      // A file may be rotated only when the next record no longer fits, so a rotated one lacks
      // less than one record. The 110 KiB allow for the message of 100 KiB and the JSON around it.
      EXPECT_GT(int64_t(fs::file_size(f)), kMiB - 110 * 1024) << f;
    }
    auto ns = numbersIn(f);
    all.insert(all.end(), ns.begin(), ns.end());
  }
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), 130);
  for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1);

  // A smaller maximum deletes the files beyond the new count at once.
  j->setMax(5 * kMiB);
  // The limit takes effect although the journal is closed. Five files are the current one and
  // numbers 1 to 4, so 5 to 9 have to go.
  EXPECT_EQ(j->fileCount(), 5);
  for (int n = 5; n <= 9; ++n) EXPECT_FALSE(fs::exists(dir / fmt::format("brindel.{}.log", n))) << n;
  for (int n = 1; n <= 4; ++n) EXPECT_TRUE(fs::exists(dir / fmt::format("brindel.{}.log", n))) << n;
  EXPECT_EQ(j->files().size(), 5u);
  EXPECT_TRUE(fs::exists(dir / "brindel.x.log"));
  EXPECT_TRUE(fs::exists(dir / "other.log"));
}

TEST(JournalRotation, OpenTrimsFilesBeyondTheCount) {
  TempDir dir;
  // The gap between 3 and 12 matters: trimming that counted upwards until a name was missing would
  // leave number 12 behind for good.
  for (int n : {1, 2, 3, 12}) spit(dir / fmt::format("brindel.{}.log", n), "x\n");
  auto j = *Journal::open(dir.path(), 2 * kMiB);  // two files
  j->close();
  EXPECT_TRUE(fs::exists(dir / "brindel.1.log"));
  for (int n : {2, 3, 12}) EXPECT_FALSE(fs::exists(dir / fmt::format("brindel.{}.log", n))) << n;
}

// A record too large for a segment is neither cut nor dropped. It gets a file to itself, which
// then exceeds the segment size, and the next record rotates that file away.
TEST(JournalRotation, ALineLargerThanASegmentGoesIntoAnEmptyFile) {
  TempDir dir;
  auto j = *Journal::open(dir.path(), 2 * kMiB);  // segments of 1 MiB, two files
  j->add(rec("info", "a", "small"));
  j->add(rec("info", "a", std::string(kMiB + 200 * 1024, 'z')));
  // This wait makes the state between the two rotations visible; without it the third record could
  // already have moved the files on.
  ASSERT_TRUE(eventually([&] { return numbersIn(dir / "brindel.log") == std::vector<int64_t>{2}; }));
  EXPECT_EQ(numbersIn(dir / "brindel.1.log"), std::vector<int64_t>{1});
  j->add(rec("info", "a", "after the big one"));
  j->close();
  // With two files the second rotation pushes out the file that held record 1, so record 2 is now
  // the oldest.
  EXPECT_EQ(numbersIn(dir / "brindel.1.log"), std::vector<int64_t>{2});
  EXPECT_EQ(numbersIn(dir / "brindel.log"), std::vector<int64_t>{3});
  EXPECT_GT(int64_t(fs::file_size(dir / "brindel.1.log")), kMiB);
}

// The list holds 3000 records at most. The one after that first removes the oldest 1500 and is
// then appended, which leaves 1501 records, numbers 1501 to 3001.
TEST(JournalMemory, HalvesWhenFull) {
  TempDir dir;
  auto j = *Journal::open(dir.path(), 100 * kMiB);
  for (int i = 0; i < 3000; ++i) j->add(rec("info", "a", "m"));
  auto m = j->memory();
  ASSERT_EQ(m.size(), 3000u);
  EXPECT_EQ(m.front().N, 1);
  j->add(rec("info", "a", "m"));
  m = j->memory();
  ASSERT_EQ(m.size(), 1501u);
  EXPECT_EQ(m.front().N, 1501);
  EXPECT_EQ(m.back().N, 3001);
  for (size_t i = 1; i < m.size(); ++i) ASSERT_EQ(m[i].N, m[i - 1].N + 1);
  j->close();
}

// A record added after close gets no number, does not enter the memory list and is not written;
// closing a second time is allowed.
TEST(JournalClose, LaterRecordsChangeNothing) {
  TempDir dir;
  auto j = *Journal::open(dir.path(), 100 * kMiB);
  j->add(rec("info", "a", "one"));
  j->add(rec("info", "a", "two"));
  j->close();
  j->add(rec("info", "a", "late"));
  j->close();
  EXPECT_EQ(j->last(), 2);
  EXPECT_EQ(j->memory().size(), 2u);
  EXPECT_EQ(numbersIn(dir / "brindel.log"), (std::vector<int64_t>{1, 2}));
}

// A real file whose writes wait while the gate is shut.
class GatedFile : public AppendFile {
 public:
  // Shared by the test and the files made by the opener. The mutex guards both values, and waiting
  // counts the writes that have arrived but not yet passed the gate.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    int waiting = 0;
  };
  GatedFile(std::unique_ptr<AppendFile> inner, std::shared_ptr<Gate> g) : inner_(std::move(inner)), g_(std::move(g)) {}
  int64_t size() const override { return inner_->size(); }
  base::Result<void> write(std::string_view data) override {
    std::unique_lock lk(g_->mu);
    ++g_->waiting;
    // Wakes the test, which waits on the same condition variable to learn that a write has
    // arrived.
    g_->cv.notify_all();
    g_->cv.wait(lk, [&] { return g_->open; });
    --g_->waiting;
    // The gate's lock is released before the real write, so the test can use the gate while the
    // disk is busy.
    lk.unlock();
    return inner_->write(data);
  }

 private:
  std::unique_ptr<AppendFile> inner_;
  std::shared_ptr<Gate> g_;
};

// The numbers add up as follows: record 1 is stuck in the write, 4096 more fill the queue, one
// waits about 100 ms and is dropped, and 50 are dropped without a wait. That makes 4148 numbers
// given out, 51 drops and 4097 records written.
TEST(JournalDrops, ABlockedDiskCostsOneWaitThenDropsAtOnce) {
  TempDir dir;
  auto gate = std::make_shared<GatedFile::Gate>();
  std::mutex wmu;
  std::vector<std::string> warnings;
  Options o;
  o.open = [gate](const fs::path& p) -> base::Result<std::unique_ptr<AppendFile>> {
    auto f = openAppend(p);
    if (!f) return std::unexpected(f.error());
    return std::make_unique<GatedFile>(std::move(*f), gate);
  };
  // The warning can arrive on another thread than the test's, so the list has its own mutex.
  o.warn = [&](const std::string& s) {
    std::lock_guard lk(wmu);
    warnings.push_back(s);
  };
  auto j = *Journal::open(dir.path(), 100 * kMiB, o);
  {
    std::lock_guard lk(gate->mu);
    gate->open = false;
  }
  j->add(rec("info", "a", "first"));
  {
    std::unique_lock lk(gate->mu);
    // The writer must hold the first record before the queue is filled. Otherwise that record
    // would take one of the 4096 places, and the last add of the loop would wait and be dropped.
    ASSERT_TRUE(gate->cv.wait_for(lk, std::chrono::seconds(10), [&] { return gate->waiting == 1; }));
  }
  for (int i = 0; i < 4096; ++i) j->add(rec("info", "a", "queued"));
  EXPECT_EQ(j->pendingDrops(), 0);

  auto t0 = std::chrono::steady_clock::now();
  j->add(rec("info", "a", "waits, then is dropped"));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(95));
  EXPECT_EQ(j->pendingDrops(), 1);

  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) j->add(rec("info", "a", "dropped at once"));
  // Fifty waits would take five seconds; dropping at once takes none.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_EQ(j->pendingDrops(), 51);
  EXPECT_EQ(j->last(), 4148);
  EXPECT_EQ(j->memory().back().N, 4148);  // the memory list keeps dropped records

  {
    std::lock_guard lk(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(wmu);
    return !warnings.empty();
  }));
  j->close();
  {
    std::lock_guard lk(wmu);
    // The 51 drops come as a single warning, and a singular or repeated message would fail here.
    EXPECT_EQ(warnings, std::vector<std::string>{"Journal: 51 events not written (the disk was too slow or unavailable)"});
  }
  auto ns = numbersIn(dir / "brindel.log");
  ASSERT_EQ(ns.size(), 4097u);
  EXPECT_EQ(ns.front(), 1);
  // Drops hit the newest records, so the file runs from 1 to 4097 without the numbers after it.
  EXPECT_EQ(ns.back(), 4097);
}

// A file in memory whose writes fail while the disk is "full".
struct FlakyDisk {
  // Guards the fields below, which the test and the journal's writes both touch. The opener and
  // its files keep plain pointers to this object, so it has to outlive the journal; the tests
  // declare it first for that reason.
  std::mutex mu;
  bool full = false;
  int opens = 0;
  int writes = 0;
  std::string data;

  FileOpener opener() {
    // Each open gives a new file over the same data, as appending to an existing file would.
    return [this](const fs::path&) -> base::Result<std::unique_ptr<AppendFile>> {
      std::lock_guard lk(mu);
      ++opens;
      return std::make_unique<File>(this);
    };
  }
  struct File : AppendFile {
    explicit File(FlakyDisk* d) : d(d) {}
    FlakyDisk* d;
    int64_t size() const override {
      std::lock_guard lk(d->mu);
      return int64_t(d->data.size());
    }
    base::Result<void> write(std::string_view s) override {
      std::lock_guard lk(d->mu);
      ++d->writes;
      // The attempt is counted before it fails, and nothing is appended, so a failed write leaves
      // no partial line in data.
      if (d->full) return std::unexpected(base::errnoError("write", ENOSPC));
      d->data.append(s);
      return {};
    }
  };
  void setFull(bool f) {
    std::lock_guard lk(mu);
    full = f;
  }
  // Takes a pointer to a member, such as &FlakyDisk::opens, so that one locked read serves both
  // counters.
  int count(int FlakyDisk::*field) {
    std::lock_guard lk(mu);
    return this->*field;
  }
};

TEST(JournalDrops, AFullDiskIsCountedAndReportedOnceItWorksAgain) {
  TempDir dir;
  base::FakeClock clock;
  FlakyDisk disk;
  std::mutex wmu;
  std::vector<std::string> warnings;
  Options o;
  // Time for the retry passes only when the test moves this clock, so the state without an open
  // file can be examined at leisure.
  o.clock = &clock;
  o.open = disk.opener();
  o.warn = [&](const std::string& s) {
    std::lock_guard lk(wmu);
    warnings.push_back(s);
  };
  auto j = *Journal::open(dir.path(), 100 * kMiB, o);
  auto warned = [&] {
    std::lock_guard lk(wmu);
    return warnings;
  };

  // Two rounds: two records lost, then one; the warning says how many, singular for one.
  struct Round {
    int lost;
    std::string warning;
  };
  std::vector<Round> rounds = {
      {2, "Journal: 2 events not written (the disk was too slow or unavailable)"},
      {1, "Journal: 1 event not written (the disk was too slow or unavailable)"},
  };
  int opensBefore = disk.count(&FlakyDisk::opens);
  for (size_t k = 0; k < rounds.size(); ++k) {
    SCOPED_TRACE(k);
    disk.setFull(true);
    int writes = disk.count(&FlakyDisk::writes);
    j->add(rec("info", "a", "lost to the full disk"));
    // The first loss has to be complete before more records are added, because it is the failed
    // write that makes the journal give up its file.
    ASSERT_TRUE(eventually([&] { return j->pendingDrops() == 1; }));
    EXPECT_EQ(disk.count(&FlakyDisk::writes), writes + 1);
    // No file is open until the retry time: records are counted, nothing is tried.
    for (int i = 1; i < rounds[k].lost; ++i) j->add(rec("info", "a", "lost, no file"));
    ASSERT_TRUE(eventually([&] { return j->pendingDrops() == rounds[k].lost; }));
    EXPECT_EQ(disk.count(&FlakyDisk::writes), writes + 1);
    EXPECT_EQ(warned().size(), k);

    disk.setFull(false);
    // Reaches the retry time. The next record then makes the journal open the file again, and the
    // successful write brings out the warning.
    clock.advance(std::chrono::seconds(10));
    j->add(rec("info", "a", fmt::format("written again {}", k)));
    ASSERT_TRUE(eventually([&] { return warned().size() == k + 1; }));
    EXPECT_EQ(warned().back(), rounds[k].warning);
    // The count starts anew after a report, which is why the second round says 1 event and not 3.
    EXPECT_EQ(j->pendingDrops(), 0);
    EXPECT_EQ(disk.count(&FlakyDisk::opens), opensBefore + int(k) + 1);
  }
  j->close();
  std::lock_guard lk(disk.mu);
  auto lines = linesOf(disk.data);
  // Lost records are not kept for a later attempt; only the record that follows each recovery is
  // on the disk.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(decodeRecord(lines[0])->msg, "written again 0");
  EXPECT_EQ(decodeRecord(lines[1])->msg, "written again 1");
}

// No warn callback is set, so the warning goes to the console, and the sink feeds it back into the
// same journal as an ordinary record of level warn.
TEST(JournalDrops, TheWarningBecomesARecordThroughTheConsole) {
  TempDir dir;
  base::FakeClock clock;
  FlakyDisk disk;
  Options o;
  o.clock = &clock;
  o.open = disk.opener();
  auto j = *Journal::open(dir.path(), 100 * kMiB, o);
  // The sink holds its own shared pointer, so the journal lives at least as long as the sink is
  // set.
  console::setSink([j](const Record& r) { j->add(r); });
  disk.setFull(true);
  console::Logger{"test"}.infof("lost");
  ASSERT_TRUE(eventually([&] { return j->pendingDrops() == 1; }));
  disk.setFull(false);
  clock.advance(std::chrono::seconds(10));
  console::Logger{"test"}.infof("kept");
  bool found = eventually([&] {
    for (auto& r : j->memory())
      if (r.level == "warn" && r.msg == "Journal: 1 event not written (the disk was too slow or unavailable)")
        return true;
    return false;
  });
  // The sink is removed before the journal is closed, and the result is checked only after that,
  // so a failed search still cleans up.
  console::setSink(nullptr);
  j->close();
  EXPECT_TRUE(found);
}

TEST(JournalDrops, AVanishedFolderComesBackAndLoggingGoesOn) {
  TempDir dir;
  auto logs = dir / "logs";
  std::mutex wmu;
  std::vector<std::string> warnings;
  Options o;
  o.warn = [&](const std::string& s) {
    std::lock_guard lk(wmu);
    warnings.push_back(s);
  };
  auto j = *Journal::open(logs, 100 * kMiB, o);
  j->add(rec("info", "a", "before"));
  ASSERT_TRUE(eventually([&] { return numbersIn(logs / "brindel.log") == std::vector<int64_t>{1}; }));
  // On POSIX a removed file that is still open accepts writes without an error, so a successful
  // write alone does not show that the record can be found again.
  fs::remove_all(logs);
  j->add(rec("info", "a", "into the removed file"));
  ASSERT_TRUE(eventually([&] { return j->pendingDrops() == 1; }));
  j->add(rec("info", "a", "after"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(wmu);
    return warnings.size() == 1;
  }));
  j->close();
  EXPECT_EQ(warnings[0], "Journal: 1 event not written (the disk was too slow or unavailable)");
  // Record 2 went into the removed file and its number is not given out again, so the new file
  // begins with 3.
  EXPECT_EQ(numbersIn(logs / "brindel.log"), std::vector<int64_t>{3});
}

}  // namespace
}  // namespace brindel::journal::testing
