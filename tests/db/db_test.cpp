/*
 * Runs the database handle against real files in temporary folders and pins how it routes, orders,
 * times, retries and refuses work. Each test opens its own file through the fixture; where the
 * handle's own view is not enough, a raw SQLite connection beside it locks, grows or inspects the
 * same file. Tests of waiting hold the writer with an open transaction, queue work from other
 * threads, and watch the handle's counters before moving on, so the order of events does not rest
 * on sleeps. Process-wide changes (a file size limit, a dropped user id) happen in DbChild tests,
 * which a Faults test starts as a new process of this same binary and judges by its exit code.
 */
#include "db/db.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/settings.h"
#include "db/tx.h"
#include "fixture.h"

// POSIX leaves the declaration of environ to the program; runChild copies the parent's variables
// from it.
extern char** environ;

namespace {

using namespace brindel::db;
using namespace std::chrono_literals;
using dbtest::TempDir;

// Runs one DbChild test of this binary in a process of its own, with extra environment.
int runChild(const std::string& test, const std::map<std::string, std::string>& env) {
  // The child gets the parent's whole environment plus BRINDEL_DB_CHILD, which isChild compares
  // with the test's name, and the paths the test body reads.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.push_back("BRINDEL_DB_CHILD=" + test);
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // The pointers are taken only once envs is complete: a later push_back could move the strings
  // and leave envp dangling. The list ends with a null pointer, as posix_spawn requires.
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The link gives the running binary's path whatever argv[0] or the working directory was.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DbChild." + test;
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A normal end gives the exit code, which is non-zero when a check in the child failed. Death by
  // a signal gives 128 plus its number, so SIGKILL (9) comes back as 137; -1 above means the child
  // never started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True only in a process started by runChild for this very test. In an ordinary run the variable
// is absent and the DbChild bodies are skipped, so their limits and user changes never touch the
// main test process.
bool isChild(const char* test) {
  const char* c = std::getenv("BRINDEL_DB_CHILD");
  return c && std::string(c) == test;
}

// An unreadable file yields a marker text instead of an error, so a comparison with the expected
// contents fails and shows why.
std::string fileBytes(const std::string& path) { return brindel::base::readFile(path).value_or("<unreadable>"); }

// Rowid order is insertion order for these tables, so the result also tells in which order the
// writes got through.
std::vector<std::string> values(DB& db) { return queryCol<std::string>(db, "SELECT v FROM t ORDER BY rowid"); }

TEST(Open, FreshFileRunsEveryMigration) {
  TempDir dir;
  std::string path = dir.file("brindel.db");
  ASSERT_FALSE(std::filesystem::exists(path));
  auto db = dbtest::mustOpen(path);
  ASSERT_TRUE(db);
  int64_t n = 0, lo = 0, hi = 0;
  ASSERT_TRUE(db->queryRow("SELECT COUNT(*), MIN(version), MAX(version) FROM schema_version").scan(n, lo, hi));
  EXPECT_EQ(n, 154);
  EXPECT_EQ(lo, 25);
  EXPECT_EQ(hi, 183);
  // Versions 25 to 183 span 159 numbers; without these five, 154 remain, which is the row count
  // expected above.
  for (int missing : {123, 124, 171, 178, 179}) {
    int64_t c = -1;
    ASSERT_TRUE(db->queryRow("SELECT COUNT(*) FROM schema_version WHERE version = ?", missing).scan(c));
    EXPECT_EQ(c, 0) << missing;
  }
  // The connection settings as each pool sees them.
  std::string mode;
  ASSERT_TRUE(db->queryRow("PRAGMA journal_mode").scan(mode));
  EXPECT_EQ(mode, "wal");
  // Unlike the journal mode, which is kept in the file, these two settings belong to a single
  // connection, so they show how the connection that served the query was set up.
  int64_t fk = 0, qo = 0;
  ASSERT_TRUE(db->queryRow("PRAGMA foreign_keys").scan(fk));
  ASSERT_TRUE(db->queryRow("PRAGMA query_only").scan(qo));
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(qo, 1);  // a reader
  ASSERT_TRUE(db->close());
}

TEST(Open, PathsWithURICharacters) {
  TempDir dir;
  // In an SQLite URI a question mark starts parameters, a hash sign starts a fragment and a
  // percent sign starts an escape. Passed on unescaped, this name would open a file called "odd"
  // in read-only mode; the checks below rule out both effects.
  std::string path = dir.file("odd?mode=ro#100%.db");
  auto db = dbtest::mustOpen(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)"));  // not read-only: the name is only a name
  ASSERT_TRUE(db->close());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir.file("odd")));
}

