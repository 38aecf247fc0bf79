#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "db/cache.h"
#include "db/ranges.h"
#include "db/read.h"
#include "db/settings.h"
#include "db/tx.h"
#include "fixture.h"

namespace {

using namespace brindel::db;
using namespace std::chrono_literals;
using brindel::base::Duration;
using dbtest::TempDir;

struct Fixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<DB> db;
  void SetUp() override {
    db = dbtest::mustOpen(dir.file("h.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  }
  void TearDown() override {
    if (db) (void)db->close();
  }
  Result<void> insert(Tx& tx, int64_t id, const std::string& v) {
    return asVoid(tx.exec("INSERT INTO t VALUES (?, ?)", id, v));
  }
};

// ---- inTx and tryTx -------------------------------------------------------------------

using InTx = Fixture;

TEST_F(InTx, RetriesPassingFailuresAndCommitsOnce) {
  int attempts = 0, commits = 0;
  std::vector<Duration> slept;
  uint64_t v0 = db->settingsVersion();
  auto r = inTx(*db, [&](Tx& tx) -> Result<void> {
    ++attempts;
    if (auto w = insert(tx, 1, "attempt " + std::to_string(attempts)); !w) return w;
    // A busy error wrapped in the work's own message is still passing.
    if (attempts == 1) return std::unexpected(sqliteError(SQLITE_BUSY, "database is locked"));
    if (attempts == 2) return std::unexpected(Error::wrap("saving the title", sqliteError(SQLITE_LOCKED_SHAREDCACHE, "locked")));
    return {};
  }, {.onCommit = [&] { ++commits; }, .sleep = [&](Duration d) { slept.push_back(d); }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(slept, (std::vector<Duration>{1s, 2s}));
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(db->settingsVersion(), v0 + 1);
  // Earlier attempts were rolled back: one row, from the third.
  EXPECT_EQ(queryCol<std::string>(*db, "SELECT v FROM t"), std::vector<std::string>{"attempt 3"});
}

TEST_F(InTx, StopsAtOnceOnOtherErrors) {
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1, 'taken')"));
  struct Case {
    const char* name;
    std::function<Result<void>(Tx&)> work;
  } cases[] = {
      {"constraint (19)", [&](Tx& tx) { return insert(tx, 1, "again"); }},
      {"not SQLite's", [](Tx&) -> Result<void> { return brindel::base::fail("the title is gone"); }},
  };
  for (auto& c : cases) {
    int attempts = 0, commits = 0;
    uint64_t v0 = db->settingsVersion();
    auto r = inTx(*db, [&](Tx& tx) {
      ++attempts;
      return c.work(tx);
    }, {.onCommit = [&] { ++commits; }, .sleep = [](Duration) {}});
    EXPECT_FALSE(r) << c.name;
    EXPECT_EQ(attempts, 1) << c.name;
    EXPECT_EQ(commits, 0) << c.name;
    EXPECT_EQ(db->settingsVersion(), v0) << c.name;
  }
  EXPECT_EQ(queryCol<std::string>(*db, "SELECT v FROM t"), std::vector<std::string>{"taken"});
}

TEST_F(InTx, ThreePassingFailuresGiveTheLastError) {
  int attempts = 0;
  auto r = inTx(*db, [&](Tx&) -> Result<void> {
    ++attempts;
    return std::unexpected(sqliteError(SQLITE_FULL, "database or disk is full #" + std::to_string(attempts)));
  }, {.sleep = [](Duration) {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(attempts, 3);
  EXPECT_NE(r.error().message().find("#3"), std::string::npos);
}

TEST_F(InTx, TryTxIsOneAttemptWithoutSideEffects) {
  uint64_t v0 = db->settingsVersion();
  ASSERT_TRUE(tryTx(*db, [&](Tx& tx) { return insert(tx, 5, "once"); }));
  EXPECT_EQ(db->settingsVersion(), v0);
  int attempts = 0;
  EXPECT_FALSE(tryTx(*db, [&](Tx&) -> Result<void> {
    ++attempts;
    return std::unexpected(sqliteError(SQLITE_BUSY, "database is locked"));
  }));
  EXPECT_EQ(attempts, 1);
  // The writer is free again after both.
  ASSERT_TRUE(db->exec("INSERT INTO t VALUES (6, 'after')"));
}

TEST(Passing, PrimaryCodes) {
  struct Case {
    int code;
    bool want;
  } cases[] = {{SQLITE_BUSY, true},        {SQLITE_LOCKED, true},  {SQLITE_IOERR, true},
               {SQLITE_IOERR_WRITE, true}, {SQLITE_FULL, true},    {SQLITE_BUSY_SNAPSHOT, true},
               {SQLITE_CONSTRAINT, false}, {SQLITE_CONSTRAINT_UNIQUE, false}, {SQLITE_READONLY, false},
               {SQLITE_ERROR, false},      {SQLITE_CORRUPT, false}};
  for (auto c : cases) EXPECT_EQ(passing(sqliteError(c.code, "x")), c.want) << c.code;
  EXPECT_FALSE(passing(Error(brindel::base::ErrorKind::Busy, "busy, but not SQLite (5)")));
  EXPECT_FALSE(passing(brindel::base::errnoError("write", 28)));
}

// ---- bestEffort, jsonString, writeFileAtomic -----------------------------------------

void failingWriteHere(DB& db, int& line) {
  line = __LINE__ + 1;
  bestEffort(db.exec("INSERT INTO nowhere VALUES (1)"));
}

TEST_F(InTx, BestEffortLogsOnlyFailuresWithTheirPlace) {
  dbtest::LogCapture log;
  bestEffort(db->exec("INSERT INTO t VALUES (9, 'fine')"));
  bestEffort();
  EXPECT_TRUE(log.matching("A write failed").empty());
  int line = 0;
  failingWriteHere(*db, line);
  auto lines = log.matching("A write failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("A write failed, helpers_test.cpp:" + std::to_string(line) + " (failingWriteHere): no such table: nowhere", 0), 0u)
      << lines[0];
  auto recs = log.all();
  for (auto& r : recs) {
    if (r.msg.find("A write failed") != std::string::npos) {
      EXPECT_EQ(r.level, "error");
      EXPECT_EQ(r.system, "db");
    }
  }
}

TEST(JsonString, CompactOrEmpty) {
  EXPECT_EQ(jsonString(std::vector<int64_t>{1, 2, 3}), "[1,2,3]");
  EXPECT_EQ(jsonString(std::string("a<b")), "\"a\\u003cb\"");
  EXPECT_EQ(jsonString(std::string("\xff")), "\"\\ufffd\"");
}

TEST(WriteFileAtomic, ReplacesWholeOrNothing) {
  TempDir dir;
  std::string target = dir.file("f.json");
  ASSERT_TRUE(writeFileAtomic(target, "old and longer"));
  ASSERT_TRUE(writeFileAtomic(target, "new"));
  EXPECT_EQ(brindel::base::readFile(target).value_or(""), "new");
  auto mode = std::filesystem::status(target).permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all,
            std::filesystem::perms(0664) & std::filesystem::perms::all);
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left
  EXPECT_FALSE(writeFileAtomic(dir.file("missing/f.json"), "x"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

// ---- rowsOf, queryCol, queryMap -------------------------------------------------------

using Read = Fixture;

TEST_F(Read, FailedReadLogsOnceAndGivesNothing) {
  dbtest::LogCapture log;
  int line = __LINE__ + 1;
  auto ids = queryCol<int64_t>(*db, "SELEC id FROM t");
  EXPECT_TRUE(ids.empty());
  auto lines = log.matching("A read failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("A read failed, helpers_test.cpp:" + std::to_string(line) + ": near \"SELEC\"", 0), 0u) << lines[0];
  auto m = queryMap<int64_t, std::string>(*db, "SELECT nothing FROM nowhere");
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(log.matching("A read failed").size(), 2u);
}

TEST_F(Read, ConversionsSkipWhatDoesNotFit) {
  ASSERT_TRUE(db->exec("CREATE TABLE kv (k, v)"));
  ASSERT_TRUE(db->exec("INSERT INTO kv VALUES (1, 3), (2, NULL), (3, 5), (1, 'a'), (1, 'b'), (4, '12'), (5, 'x'), (NULL, 1)"));
  EXPECT_EQ(queryCol<int64_t>(*db, "SELECT v FROM kv WHERE k IN (1, 2, 3) AND rowid <= 3 ORDER BY rowid"),
            (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(queryCol<int64_t>(*db, "SELECT v FROM kv WHERE k >= 4 ORDER BY rowid"), (std::vector<int64_t>{12}));
  EXPECT_EQ(queryCol<std::string>(*db, "SELECT v FROM kv WHERE rowid <= 3 ORDER BY rowid"),
            (std::vector<std::string>{"3", "5"}));
  // A later row with the same key replaces the earlier value.
  auto texts = queryMap<int64_t, std::string>(*db, "SELECT k, v FROM kv WHERE k = 1 ORDER BY rowid");
  EXPECT_EQ(texts, (std::map<int64_t, std::string>{{1, "b"}}));
  auto nums = queryMap<int64_t, int64_t>(*db, "SELECT k, v FROM kv ORDER BY rowid");
  EXPECT_EQ(nums, (std::map<int64_t, int64_t>{{1, 3}, {3, 5}, {4, 12}}));
  auto nullable = queryMap<int64_t, std::optional<int64_t>>(*db, "SELECT k, v FROM kv WHERE k IN (2, 3) ORDER BY rowid");
  EXPECT_EQ(nullable, (std::map<int64_t, std::optional<int64_t>>{{2, std::nullopt}, {3, 5}}));
  auto floats = queryMap<std::string, double>(*db, "SELECT 'half', 0.5 UNION ALL SELECT 'one', '1'");
  EXPECT_EQ(floats, (std::map<std::string, double>{{"half", 0.5}, {"one", 1.0}}));
  EXPECT_TRUE((queryMap<int64_t, int64_t>(*db, "SELECT k, v FROM kv WHERE 0")).empty());
}

TEST_F(Read, StoppingEarlyClosesAndLogsNothing) {
  dbtest::LogCapture log;
  // The rows of a writing query keep the writer: stopping at the second gives it back.
  int seen = 0;
  for (Rows& r : rowsOf(*db, "INSERT INTO t(v) WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 10) SELECT n FROM s RETURNING v")) {
    (void)r;
    if (++seen == 2) break;
  }
  EXPECT_EQ(seen, 2);
  auto done = std::async(std::launch::async, [&] { return db->exec("INSERT INTO t(v) VALUES ('next')").has_value(); });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(log.matching("A read failed").empty());
  // Each loop runs the statement anew, with arguments held by the sequence.
  auto seq = rowsOf(*db, "SELECT COUNT(*) FROM t WHERE v <> ?", std::string("never"));
  std::vector<int64_t> counts;
  for (Rows& r : seq) counts.push_back(r.int64(0));
  ASSERT_TRUE(db->exec("INSERT INTO t(v) VALUES ('more')"));
  for (Rows& r : seq) counts.push_back(r.int64(0));
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[1], counts[0] + 1);
}

TEST_F(Read, IterationErrorIsLoggedAfterTheRows) {
  dbtest::LogCapture log;
  // The second row fails while stepping (an overflowing sum is an error of the iteration).
  int rows = 0;
  for (Rows& r : rowsOf(*db, "SELECT abs(x) FROM (SELECT 1 AS x UNION ALL SELECT -9223372036854775808)")) {
    (void)r;
    ++rows;
  }
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(log.matching("A read failed").size(), 1u);
}

// ---- idRanges, inRanges, startRanges --------------------------------------------------

// Every id of the span in exactly one range, the ranges in order, none empty, at most the
// number asked (and never more than the ids).
TEST(IdRanges, CoverTheSpanOnceInOrder) {
  struct Case {
    int64_t low, high, parts;
    size_t count;
  };
  const std::vector<Case> cases = {
      {1, 20000, 4, 4}, {1, 10, 3, 3},  {0, 7, 4, 4},   {1, 3, 4, 3},    {5, 5, 4, 1},
      {-5, 7, 3, 3},    {1, 10, 0, 1},  {1, 10, -2, 1}, {1, 101, 4, 4},  {1, 9, 4, 3},
      {0, -1, 4, 0},    {10, 1, 4, 0},
  };
  for (const Case& c : cases) {
    const std::string name = fmt::format("[{}, {}] in {}", c.low, c.high, c.parts);
    const std::vector<IdRange> r = idRanges(c.low, c.high, c.parts);
    EXPECT_EQ(r.size(), c.count) << name;
    int64_t next = c.low;
    for (const IdRange& one : r) {
      EXPECT_EQ(one.from, next) << name;
      EXPECT_LE(one.from, one.to) << name;
      next = one.to + 1;
    }
    if (!r.empty()) {
      EXPECT_EQ(r.back().to, c.high) << name;
    }
  }
}

// The ranges run at once (each range waits for all of them to have begun), each read on a
// reader of its own, and the results come in range order.
TEST_F(Read, InRangesReadsEveryRangeAtOnceInOrder) {
  ASSERT_TRUE(db->exec("INSERT INTO t(id, v) WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 1000) "
                       "SELECT n, 'v' FROM s"));
  std::mutex mu;
  std::condition_variable cv;
  int begun = 0;
  const auto ranges = idRanges(1, 1000, 4);
  auto counts = inRanges(ranges, [&](int64_t from, int64_t to) {
    std::unique_lock lk(mu);
    ++begun;
    cv.notify_all();
    const bool together = cv.wait_for(lk, 10s, [&] { return begun == 4; });
    lk.unlock();
    int64_t n = 0, low = 0;
    EXPECT_TRUE(db->queryRow("SELECT COUNT(*), MIN(id) FROM t WHERE id BETWEEN ? AND ?", from, to).scan(n, low));
    return std::tuple(together, n, low);
  });
  ASSERT_EQ(counts.size(), 4u);
  int64_t total = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    const auto& [together, n, low] = counts[i];
    EXPECT_TRUE(together) << "range " << i << " ran alone";
    EXPECT_EQ(low, ranges[i].from) << "range " << i;
    total += n;
  }
  EXPECT_EQ(total, 1000);
  // Begun and taken later: the same, in order.
  auto later = startRanges(ranges, [&](int64_t from, int64_t to) {
    int64_t n = 0;
    EXPECT_TRUE(db->queryRow("SELECT COUNT(*) FROM t WHERE id BETWEEN ? AND ?", from, to).scan(n));
    return n;
  });
  std::vector<int64_t> widths;
  for (const IdRange& r : ranges) widths.push_back(r.to - r.from + 1);
  EXPECT_EQ(later.get(), widths);
  EXPECT_TRUE(inRanges(idRanges(1, 0, 4), [](int64_t, int64_t) { return 1; }).empty());
}

// ---- settingCache, keyLocks, onceFor --------------------------------------------------

using Cache = Fixture;

TEST_F(Cache, KeptUntilAnyWrite) {
  SettingCache<std::string> cache;
  int loads = 0;
  auto loader = [&](DB& d) {
    ++loads;
    std::string v = "default";
    (void)getSetting(d, "meta", v);
    return v;
  };
  EXPECT_EQ(cache.get(*db, loader), "default");
  EXPECT_EQ(cache.get(*db, loader), "default");
  EXPECT_EQ(loads, 1);
  ASSERT_TRUE(setSetting(*db, "other_key", 1));  // any key
  EXPECT_EQ(cache.get(*db, loader), "default");
  EXPECT_EQ(loads, 2);
  ASSERT_TRUE(inTx(*db, [&](Tx& tx) { return setSetting(tx, "meta", std::string("en")); }));
  EXPECT_EQ(cache.get(*db, loader), "en");
  EXPECT_EQ(loads, 3);

  // A write that lands while the loader runs makes the next get load once more.
  auto racing = [&](DB& d) {
    ++loads;
    std::string v;
    (void)getSetting(d, "meta", v);
    if (loads == 4) {
      EXPECT_TRUE(setSetting(d, "meta", std::string("fr")));
    }
    return v;
  };
  ASSERT_TRUE(setSetting(*db, "meta", std::string("de")));
  EXPECT_EQ(cache.get(*db, racing), "de");
  EXPECT_EQ(cache.get(*db, racing), "fr");
  EXPECT_EQ(loads, 5);
  EXPECT_EQ(cache.get(*db, racing), "fr");
  EXPECT_EQ(loads, 5);

  // Another handle never sees this one's value.
  auto second = dbtest::mustOpen(dir.file("second.db"));
  ASSERT_TRUE(second);
  EXPECT_EQ(cache.get(*second, loader), "default");
  EXPECT_EQ(loads, 6);
  ASSERT_TRUE(second->close());
}

// A reader that loads while a transaction holds a setting it wrote sees the old value; once
// the transaction commits, the next get loads the new one.
TEST_F(Cache, ALoadBeforeTheCommitIsNotKept) {
  SettingCache<std::string> cache;
  auto loader = [](DB& d) {
    std::string v = "default";
    (void)getSetting(d, "meta", v);
    return v;
  };
  auto tx = db->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(setSetting(*tx, "meta", std::string("en")));
  EXPECT_EQ(cache.get(*db, loader), "default");
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(cache.get(*db, loader), "en");
}

// The count of users as a cached read: a load through WriteKept, counted.
struct CountKept {
  WriteKept<int, int64_t> kept{4};
  int loads = 0;
  int64_t get(DB& d, const std::function<void()>& during = nullptr) {
    const uint64_t gen = d.writeGeneration();
    if (auto v = kept.find(d, gen, 0)) return *v;
    ++loads;
    int64_t n = -1;
    EXPECT_TRUE(d.queryRow("SELECT COUNT(*) FROM t").scan(n));
    if (during) during();
    kept.keep(d, gen, 0, n);
    return n;
  }
};

// Every way a write ends moves the generation: a statement, a query that writes, a commit and
// a rollback; a plain read does not.
TEST_F(Cache, WriteKeptStandsUntilAWriteEnds) {
  CountKept c;
  EXPECT_EQ(c.get(*db), 0);
  EXPECT_EQ(c.get(*db), 0);
  EXPECT_EQ(c.loads, 1);
  struct Case {
    const char* what;
    std::function<void()> write;
    int64_t count;
  };
  const Case cases[] = {
      {"exec", [&] { ASSERT_TRUE(db->exec("INSERT INTO t VALUES (1, 'a')")); }, 1},
      {"query that writes", [&] { ASSERT_TRUE(db->query("INSERT INTO t VALUES (2, 'b') RETURNING id")); }, 2},
      {"commit", [&] { ASSERT_TRUE(inTx(*db, [&](Tx& tx) { return insert(tx, 3, "c"); })); }, 3},
      {"raw DELETE", [&] { ASSERT_TRUE(db->exec("DELETE FROM t WHERE id = 3")); }, 2},
  };
  int loads = c.loads;
  for (const auto& k : cases) {
    k.write();
    EXPECT_EQ(c.get(*db), k.count) << k.what;
    EXPECT_EQ(c.get(*db), k.count) << k.what;
    EXPECT_EQ(c.loads, ++loads) << k.what;
  }
  // A transaction's rows are seen only once it commits: what a reader loads meanwhile is
  // loaded again after the commit.
  auto tx = db->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(insert(*tx, 4, "d"));
  EXPECT_EQ(c.get(*db), 2);
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(c.get(*db), 3);
  // Nor does a load that a write overtook stand for what is stored after it.
  EXPECT_TRUE(db->exec("INSERT INTO t VALUES (5, 'e')"));
  EXPECT_EQ(c.get(*db, [&] { EXPECT_TRUE(db->exec("INSERT INTO t VALUES (6, 'f')")); }), 4);
  EXPECT_EQ(c.get(*db), 5);
  // Reads alone leave it standing.
  const int before = c.loads;
  int64_t n = 0;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(db->queryRow("SELECT COUNT(*) FROM t").scan(n));
  EXPECT_EQ(c.get(*db), 5);
  EXPECT_EQ(c.loads, before);
}

// A load begun before what is kept does not replace it, and another handle's values are not
// taken for this one's.
TEST_F(Cache, WriteKeptKeepsTheNewestLoadOfItsHandle) {
  WriteKept<int, std::string> kept;
  const uint64_t gen = db->writeGeneration();
  kept.keep(*db, gen + 1, 0, "newer");
  kept.keep(*db, gen, 0, "older");
  EXPECT_EQ(kept.find(*db, gen + 1, 0), "newer");
  EXPECT_EQ(kept.find(*db, gen, 0), std::nullopt);
  auto other = dbtest::mustOpen(dir.file("other.db"));
  ASSERT_TRUE(other);
  EXPECT_EQ(kept.find(*other, gen + 1, 0), std::nullopt);
  (void)other->close();
}

// The counts by table and column: each kind of write moves the names it may change, and only
// those, once it has ended; triggers, foreign-key actions and a cached statement's new
// trigger included.
TEST_F(Cache, ChangesOfMovesForWhatAWriteMayChange) {
  ASSERT_TRUE(db->exec(
      "CREATE TABLE a (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER);"
      "CREATE TABLE b (a_id INTEGER REFERENCES a(id) ON DELETE CASCADE, z INTEGER);"
      "CREATE TABLE n (a_id INTEGER REFERENCES a(id) ON DELETE SET NULL, w INTEGER);"
      "CREATE TABLE c (id INTEGER PRIMARY KEY);"
      "CREATE TRIGGER c_made AFTER INSERT ON c BEGIN UPDATE b SET z = NEW.id; END;"
      "CREATE TABLE e (k TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID;"
      "CREATE TABLE d (v INTEGER);"
      "INSERT INTO a VALUES (1, 1, 1), (2, 2, 2); INSERT INTO b VALUES (1, 0), (2, 0); INSERT INTO n VALUES (1, 0);"));
  const std::vector<std::string_view> names = {"a", "a.x", "a.y", "b", "b.z", "n.a_id", "n.w", "c", "e", "d"};
  auto counts = [&] {
    std::vector<uint64_t> out;
    for (std::string_view n : names) out.push_back(db->changesOf({n}));
    return out;
  };
  struct Case {
    const char* what;
    std::function<void()> write;
    std::vector<std::string_view> moved;  // every other name stands
  };
  const Case cases[] = {
      {"a column set", [&] { ASSERT_TRUE(db->exec("UPDATE a SET x = x + 1")); }, {"a", "a.x"}},
      {"the same, from the cache", [&] { ASSERT_TRUE(db->exec("UPDATE a SET x = x + 1")); }, {"a", "a.x"}},
      {"a row added", [&] { ASSERT_TRUE(db->exec("INSERT INTO a VALUES (3, 3, 3)")); }, {"a", "a.x", "a.y"}},
      {"a query that writes", [&] { ASSERT_TRUE(db->query("UPDATE a SET y = 0 WHERE id = 3 RETURNING id")); }, {"a", "a.y"}},
      {"a trigger", [&] { ASSERT_TRUE(db->exec("INSERT INTO c VALUES (1)")); }, {"c", "b", "b.z"}},
      {"foreign-key actions", [&] { ASSERT_TRUE(db->exec("DELETE FROM a WHERE id = 1")); },
       {"a", "a.x", "a.y", "b", "b.z", "n.a_id"}},
      {"a table emptied", [&] { ASSERT_TRUE(db->exec("DELETE FROM d")); }, {"d"}},
      {"a table without rowid", [&] { ASSERT_TRUE(db->exec("INSERT INTO e VALUES ('k', 1)")); }, {"e"}},
      {"a transaction", [&] {
         ASSERT_TRUE(inTx(*db, [&](Tx& tx) -> Result<void> {
           if (auto r = tx.exec("UPDATE n SET w = 1"); !r) return std::unexpected(r.error());
           return asVoid(tx.exec("INSERT INTO d VALUES (1)"));
         }));
       }, {"n.w", "d"}},
      {"a rolled-back transaction", [&] {
         auto tx = db->begin();
         ASSERT_TRUE(tx);
         ASSERT_TRUE(tx->exec("UPDATE n SET w = 2"));
         ASSERT_TRUE(tx->rollback());
       }, {"n.w"}},
      {"a read", [&] { ASSERT_TRUE(db->query("SELECT * FROM a JOIN b ON b.a_id = a.id")); }, {}},
      {"a trigger made after the statement was cached", [&] {
         ASSERT_TRUE(db->exec("CREATE TRIGGER c_more AFTER INSERT ON c BEGIN INSERT INTO d VALUES (NEW.id); END"));
         const auto before = counts();
         ASSERT_TRUE(db->exec("INSERT INTO c VALUES (?)", 2));  // prepared before: a trigger added since
         ASSERT_TRUE(db->exec("INSERT INTO c VALUES (?)", 3));
         EXPECT_GT(db->changesOf({"d"}), before[9] + 1);
         EXPECT_EQ(db->changesOf({"a.x"}), before[1]);
       }, {"b", "b.z", "c", "d", "a", "a.x", "a.y", "n.a_id", "n.w", "e"}},
  };
  ASSERT_TRUE(db->exec("INSERT INTO c VALUES (?)", 9));  // the statement cached before its new trigger
  ASSERT_TRUE(db->exec("DELETE FROM c WHERE id = 9"));
  for (const Case& k : cases) {
    const auto before = counts();
    k.write();
    const auto after = counts();
    for (size_t i = 0; i < names.size(); ++i) {
      const bool moved = std::find(k.moved.begin(), k.moved.end(), names[i]) != k.moved.end();
      EXPECT_EQ(after[i] > before[i], moved) << k.what << ": " << names[i];
      EXPECT_GE(after[i], before[i]) << k.what << ": " << names[i];
    }
  }
  // A schema change moves every count; several names sum theirs.
  const auto before = counts();
  const uint64_t both = db->changesOf({"a.x", "d"});
  ASSERT_TRUE(db->exec("DROP TABLE e"));
  const auto after = counts();
  for (size_t i = 0; i < names.size(); ++i) EXPECT_GT(after[i], before[i]) << names[i];
  EXPECT_GT(db->changesOf({"a.x", "d"}), both);
  EXPECT_FALSE(db->query("SELECT * FROM e"));
  // So does switching foreign keys (without them a DELETE may empty a table unseen).
  ASSERT_TRUE(db->exec("PRAGMA foreign_keys = 1"));
  const auto switched = counts();
  for (size_t i = 0; i < names.size(); ++i) EXPECT_GT(switched[i], after[i]) << names[i];
}

// The rows written since a mark, as the update hook tells them: each kind of write names the
// rows it wrote (a trigger's and a foreign-key action's included), and a write whose rows are
// not all known gives none.
TEST_F(Cache, RowsWrittenSinceAMark) {
  ASSERT_TRUE(db->exec(
      "CREATE TABLE r (id INTEGER PRIMARY KEY, x INTEGER);"
      "CREATE TABLE kid (id INTEGER PRIMARY KEY, r_id INTEGER REFERENCES r(id) ON DELETE CASCADE);"
      "CREATE TABLE q (id INTEGER PRIMARY KEY);"
      "CREATE TRIGGER q_made AFTER INSERT ON q BEGIN UPDATE r SET x = NEW.id WHERE id = NEW.id; END;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 700) INSERT INTO r SELECT i, 0 FROM n;"
      "INSERT INTO kid VALUES (1, 9), (2, 9), (3, 10);"));
  using Ids = std::optional<std::vector<int64_t>>;
  // The rows named, sorted, and whether one was deleted.
  auto named = [&](const char* table, uint64_t mark) -> std::pair<Ids, bool> {
    std::optional<TableRows> got = db->rowsWrittenSince(table, mark);
    if (!got) return {std::nullopt, false};
    std::sort(got->ids.begin(), got->ids.end());
    return {got->ids, got->removed};
  };
  struct Case {
    const char* what;
    std::function<void()> write;
    const char* table;
    Ids rows;
    bool removed = false;  // one of them deleted
  };
  const Case cases[] = {
      {"nothing", [] {}, "r", std::vector<int64_t>{}},
      {"an update", [&] { ASSERT_TRUE(db->exec("UPDATE r SET x = 1 WHERE id IN (2, 3)")); }, "r", std::vector<int64_t>{2, 3}},
      {"a trigger's", [&] { ASSERT_TRUE(db->exec("INSERT INTO q VALUES (5)")); }, "r", std::vector<int64_t>{5}},
      {"a transaction's", [&] {
         ASSERT_TRUE(inTx(*db, [&](Tx& tx) -> Result<void> {
           if (auto w = tx.exec("UPDATE r SET x = 2 WHERE id = 7"); !w) return std::unexpected(w.error());
           return asVoid(tx.exec("UPDATE r SET x = 2 WHERE id = 8"));
         }));
       }, "r", std::vector<int64_t>{7, 8}},
      {"a delete's cascade", [&] { ASSERT_TRUE(db->exec("DELETE FROM r WHERE id = 9")); }, "kid", std::vector<int64_t>{1, 2}, true},
      {"another table's", [&] { ASSERT_TRUE(db->exec("UPDATE kid SET r_id = 10 WHERE id = 3")); }, "r", std::vector<int64_t>{}},
      {"a row added", [&] { ASSERT_TRUE(db->exec("INSERT INTO kid VALUES (4, 10)")); }, "kid", std::vector<int64_t>{4}},
      // A table that a foreign key names is emptied row by row; one that none names at once,
      // which the hook does not see.
      {"a table emptied that a foreign key names", [&] { ASSERT_TRUE(db->exec("DELETE FROM kid")); }, "kid",
       std::vector<int64_t>{3, 4}, true},
      {"a table emptied that no foreign key names", [&] { ASSERT_TRUE(db->exec("DELETE FROM q")); }, "q",
       std::vector<int64_t>{}},
      {"too many in one write", [&] { ASSERT_TRUE(db->exec("UPDATE r SET x = 3")); }, "r", std::nullopt},
      {"a schema change", [&] { ASSERT_TRUE(db->exec("CREATE TABLE later (v INTEGER)")); }, "r", std::nullopt},
  };
  for (const Case& k : cases) {
    const uint64_t mark = db->writeMark();
    k.write();
    const auto [got, removed] = named(k.table, mark);
    EXPECT_EQ(got, k.rows) << k.what;
    EXPECT_EQ(removed, k.removed) << k.what;
  }
  // Marks add up; a mark older than what the log keeps gives none.
  const uint64_t mark = db->writeMark();
  ASSERT_TRUE(db->exec("UPDATE r SET x = 4 WHERE id = 20"));
  ASSERT_TRUE(db->exec("DELETE FROM r WHERE id = 21"));
  EXPECT_EQ(named("r", mark), std::pair(Ids(std::vector<int64_t>{20, 21}), true));
  for (int i = 0; i < 1100; ++i) ASSERT_TRUE(db->exec("UPDATE r SET x = 5 WHERE id = 22"));
  EXPECT_EQ(named("r", mark).first, std::nullopt);
}

// The counts move only once a write is what readers see: a load that reads them first and keeps
// what it read under them never keeps what a transaction had not committed.
TEST_F(Cache, ChangesOfMoveOnlyOnceAWriteEnds) {
  const uint64_t gen = db->changesOf({"t"});
  auto tx = db->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(insert(*tx, 1, "a"));
  EXPECT_EQ(db->changesOf({"t"}), gen);
  ASSERT_TRUE(tx->commit());
  EXPECT_GT(db->changesOf({"t"}), gen);
}

TEST(KeyLocks, OneKeyAtATimeAndNothingLeft) {
  KeyLocks locks;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto release = locks.lock("tv:1399");
        int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::yield();
        --inside;
        release();
      }
    });
  // Another key is held at the same time.
  auto other = locks.lock("tv:1400");
  for (auto& t : ts) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(locks.size(), 1u);
  other();
  other();  // a second call does nothing
  EXPECT_EQ(locks.size(), 0u);
  // The same key waits for its holder.
  auto first = locks.lock("movie:603");
  auto waiter = std::async(std::launch::async, [&] { auto r = locks.lock("movie:603"); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(locks.size(), 1u);
  first();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(locks.size(), 0u);
}

TEST_F(Cache, OnceForRunsUntilTheMarkerHoldsTheValue) {
  int runs = 0;
  auto repair = [&] {
    ++runs;
    return true;
  };
  onceFor(*db, "direct_recopy", "1", repair);
  onceFor(*db, "direct_recopy", "1", repair);
  EXPECT_EQ(runs, 1);
  // A new expected value runs it again and stores that value.
  onceFor(*db, "direct_recopy", "2", repair);
  EXPECT_EQ(runs, 2);
  std::string stored;
  ASSERT_TRUE(getSetting(*db, "direct_recopy", stored));
  EXPECT_EQ(stored, "2");
  std::string raw;
  ASSERT_TRUE(db->queryRow("SELECT value FROM settings WHERE key = 'direct_recopy'").scan(raw));
  EXPECT_EQ(raw, "\"2\"");
  // A repair that fails leaves the marker as it was.
  onceFor(*db, "direct_recopy", "3", [&] {
    ++runs;
    return false;
  });
  EXPECT_EQ(runs, 3);
  ASSERT_TRUE(getSetting(*db, "direct_recopy", stored));
  EXPECT_EQ(stored, "2");
  // A store that fails is logged and the repair runs again next time.
  dbtest::LogCapture log;
  ASSERT_TRUE(db->exec("CREATE TRIGGER frozen BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT, 'frozen'); END"));
  onceFor(*db, "direct_recopy", "4", repair);
  onceFor(*db, "direct_recopy", "4", repair);
  EXPECT_EQ(runs, 5);
  EXPECT_EQ(log.matching("A write failed").size(), 2u);
}

}  // namespace