// The decision rests on the text alone. Leading blanks and opening parentheses are skipped, letter
// case is ignored, and the keyword must end where the word ends: "insert(" writes while "INSERTED"
// does not. A statement that begins with WITH counts as writing in the cases that carry RETURNING.
TEST(Routing, WhichStatementsWrite) {
  struct Case {
    const char* sql;
    bool want;
  } cases[] = {
      {" (INSERT INTO t VALUES (1)", true},
      {"((\n\tdelete from t", true},
      {"insert(", true},
      {"update t set v = 1", true},
      {"REPLACE INTO t VALUES (1)", true},
      {"Create table x (a)", true},
      {"DROP TABLE x", true},
      {"alter table t add column w", true},
      {"VACUUM", true},
      {"WITH x AS (SELECT 1) UPDATE t SET v = 2 RETURNING v", true},
      {"with x as (select 1) insert into t select * from x returning rowid", true},
      {"with x as (select 1) select * from x", false},
      {"WITH x AS (SELECT 1) DELETE FROM t", false},  // a WITH without RETURNING reads
      {"PRAGMA user_version = 3", false},
      {"select 1", false},
      {"SELECTED", false},
      {"INSERTED", false},
      {"", false},
      {"  \r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(writes(c.sql), c.want) << c.sql;
}

TEST(Routing, QueriesGoToReadersOrTheWriter) {
  TempDir dir;
  auto db = dbtest::mustOpen(dir.file("r.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)"));
  // A pragma that writes is refused on a reader, and runs through Exec on the writer.
  auto q = db->query("PRAGMA user_version = 7");
  ASSERT_FALSE(q);
  // SQLite's extended codes keep the primary code in the low byte, so the mask accepts any variant
  // of the failure: 1032 & 0xff is 8, SQLITE_READONLY.
  EXPECT_EQ(sqliteCode(q.error()) & 0xff, SQLITE_READONLY) << q.error().message();
  ASSERT_TRUE(db->exec("PRAGMA user_version = 7"));
  int64_t uv = 0;
  ASSERT_TRUE(db->queryRow("PRAGMA user_version").scan(uv));
  EXPECT_EQ(uv, 7);

  // While a transaction holds the writer, a writing query waits and a reading one does not.
  auto tx = db->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec("INSERT INTO t VALUES ('in tx')"));
  // The leading newline and blanks must not hide the INSERT from the routing: sent to a reader,
  // this statement would be refused instead of waiting. The rows object ends with the lambda, so
  // the statement is finished before the future becomes ready.
  auto writer = std::async(std::launch::async, [&] {
    auto rows = db->query("\n  INSERT INTO t VALUES ('q') RETURNING v");
    std::string v;
    if (rows && rows->next()) v = rows->str(0);
    return v;
  });
  auto reader = std::async(std::launch::async, [&] {
    int64_t n = -1;
    (void)db->queryRow("with x as (select count(*) from t) select * from x").scan(n);
    return n;
  });
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), 0);  // the open transaction's row is not seen
  // The reader has already answered at this point, so a writer still pending shows that only the
  // write is held up by the open transaction.
  EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(tx->commit());
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(writer.get(), "q");
  EXPECT_EQ(values(*db), (std::vector<std::string>{"in tx", "q"}));
  ASSERT_TRUE(db->close());
}

// Queues six writes behind an open transaction and reads their order back from the rowids.
TEST(WriteTurn, WritersGoInArrivalOrderBehindATransaction) {
  TempDir dir;
  auto db = dbtest::mustOpen(dir.file("w.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)"));
  auto tx = db->begin();
  ASSERT_TRUE(tx);
  std::vector<std::thread> writers;
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop goes on changing it. The open transaction is
    // not part of the count waited for next: after the first thread starts, with i = 0, exactly
    // one write is in turn.
    writers.emplace_back([&db, i] { EXPECT_TRUE(db->exec("INSERT INTO t VALUES (?)", std::to_string(i))); });
    // Each has taken its ticket before the next starts.
    ASSERT_TRUE(dbtest::eventually([&] { return db->writesInTurn() == size_t(i + 1); })) << i;
  }
  // Reads go on meanwhile.
  int64_t n = -1;
  ASSERT_TRUE(db->queryRow("SELECT COUNT(*) FROM t").scan(n));
  EXPECT_EQ(n, 0);
  // Run inside the transaction, this insert does not queue behind the six waiting writers; going
  // through db->exec here would wait for a commit that comes only afterwards.
  ASSERT_TRUE(tx->exec("INSERT INTO t VALUES ('tx')"));
  ASSERT_TRUE(tx->commit());
  for (auto& w : writers) w.join();
  EXPECT_EQ(values(*db), (std::vector<std::string>{"tx", "0", "1", "2", "3", "4", "5"}));
  ASSERT_TRUE(db->close());
}

TEST(Transactions, DroppedOneRollsBackAndFreesTheWriter) {
  TempDir dir;
  auto db = dbtest::mustOpen(dir.file("x.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)"));
  {
    // The transaction leaves this scope without commit or rollback. The insert after the block
    // needs the writer, so it gets through only if the destructor has given it back.
    auto tx = db->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES ('dropped')"));
  }
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('next')"));
  EXPECT_EQ(values(*db), std::vector<std::string>{"next"});
  // A commit that SQLite refuses leaves the transaction for a roll-back to end.
  ASSERT_TRUE(db->exec("CREATE TABLE p (id INTEGER PRIMARY KEY)"));
  // Deferring the foreign key moves its check to COMMIT. The insert of 42, which has no parent row
  // in p, therefore succeeds, and it is the commit that fails.
  ASSERT_TRUE(db->exec("CREATE TABLE c (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto tx = db->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec("INSERT INTO c VALUES (42)"));
  auto c = tx->commit();
  ASSERT_FALSE(c);
  EXPECT_EQ(sqliteCode(c.error()) & 0xff, SQLITE_CONSTRAINT) << c.error().message();
  // SQLite keeps a transaction open when its commit fails on a deferred constraint, so the handle
  // must still count it as open and needs the explicit rollback before others can write.
  EXPECT_TRUE(tx->open());
  ASSERT_TRUE(tx->rollback());
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('after')"));
  int64_t n = -1;
  ASSERT_TRUE(db->queryRow("SELECT COUNT(*) FROM c").scan(n));
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(db->close());
}

TEST(Watch, SlowWriteIsReportedOnceAfterTwentySeconds) {
  TempDir dir;
  // The clock, the mutex and the reports are declared before the handle and so outlive it; the
  // handle holds a pointer to the first and a callback that refers to the others.
  brindel::base::FakeClock clock;
  std::mutex mu;
  std::vector<std::pair<std::string, brindel::base::Duration>> reports;
  OpenOptions opts;
  opts.clock = &clock;
  opts.onSlowWrite = [&](std::string_view sql, brindel::base::Duration d) {
    std::lock_guard lk(mu);
    reports.emplace_back(std::string(sql), d);
  };
  auto count = [&] {
    std::lock_guard lk(mu);
    return reports.size();
  };
  auto db = dbtest::mustOpen(dir.file("s.db"), opts);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)"));
  // The fake clock runs a due timer inside advance, so the reports are all in when it returns.
  // A write that finished is never reported, however late the timer would have fired.
  clock.advance(30s);
  EXPECT_EQ(count(), 0u);

  auto tx = db->begin();
  ASSERT_TRUE(tx);
  // The line break and the trailing SQL comment show that the report carries the statement's whole
  // text, not just its first line.
  const std::string stmt = "INSERT INTO t VALUES ('waiting')\n-- second line";
  std::thread w([&] { EXPECT_TRUE(db->exec(stmt)); });
  // The clock may move only once the write is being watched; otherwise its 20 seconds would start
  // late. Counted from here, the second write starts at 5 s, the clock then stands at 19 s, 20 s
  // (first report), 24 s and 25 s (second report).
  ASSERT_TRUE(dbtest::eventually([&] { return db->watchedWrites() == 1; }));  // waiting behind the transaction
  clock.advance(5s);
  std::thread w2([&] { EXPECT_TRUE(db->exec("INSERT INTO t VALUES ('later')")); });
  ASSERT_TRUE(dbtest::eventually([&] { return db->watchedWrites() == 2; }));
  clock.advance(14s);
  EXPECT_EQ(count(), 0u);  // 19 s: not yet
  clock.advance(1s);
  ASSERT_TRUE(dbtest::eventually([&] { return count() == 1; }));
  clock.advance(4s);
  EXPECT_EQ(count(), 1u);  // the later write has waited 19 s
  clock.advance(1s);
  ASSERT_TRUE(dbtest::eventually([&] { return count() == 2; }));
  // Both writes are still waiting during these 30 further seconds, so a watch that repeated its
  // report would show up in the final count.
  clock.advance(30s);
  ASSERT_TRUE(tx->commit());
  w.join();
  w2.join();
  ASSERT_EQ(count(), 2u);  // each once
  EXPECT_EQ(reports[0].first, stmt);
  EXPECT_EQ(reports[0].second, 20s);
  EXPECT_EQ(reports[1].first, "INSERT INTO t VALUES ('later')");
  EXPECT_EQ(reports[1].second, 20s);
  EXPECT_EQ(db->watchedWrites(), 0u);
  ASSERT_TRUE(db->close());
}

// Grows the database file to exactly the given number of pages.
void growTo(dbtest::RawConn& raw, int64_t target) {
  // Large zero-filled blobs cover most of the distance and small rows the rest. A blob is sized at
  // 4000 bytes for each page of the gap less 32, a little under the 4096-byte page, to leave room
  // for SQLite's own page overhead. With a gap of 100 pages it is 68 * 4000 = 272000 bytes, about
  // 67 pages; from a gap of 64 down, rows of 60 bytes creep up to the target.
  ASSERT_EQ(raw.exec("CREATE TABLE IF NOT EXISTS fill (b BLOB)"), SQLITE_OK);
  for (int guard = 0; guard < 100000; ++guard) {
    int64_t pages = raw.integer("PRAGMA page_count");
    // Pages cannot be taken back here, so overshooting ends the attempt at once.
    ASSERT_LE(pages, target);
    if (pages == target) return;
    int64_t gap = target - pages;
    int64_t bytes = gap > 64 ? (gap - 32) * 4000 : 60;
    ASSERT_EQ(raw.exec("INSERT INTO fill VALUES (zeroblob(" + std::to_string(bytes) + "))"), SQLITE_OK);
  }
  FAIL() << "could not reach " << target << " pages";
}

TEST(Compact, OnlyFromSixtyFourMiB) {
  TempDir dir;
  std::string path = dir.file("big.db");
  std::vector<int64_t> notices;
  OpenOptions opts;
  opts.onCompact = [&](int64_t mib) { notices.push_back(mib); };
  auto db = dbtest::mustOpen(path, opts);
  ASSERT_TRUE(db);
  dbtest::RawConn raw(path);
  ASSERT_EQ(raw.integer("PRAGMA page_size"), 4096);
  // 64 MiB in pages of 4096 bytes is 16384 pages, so this stops at 16383. Together with the second
  // round it pins the limit as inclusive.
  growTo(raw, (64 << 20) / 4096 - 1);  // one page short
  ASSERT_TRUE(db->compact());
  EXPECT_TRUE(notices.empty());
  growTo(raw, (64 << 20) / 4096);
  ASSERT_TRUE(db->compact());
  EXPECT_EQ(notices, std::vector<int64_t>{64});
  ASSERT_TRUE(db->close());
}

TEST(Timing, StatementsReachTheHookOnlyWhileOn) {
  TempDir dir;
  std::mutex mu;
  std::vector<std::string> seen;
  auto timing = std::make_shared<StatementTiming>([&](std::string_view sql, std::chrono::nanoseconds) {
    std::lock_guard lk(mu);
    seen.emplace_back(sql);
  });
  // Returns what was seen since the last call and empties the list, so each check below covers
  // only the statements run in between.
  auto taken = [&] {
    std::lock_guard lk(mu);
    auto out = seen;
    seen.clear();
    return out;
  };
  OpenOptions opts;
  opts.timing = timing;
  auto db = dbtest::mustOpen(dir.file("t.db"), opts);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)"));
  EXPECT_TRUE(taken().empty());
  // Another handle's statements never reach this one's timing.
  auto other = dbtest::mustOpen(dir.file("other.db"));
  ASSERT_TRUE(other);

  // The timing object is shared with the open handle, so the switch takes effect without
  // reopening.
  timing->on = true;
  ASSERT_TRUE(other->exec("CREATE TABLE o (v TEXT)"));
  ASSERT_TRUE(other->close());
  EXPECT_TRUE(taken().empty());
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('a')"));
  for (int i = 0; i < 3; ++i) {
    auto rows = db->query("SELECT v FROM t");
    ASSERT_TRUE(rows);
    // The first round finds the INSERT before the loop as well as its own SELECT; later rounds
    // find only their SELECT.
    EXPECT_EQ(taken().size(), static_cast<size_t>(i == 0 ? 2 : 1));  // counted when the rows come back
    while (rows->next()) {
    }
    EXPECT_TRUE(taken().empty());  // reading the rows adds nothing
  }
  EXPECT_FALSE(db->exec("INSERT INTO nowhere VALUES (1)"));  // a failing statement counts too
  auto tx = db->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec("UPDATE t SET v = 'b'"));
  ASSERT_TRUE(tx->commit());
  // The BEGIN and COMMIT of the transaction are not reported, only the statement run inside it.
  EXPECT_EQ(taken(), (std::vector<std::string>{"INSERT INTO nowhere VALUES (1)", "UPDATE t SET v = 'b'"}));
  // Close runs a truncating checkpoint, even right after a passive one.
  ASSERT_TRUE(db->checkpoint(false));
  ASSERT_TRUE(db->close());
  EXPECT_EQ(taken(), (std::vector<std::string>{"PRAGMA wal_checkpoint(PASSIVE)", "PRAGMA wal_checkpoint(TRUNCATE)"}));
}

TEST(Backup, CopiesAndNeverOverwrites) {
  TempDir dir;
  auto db = dbtest::mustOpen(dir.file("b.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)"));
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('kept')"));
  std::string taken = dir.file("taken.db");
  // The target already exists and is not a database, so any write to it would show in its bytes.
  ASSERT_TRUE(brindel::base::writeFileAtomic(taken, "do not touch"));
  auto r = db->backup(taken);
  EXPECT_FALSE(r);
  EXPECT_EQ(fileBytes(taken), "do not touch");
  std::string copy = dir.file("copy.db");
  ASSERT_TRUE(db->backup(copy)) << db->backup(copy).error().message();
  // Opening the copy with plain SQLite shows that it stands on its own as a database, with the
  // table's row and the migration history.
  dbtest::RawConn raw(copy);
  EXPECT_EQ(raw.text("SELECT v FROM t"), "kept");
  EXPECT_EQ(raw.integer("SELECT MAX(version) FROM schema_version"), 183);
  ASSERT_TRUE(db->close());
}

TEST(Close, EveryCallAfterwardsFailsCleanly) {
  TempDir dir;
  auto db = dbtest::mustOpen(dir.file("c.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)"));
  ASSERT_TRUE(db->close());
  auto e = db->exec("INSERT INTO t VALUES ('late')");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(brindel::base::ErrorKind::Closed));
  EXPECT_FALSE(db->query("SELECT 1"));
  EXPECT_FALSE(db->begin());
  EXPECT_FALSE(db->checkpoint(true));
  EXPECT_FALSE(db->backup(dir.file("late.db")));
  // A refused backup must not leave an empty file behind either.
  EXPECT_FALSE(std::filesystem::exists(dir.file("late.db")));
  int64_t n;
  EXPECT_FALSE(db->queryRow("SELECT 1").scan(n));
}

TEST(Faults, BusyFileGivesBusyAndLosesNothing) {
  TempDir dir;
  std::string path = dir.file("busy.db");
  // The short timeout keeps each blocked attempt to about 200 ms, since the lock below is held
  // until the test lets go of it.
  auto db = dbtest::mustOpen(path, {.busyTimeoutMs = 200});
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)"));
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('before')"));
  dbtest::RawConn other(path);
  // In WAL mode an exclusive transaction shuts out other writers but not readers, which is why the
  // handle can still read the table below.
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  auto r = db->exec("INSERT INTO t VALUES ('while busy')");
  ASSERT_FALSE(r);
  EXPECT_EQ(sqliteCode(r.error()) & 0xff, SQLITE_BUSY) << r.error().message();
  EXPECT_TRUE(passing(r.error()));
  // inTx tries three times, sleeping 1 s and 2 s between.
  int attempts = 0;
  std::vector<brindel::base::Duration> slept;
  // The sleep is replaced by a recorder, so the back-off is checked without waiting for it. Three
  // tries have two pauses between them.
  auto t = inTx(*db, [&](Tx& tx) {
    ++attempts;
    return asVoid(tx.exec("INSERT INTO t VALUES ('tx while busy')"));
  }, {.sleep = [&](brindel::base::Duration d) { slept.push_back(d); }});
  EXPECT_FALSE(t);
  EXPECT_EQ(attempts, 0);  // the transaction itself could not begin
  EXPECT_EQ(slept, (std::vector<brindel::base::Duration>{1s, 2s}));
  EXPECT_EQ(values(*db), std::vector<std::string>{"before"});  // reads go on
  ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('after')"));
  EXPECT_EQ(values(*db), (std::vector<std::string>{"before", "after"}));
  ASSERT_TRUE(db->close());
}

// The child: the file may grow only a little; a large write fails and is retried.
TEST(DbChild, FullDisk) {
  if (!isChild("FullDisk")) GTEST_SKIP() << "runs in a child process of Faults.FullDiskLosesNothing";
  // Going over the file size limit raises SIGXFSZ, which would kill the process. Ignored, it turns
  // into a failed write that SQLite can report.
  std::signal(SIGXFSZ, SIG_IGN);
  std::string path = std::getenv("BRINDEL_DB_PATH");
  auto db = dbtest::mustOpen(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('small')"));  // fits below the limit
  // The limit holds for each file the process writes, so it also bounds the write-ahead log. It
  // leaves 64 KiB above the database's present size, while the insert below makes a text of
  // 8,000,000 hex digits.
  rlimit lim{static_cast<rlim_t>(std::filesystem::file_size(path) + (64 << 10)),
             static_cast<rlim_t>(std::filesystem::file_size(path) + (64 << 10))};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  int attempts = 0;
  auto r = inTx(*db, [&](Tx& tx) {
    ++attempts;
    return asVoid(tx.exec("INSERT INTO t VALUES (hex(randomblob(4000000)))"));
  }, {.sleep = [](brindel::base::Duration) {}});
  ASSERT_FALSE(r);
  int code = sqliteCode(r.error()) & 0xff;
  EXPECT_TRUE(code == SQLITE_FULL || code == SQLITE_IOERR) << r.error().message();
  // Unlike with a locked file, the transaction can begin here, so the body runs on each of the
  // three tries and fails inside.
  EXPECT_EQ(attempts, 3);
  (void)db->close();
}

TEST(Faults, FullDiskLosesNothing) {
  TempDir dir;
  std::string path = dir.file("full.db");
  {
    auto db = dbtest::mustOpen(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t (v TEXT)"));
    ASSERT_TRUE(db->exec("INSERT INTO t VALUES ('before')"));
    // The file is closed before the child starts, so the child works on it alone and measures its
    // limit from the file's settled size.
    ASSERT_TRUE(db->close());
  }
  EXPECT_EQ(runChild("FullDisk", {{"BRINDEL_DB_PATH", path}}), 0);
  auto db = dbtest::mustOpen(path);
  ASSERT_TRUE(db);
  // The row committed before the limit was set survives next to the older one, and nothing of the
  // three failed tries is left.
  EXPECT_EQ(values(*db), (std::vector<std::string>{"before", "small"}));
  std::string check;
  ASSERT_TRUE(db->queryRow("PRAGMA integrity_check").scan(check));
  EXPECT_EQ(check, "ok");
  ASSERT_TRUE(db->close());
}

// The child: runs as an unprivileged user over read-only copies.
TEST(DbChild, ReadOnly) {
  if (!isChild("ReadOnly")) GTEST_SKIP() << "runs in a child process of Faults.ReadOnlyCopy";
  // The group goes first: once the user id is given up, the process may no longer change its
  // group.
  if (geteuid() == 0) {  // root ignores file permissions: become nobody
    ASSERT_EQ(setgid(65534), 0);
    ASSERT_EQ(setuid(65534), 0);
  }
  // In a folder that cannot be written the write-ahead log cannot be made: Open fails.
  for (const char* which : {"BRINDEL_DB_SEALED_CURRENT", "BRINDEL_DB_SEALED_OLDER"}) {
    auto db = open(std::getenv(which));
    ASSERT_FALSE(db) << which;
    EXPECT_EQ(sqliteCode(db.error()) & 0xff, SQLITE_READONLY) << db.error().message();
  }
  // A read-only file beside a writable folder: an up-to-date copy opens for reading and its
  // writes are refused, not retried.
  auto db = open(std::getenv("BRINDEL_DB_FILE_CURRENT"));
  ASSERT_TRUE(db) << db.error().message();
  std::string v;
  // Reading a stored setting shows that the handle is usable, not merely open.
  EXPECT_TRUE(getSetting(**db, "greeting", v));
  EXPECT_EQ(v, "hello");
  auto w = setSetting(**db, "greeting", std::string("changed"));
  ASSERT_FALSE(w);
  EXPECT_EQ(sqliteCode(w.error()) & 0xff, SQLITE_READONLY) << w.error().message();
  // This is what keeps a refused write from being retried: the failure does not count as one that
  // goes away by itself, as a busy file does.
  EXPECT_FALSE(passing(w.error()));
  (void)(*db)->close();
  // An older read-only copy cannot be upgraded.
  auto older = open(std::getenv("BRINDEL_DB_FILE_OLDER"));
  ASSERT_FALSE(older);
  EXPECT_EQ(sqliteCode(older.error()) & 0xff, SQLITE_READONLY) << older.error().message();
}

TEST(Faults, ReadOnlyCopy) {
  namespace fs = std::filesystem;
  TempDir dir;
  std::string current = dir.file("current.db"), older = dir.file("older.db");
  {
    auto db = dbtest::mustOpen(current);
    ASSERT_TRUE(db);
    ASSERT_TRUE(setSetting(*db, "greeting", std::string("hello")));
    ASSERT_TRUE(db->close());
  }
  {
    // Migrations only up to version 150 leave a file that the program's full set would still have
    // to upgrade. The set is passed as a plain pointer, so it is declared before the handle and
    // outlives it.
    dbtest::FileSet upTo150(150);
    auto db = dbtest::mustOpen(older, {.migrations = upTo150.fs.get()});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->close());
  }
  const auto readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  std::map<std::string, std::string> env, bytes;
  // Makes four copies, both databases in both folders, and notes the path of each under the
  // variable the child reads: "sealed" with "current" becomes BRINDEL_DB_SEALED_CURRENT.
  for (const char* folder : {"sealed", "file"}) {
    fs::create_directory(dir.path / folder);
    for (const char* name : {"current", "older"}) {
      std::string copy = (dir.path / folder / (std::string(name) + ".db")).string();
      fs::copy_file(std::string(name) == "current" ? current : older, copy);
      fs::permissions(copy, readable);
      bytes[copy] = fileBytes(copy);
      std::string key = std::string("BRINDEL_DB_") + (std::string(folder) == "sealed" ? "SEALED_" : "FILE_") +
                        (std::string(name) == "current" ? "CURRENT" : "OLDER");
      env[key] = copy;
    }
  }
  // The folders get their permissions only after the copies are in, since a sealed folder takes no
  // new files. The execute bits stay so that the child, running as another user, can still reach
  // the files inside.
  fs::permissions(dir.path / "sealed", readable | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(dir.path / "file", fs::perms::all);
  EXPECT_EQ(runChild("ReadOnly", env), 0);
  // Neither the failed opens nor the refused write may have changed a byte of the copies.
  for (const auto& [path, was] : bytes) EXPECT_EQ(fileBytes(path), was) << path;
}

}  // namespace

// A default string_view has a null data pointer, and SQLite binds a null text pointer as NULL, so
// the empty text needs care of its own. The second insert covers an empty std::string, whose
// pointer is not null.
TEST(Values, EmptyTextBindsAsEmptyTextNotNull) {
  dbtest::TempDir dir;
  auto d = brindel::db::open(dir.file("brindel.db"));
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->exec("CREATE TABLE t (v TEXT)"));
  ASSERT_TRUE((*d)->exec("INSERT INTO t VALUES (?)", std::string_view{}));
  ASSERT_TRUE((*d)->exec("INSERT INTO t VALUES (?)", std::string()));
  int64_t nulls = -1, empties = -1;
  ASSERT_TRUE((*d)->queryRow("SELECT count(*) FROM t WHERE v IS NULL").scan(nulls));
  // A comparison with NULL is never true in SQL, so this count takes in only real empty texts.
  ASSERT_TRUE((*d)->queryRow("SELECT count(*) FROM t WHERE v = ''").scan(empties));
  EXPECT_EQ(nulls, 0);
  EXPECT_EQ(empties, 2);
  (void)(*d)->close();
}

// Arguments gathered for later from texts made on the spot (numbers printed, names built)
// bind those texts, also after the vector grew and its Values were copied and moved.
TEST(Values, TextsOfTemporariesStayWithTheValuesThatKeepThem) {
  dbtest::TempDir dir;
  auto d = brindel::db::open(dir.file("brindel.db"));
  ASSERT_TRUE(d);
  std::vector<brindel::db::Value> args;
  std::vector<std::string> want;
  for (int i = 0; i < 8; ++i) {
    want.push_back(std::string(40, char('a' + i)) + std::to_string(i));
    // At 41 characters each text is too long for the usual in-place string buffer, so it lives on
    // the heap and is gone after this line. A Value that kept only a pointer would bind freed
    // memory.
    args.emplace_back(std::string(40, char('a' + i)) + std::to_string(i));  // heap texts, freed at once
  }
  args.emplace_back(std::optional<std::string>("short"));
  want.push_back("short");
  const std::vector<brindel::db::Value> copied = args;
  std::vector<brindel::db::Value> moved = std::move(args);
  // json_array hands the bound values back as one text, so a single comparison covers the nine
  // arguments and their order.
  std::string sql = "SELECT json_array(?";
  for (size_t i = 1; i < want.size(); ++i) sql += ", ?";
  sql += ")";
  // The const_cast only adds const, giving both pointers the same type, which the braced list
  // needs.
  for (const std::vector<brindel::db::Value>* v : {&copied, const_cast<const std::vector<brindel::db::Value>*>(&moved)}) {
    std::string got;
    auto rows = (*d)->queryArgs(sql, *v);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->next());
    ASSERT_TRUE(rows->scan(got));
    EXPECT_EQ(got, brindel::base::Json(want).dump());
  }
  (void)(*d)->close();
}
