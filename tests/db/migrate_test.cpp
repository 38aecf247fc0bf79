/*
 * Checks the upgrade of a database through its numbered migration files, and the settings table
 * read and written through the same handle. The upgrade tests share one path: makeAt builds a file
 * at an older version, a raw connection puts in rows as that version would hold them, and a normal
 * open then runs the remaining files over them. HookRecorder supplies the open options whose
 * callbacks note what the upgrade asked for, so a test can compare the calls with the rows left
 * behind. Raw connections go round the DB class, and those that prepare a file are scoped to end
 * before it is opened again. The settings tests follow the write counter and the number of SELECTs
 * to show when a remembered value is read anew.
 */
#include "db/migrate.h"
#include "db/settings.h"

#include <fstream>
#include <iterator>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/tx.h"
#include "fixture.h"

namespace {

using namespace brindel::db;
using dbtest::FileSet;
using dbtest::TempDir;

// Makes a database at the given version by running the files up to it.
void makeAt(const std::string& path, int64_t version) {
  // Declared before db, so the file system lent as a bare pointer outlives the handle that reads
  // it.
  FileSet upTo(version);
  auto db = dbtest::mustOpen(path, {.migrations = upTo.fs.get()});
  // A failed ASSERT returns from this helper alone; the calling test is marked failed but runs on.
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->close());
}

// Reads the version without opening the file through DB, which would start the upgrade and change
// the answer. An empty schema_version gives 0, since MAX over no rows is NULL.
int64_t versionAt(const std::string& path) {
  dbtest::RawConn raw(path);
  return raw.integer("SELECT COALESCE(MAX(version), 0) FROM schema_version");
}

// The callbacks made by options() hold a pointer to this object, so it must stay where it is and
// outlive the database opened with them. The tests declare it before the handle for that reason.
// One recorder may serve several opens; its lists then keep growing.
struct HookRecorder {
  std::vector<std::pair<int64_t, int64_t>> calls;
  std::vector<int64_t> compactions;
  // Options whose hooks record into this recorder.
  OpenOptions options() {
    OpenOptions o;
    // The call is noted before anything can fail, so a refused upgrade still leaves its entry.
    // After that come the failure asked for, the read, the write and the copy, and an error from
    // the write or the copy goes back to the upgrade.
    o.beforeUpgrade = [this](DB& tmp, int64_t from, int64_t to) -> brindel::base::Result<void> {
      calls.emplace_back(from, to);
      if (failWith) return std::unexpected(brindel::base::Error(*failWith));
      // What the server's hook does: read, write a setting, copy the file.
      std::string seen;
      (void)getSetting(tmp, "marker", seen);
      // Stays an empty string when the database has no marker setting, as seen starts empty and a
      // missing key leaves its target alone.
      markerSeen = seen;
      if (auto r = setSetting(tmp, "upgraded_from", from); !r) return r;
      if (!backupTo.empty()) return tmp.backup(backupTo);
      return {};
    };
    o.onCompact = [this](int64_t mib) { compactions.push_back(mib); };
    return o;
  }
  // Unset lets the hook succeed; a text makes it fail with that text before it touches the
  // database.
  std::optional<std::string> failWith;
  // Where the hook copies the database; empty means it makes no copy.
  std::string backupTo;
  std::string markerSeen;
};

TEST(Migrate, EmbeddedFilesAreTheFixedList) {
  auto list = sortVersions(migrationFiles());
  // 25 to 183 is 159 numbers, less the five unused ones: 154. A new migration changes this count,
  // the last name, the loop below and the 183 and 154 expected in other tests.
  ASSERT_EQ(list.size(), 154u);
  EXPECT_EQ(list.front().name, "migrations/025_schema.sql");
  EXPECT_EQ(list.back().name, "migrations/183_next_auto.sql");
  // One file for each number from 025 to 183 but the five that were never used.
  std::vector<int64_t> want, got;
  for (int64_t v = 25; v <= 183; ++v)
    if (v != 123 && v != 124 && v != 171 && v != 178 && v != 179) want.push_back(v);
  // Taken in the order sortVersions gave, so the comparison catches a wrong order or a doubled
  // number as well as a gap.
  for (const auto& f : list) got.push_back(versionOf(f.name));
  EXPECT_EQ(got, want);
  // Each file does its step or says why it has none to do.
  for (const auto& f : list) EXPECT_EQ(f.data.find("empty until then"), std::string_view::npos) << f.name;
  std::vector<std::string> marked;
  // The files that ask for a compaction after them. Other tests rest on this list: a run from 100
  // still meets two of them (138 and 148), a run from 150 meets none.
  for (const auto& f : list)
    if (f.data.find("-- then: VACUUM") != std::string_view::npos) marked.emplace_back(f.name);
  EXPECT_EQ(marked, (std::vector<std::string>{"migrations/072_documents_apart.sql", "migrations/138_slim.sql",
                                              "migrations/148_cuts.sql"}));
  // The folder is skipped and leading zeros are no octal: 091 is 91. A name that does not begin
  // with a number gives 0.
  EXPECT_EQ(versionOf("migrations/091_torrents.sql"), 91);
  EXPECT_EQ(versionOf("x_notanumber.sql"), 0);
  EXPECT_EQ(versionOf("abc.sql"), 0);
}

TEST(Migrate, FreshDatabaseAsksNoBackupAndAtLatestRunsNothing) {
  TempDir dir;
  HookRecorder hooks;
  std::string path = dir.file("m.db");
  auto db = dbtest::mustOpen(path, hooks.options());
  ASSERT_TRUE(db);
  EXPECT_TRUE(hooks.calls.empty());
  EXPECT_TRUE(hooks.compactions.empty());  // too small to compact
  // One row for each file that ran, so a new database goes through the whole list rather than
  // being stamped with the last version.
  auto stamps = queryCol<int64_t>(*db, "SELECT applied_at FROM schema_version");
  ASSERT_EQ(stamps.size(), 154u);
  ASSERT_TRUE(db->close());
  // Reopening at 183: nothing runs, no backup.
  auto again = dbtest::mustOpen(path, hooks.options());
  ASSERT_TRUE(again);
  // The recorder is the one from the first open, so an empty list here speaks for both opens.
  EXPECT_TRUE(hooks.calls.empty());
  int64_t n = 0;
  ASSERT_TRUE(again->queryRow("SELECT COUNT(*) FROM schema_version").scan(n));
  EXPECT_EQ(n, 154);
  ASSERT_TRUE(again->close());
}

// A database one step past the newest file (184) is refused and left as it was, byte for byte;
// one far past it too.
TEST(Migrate, NewerDatabaseIsRefusedAndLeftAlone) {
  for (int64_t newer : {184, 289}) {
    TempDir dir;
    std::string path = dir.file("newer.db");
    // The file is complete at 183 first, so the extra version row is the one thing that makes it
    // too new.
    makeAt(path, 183);
    {
      dbtest::RawConn raw(path);
      ASSERT_EQ(raw.exec("INSERT INTO schema_version VALUES (" + std::to_string(newer) + ", 1)"), SQLITE_OK);
      // Settings are stored as JSON, hence the double quotes inside the SQL literal.
      ASSERT_EQ(raw.exec("INSERT INTO settings VALUES ('k', '\"v\"')"), SQLITE_OK);
    }
    // Reads the whole file anew at each call, in binary mode so that no byte is translated.
    auto bytes = [&] {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytes();
    HookRecorder hooks;
    // Plain open, not mustOpen, because the refusal is the result wanted.
    auto db = open(path, hooks.options());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "the database was updated by a newer Brindel (its version is " +
                                        std::to_string(newer) +
                                        ", this one knows up to 183), so it was left as it is. Install the newer "
                                        "Brindel again, or restore a backup made before that update");
    EXPECT_TRUE(hooks.calls.empty());
    EXPECT_TRUE(hooks.compactions.empty());
    // Compared inside EXPECT_TRUE so that a mismatch prints the version and not two whole database
    // files.
    EXPECT_TRUE(bytes() == before) << newer << ": the file changed";
    dbtest::RawConn raw(path);
    // The 154 rows of a full run and the one put in by hand.
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM schema_version"), 155);
    EXPECT_EQ(raw.text("SELECT value FROM settings WHERE key = 'k'"), "\"v\"");
  }
}

TEST(Migrate, OlderDatabaseIsBackedUpThroughTheHookThenUpgraded) {
  TempDir dir;
  std::string path = dir.file("old.db");
  makeAt(path, 150);
  {
    dbtest::RawConn raw(path);
    // Written at 150 and read back by the hook, which shows that the hook gets the old database
    // with its data and before any new file has run.
    ASSERT_EQ(raw.exec("INSERT INTO settings VALUES ('marker', '\"at 150\"')"), SQLITE_OK);
  }
  HookRecorder hooks;
  hooks.backupTo = dir.file("brindel-before-v183.db");
  auto db = dbtest::mustOpen(path, hooks.options());
  ASSERT_TRUE(db);
  // One call for the whole run, with the version found and the version aimed at, not one call for
  // each file.
  EXPECT_EQ(hooks.calls, (std::vector<std::pair<int64_t, int64_t>>{{150, 183}}));
  EXPECT_EQ(hooks.markerSeen, "at 150");
  EXPECT_TRUE(hooks.compactions.empty());  // 151 onwards asks for no compaction
  auto ran = queryCol<int64_t>(*db, "SELECT version FROM schema_version WHERE version > 150 ORDER BY version");
  // 183 - 150 is 33 numbers, less the three unused ones in that range.
  EXPECT_EQ(ran.size(), 30u);  // 151..183 without 171, 178 and 179
  EXPECT_EQ(ran.front(), 151);
  EXPECT_EQ(ran.back(), 183);
  int64_t from = 0;
  // The hook wrote this before the first file, so the value must also come through the 30
  // migrations that followed.
  EXPECT_TRUE(getSetting(*db, "upgraded_from", from));
  EXPECT_EQ(from, 150);
  ASSERT_TRUE(db->close());
  // The copy was taken before the upgrade.
  EXPECT_EQ(versionAt(hooks.backupTo), 150);
}

TEST(Migrate, FailingHookStopsBeforeTheFirstFile) {
  TempDir dir;
  std::string path = dir.file("hook.db");
  makeAt(path, 150);
  HookRecorder hooks;
  // The hook's own words must come back at the end of the error that open returns, after the
  // sentence about the missing backup.
  hooks.failWith = "no room for the copy";
  auto db = open(path, hooks.options());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(),
            "the database was not backed up before its update to version 183, so it was left as it was: no room for "
            "the copy");
  // Still 150: the hook is asked before file 151 runs, so its failure costs no half-done upgrade.
  EXPECT_EQ(versionAt(path), 150);
}

TEST(Migrate, FailingFileLeavesTheLastCommittedOne) {
  TempDir dir;
  std::string path = dir.file("fail.db");
  // The limit, 1 << 30, lies far above 183 and so cuts off nothing; one file is replaced by a
  // broken one. Its first statement is valid on purpose: the table it creates shows whether the
  // file is undone as a whole when the second statement fails.
  FileSet broken(1 << 30, {{"160_admin_speed.sql", "CREATE TABLE half (a);\nTHIS IS NOT SQL;"}});
  auto db = open(path, {.migrations = broken.fs.get()});
  ASSERT_FALSE(db);
  // rfind with position 0 can match at the start alone, so this tests a prefix and leaves the rest
  // of SQLite's message free.
  EXPECT_EQ(db.error().message().rfind("migration 160_admin_speed.sql: near \"THIS\": syntax error", 0), 0u)
      << db.error().message();
  // Each file commits by itself: the ones up to 159 stay, and 160 leaves no version row.
  EXPECT_EQ(versionAt(path), 159);
  {
    dbtest::RawConn raw(path);
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'half'"), 0);  // rolled back whole
  }
  // The next start goes on from 160, backing the database up first.
  HookRecorder hooks;
  // Opened with the built-in files, where 160 is whole again.
  auto fixed = dbtest::mustOpen(path, hooks.options());
  ASSERT_TRUE(fixed);
  // From 159 and not from 0: after a failed first run the file counts as an older database, so the
  // hook is asked this time although a new database does not ask it.
  EXPECT_EQ(hooks.calls, (std::vector<std::pair<int64_t, int64_t>>{{159, 183}}));
  ASSERT_TRUE(fixed->close());
  EXPECT_EQ(versionAt(path), 183);
}

TEST(Migrate, RunFromOneHundredCompactsABigDatabase) {
  TempDir dir;
  std::string path = dir.file("big.db");
  // From 100 the run passes 138 and 148, both marked for a compaction, but not 072.
  makeAt(path, 100);
  {
    dbtest::RawConn raw(path);
    ASSERT_EQ(raw.exec("CREATE TABLE fill (b BLOB)"), SQLITE_OK);
    // Makes the file big enough for the compaction, which the small databases of the other tests
    // do not get.
    ASSERT_EQ(raw.exec("INSERT INTO fill VALUES (zeroblob(70000000))"), SQLITE_OK);
  }
  HookRecorder hooks;
  auto db = dbtest::mustOpen(path, hooks.options());
  ASSERT_TRUE(db);
  EXPECT_EQ(hooks.calls.size(), 1u);
  ASSERT_EQ(hooks.compactions.size(), 1u);  // once, though two files of the run asked
  // 70000000 bytes / 1048576 is 66.7, so the blob alone accounts for 66 whole MiB; the other
  // tables can only add to it.
  EXPECT_GE(hooks.compactions[0], 66);
  ASSERT_TRUE(db->close());
}

TEST(Settings, GetSetAndTheCounter) {
  TempDir dir;
  auto db = dbtest::mustOpen(dir.file("s.db"));
  ASSERT_TRUE(db);
  // A missing key keeps the defaults.
  brindel::base::Json rec = {{"max", 2}, {"hdr_refuse", false}};
  EXPECT_FALSE(getSetting(*db, "live", rec));
  EXPECT_EQ(rec["max"], 2);

  uint64_t v0 = db->settingsVersion();
  // Two writes of one key: the counter must move by two while the table keeps a single row with
  // the later value.
  ASSERT_TRUE(setSetting(*db, "live", brindel::base::Json{{"max", 4}}));
  ASSERT_TRUE(setSetting(*db, "live", brindel::base::Json{{"max", 5}, {"note", "<b>&"}}));
  EXPECT_EQ(db->settingsVersion(), v0 + 2);
  int64_t rows = 0;
  std::string stored;
  ASSERT_TRUE(db->queryRow("SELECT COUNT(*), value FROM settings WHERE key = 'live'").scan(rows, stored));
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(stored, R"({"max":5,"note":"\u003cb\u003e\u0026"})");  // compact, escaped
  // The target brings its defaults and the stored object is laid over it: max goes from 2 to 5,
  // note is added, and hdr_refuse, which is not stored, stays true.
  brindel::base::Json got = {{"max", 2}, {"hdr_refuse", true}};
  EXPECT_TRUE(getSetting(*db, "live", got));
  EXPECT_EQ(got, (brindel::base::Json{{"max", 5}, {"hdr_refuse", true}, {"note", "<b>&"}}));  // defaults kept

  // Inside a transaction the value commits with it; a failed write still moves the counter.
  auto tx = db->begin();
  ASSERT_TRUE(tx);
  // setSetting takes a transaction as well as a handle; here it is rolled back, so the key must
  // not be found afterwards, neither in the table nor as a remembered value.
  ASSERT_TRUE(setSetting(*tx, "inside", std::string("1")));
  ASSERT_TRUE(tx->rollback());
  std::string inside;
  EXPECT_FALSE(getSetting(*db, "inside", inside));
  // Makes the next setSetting fail inside SQLite, whatever its value. It stays in place to the end
  // of the test, so later writes go to the other database.
  ASSERT_TRUE(db->exec("CREATE TRIGGER no_writes BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // Read after the trigger is made, so that statement cannot count towards the step of one
  // expected below.
  uint64_t v1 = db->settingsVersion();
  EXPECT_FALSE(setSetting(*db, "x", 1));
  EXPECT_EQ(db->settingsVersion(), v1 + 1);
  // Each handle counts its own writes: another database's settings leave this one's caches be.
  auto other = dbtest::mustOpen(dir.file("other.db"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(setSetting(*other, "live", brindel::base::Json{{"max", 1}}));
  EXPECT_EQ(db->settingsVersion(), v1 + 1);
  // Exactly 1 after one write: the count starts at zero for each handle, and the migrations run
  // while opening are not in it.
  EXPECT_EQ(other->settingsVersion(), 1u);
  // A value that does not decode into the target answers no.
  int64_t number = 9;
  // The stored value is an object and the target an integer. The target keeps its 9, so callers
  // may set a default first and ignore the answer.
  EXPECT_FALSE(getSetting(*db, "live", number));
  EXPECT_EQ(number, 9);
  ASSERT_TRUE(db->close());
}

// A value is read and decoded once while the counter stands still; any way of writing the
// settings table (SetSetting, a raw statement through the handle or in a transaction) is
// seen by the next read.
TEST(Settings, DecodedOnceUntilAnyWrite) {
  TempDir dir;
  // Captured by reference in the timing callback, so it is declared before the handle that may
  // call it.
  std::atomic<int> reads{0};
  // Counts by the start of the SQL text. If getSetting's query is worded differently, this prefix
  // must change with it, or the count stays at 0.
  auto timing = std::make_shared<StatementTiming>([&](std::string_view sql, std::chrono::nanoseconds) {
    if (sql.starts_with("SELECT value FROM settings")) ++reads;
  });
  auto opened = open(dir.file("s.db"), OpenOptions{.timing = timing});
  ASSERT_TRUE(opened);
  DB& db = **opened;
  // Switched on once the database is open, so the count begins with the test's own reads.
  timing->on = true;
  // Starts from -1, a value no case writes, so -1 means that the key was not found.
  auto value = [&] {
    int64_t v = -1;
    (void)getSetting(db, "n", v);
    return v;
  };
  EXPECT_EQ(value(), -1);
  EXPECT_EQ(value(), -1);
  EXPECT_EQ(reads.load(), 1) << "a missing key is remembered too";
  // The cases build on one another and must keep their order: the first creates the row, the two
  // updates need it to exist, and the delete takes it away, which brings the answer back to -1.
  struct Case {
    const char* name;
    std::function<void()> write;
    int64_t want;
  } cases[] = {
      {"SetSetting", [&] { ASSERT_TRUE(setSetting(db, "n", 1)); }, 1},
      {"a raw statement", [&] { ASSERT_TRUE(db.exec("UPDATE settings SET value = '2' WHERE key = 'n'")); }, 2},
      {"a transaction", [&] {
         // Written inside a transaction; the read follows after inTx has returned, when the change
         // is committed.
         ASSERT_TRUE(inTx(db, [](Tx& tx) { return asVoid(tx.exec("UPDATE settings SET value = '3' WHERE key = 'n'")); }));
       }, 3},
      {"a delete", [&] { ASSERT_TRUE(db.exec("DELETE FROM settings WHERE key = 'n'")); }, -1},
  };
  for (auto& c : cases) {
    c.write();
    // Taken after the write, so a SELECT the write itself might make is not counted. Of the two
    // reads that follow, the first must go to the table and the second must not.
    int before = reads.load();
    EXPECT_EQ(value(), c.want) << c.name;
    EXPECT_EQ(value(), c.want) << c.name;
    EXPECT_EQ(reads.load(), before + 1) << c.name;
  }
  ASSERT_TRUE(db.close());
}

}  // namespace

namespace {

// The column names of a table in their order, as PRAGMA table_info lists them.
std::vector<std::string> columnsOf(DB& db, const std::string& table) {
  return queryCol<std::string>(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid", table);
}

}  // namespace

TEST(Migrate, NewDatabaseHasTheAcquisitionTablesInTheirFinalForms) {
  TempDir dir;
  auto db = dbtest::mustOpen(dir.file("new.db"));
  ASSERT_TRUE(db);
  using Cols = std::vector<std::string>;
  // These tables are compared whole: a column that is added, dropped or moved by a later migration
  // has to be entered here too.
  const std::vector<std::pair<std::string, Cols>> tables = {
      {"quality_profiles", {"id", "name", "spec", "created_at"}},
      {"wanted_ignored", {"work_id"}},
      {"indexers", {"id", "name", "url", "api_key", "enabled", "caps", "error", "checked_at", "rss_at", "rss_error",
                    "created_at", "kind", "subs", "lang"}},
      {"release_blocklist", {"key", "title", "reason", "at"}},
      {"tracking_searches", {"work_id", "season", "episode", "tries", "last_at", "next_at"}},
      {"torrent_discards", {"torrent_id", "path"}},
      {"acq_log", {"id", "at", "kind", "work_id", "auto", "data"}},
      {"releases", {"id", "work_id", "season", "episode", "reason", "indexer_id", "via", "guid", "infohash", "title",
                    "link", "magnet", "size", "seeders", "published", "quality", "refused", "unsure", "better", "rank",
                    "state", "grab_id", "found_at", "seen_at", "numbering", "files", "leechers"}},
  };
  for (const auto& [table, cols] : tables) EXPECT_EQ(columnsOf(*db, table), cols) << table;
  // Tables that later steps widen: what this part of the schema lays is there, in order.
  auto startsWith = [&](const std::string& table, const Cols& want) {
    Cols got = columnsOf(*db, table);
    // Cuts off what later steps appended, so torrents, with 22 columns, is compared by its first
    // 11. A table with too few columns is not padded and therefore still fails.
    got.resize(std::min(got.size(), want.size()));
    EXPECT_EQ(got, want) << table;
  };
  startsWith("torrents",
             {"id", "name", "folder", "path", "state", "error", "size", "magnet", "peers", "added_at", "done_at"});
  startsWith("grabs", {"id", "torrent_id", "work_id", "season", "episodes", "reason", "title", "indexer_id", "guid",
                       "infohash", "size", "quality", "auto", "state", "detail", "added_at", "done_at", "numbering",
                       "version", "why", "verdict", "root"});
  Cols works = columnsOf(*db, "works");
  // Looked up by name alone; their place among the other columns of works does not matter here.
  for (const char* c : {"quality_locked", "quality_profile", "followed", "wanted", "acq_order"})
    EXPECT_NE(std::find(works.begin(), works.end(), c), works.end()) << c;
  // The query names the indexes it wants, so others may exist; a missing one shortens the list.
  // ORDER BY makes the result comparable with the sorted list below.
  auto indexes = queryCol<std::string>(*db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN "
                                            "('works_tracked', 'grabs_work', 'grabs_torrent', 'grabs_indexer', "
                                            "'releases_state', 'releases_grab', 'acq_log_at', 'acq_log_work') "
                                            "ORDER BY name");
  EXPECT_EQ(indexes, (Cols{"acq_log_at", "acq_log_work", "grabs_indexer", "grabs_torrent", "grabs_work",
                           "releases_grab", "releases_state", "works_tracked"}));
}

TEST(Migrate, ReleaseRowsAreRewrittenAndPrunedOnTheWayUp) {
  TempDir dir;
  std::string path = dir.file("old.db");
  makeAt(path, 113);
  {
    dbtest::RawConn raw(path);
    ASSERT_EQ(raw.exec("INSERT INTO works(id, kind, created_at, updated_at) VALUES (1, 'series', 0, 0)"), SQLITE_OK);
    // seeders 2 and -1 around the alive bound; '[]' stays; the pack refusal and the foreign
    // numbering go later (155, 159) unless a grab holds them.
    const char* rows[] = {
        "(1, 'a', 2, '[5,3]', '[]')", "(2, 'b', -1, '[7]', '[]')", "(3, 'c', 9, '[]', '[]')",
        "(4, 'd', 9, '[1]', '[{\"code\":\"pack\",\"arg\":\"\"}]')", "(5, 'e', 9, '[1]', '[{\"code\":\"size\"}]')"};
    // SQLite calls the columns of a bare VALUES list column1, column2 and so on. Selecting them
    // lets each row give its five telling values while the constants fill the rest.
    for (const char* r : rows)
      ASSERT_EQ(raw.exec(std::string("INSERT INTO releases(id, guid, seeders, rank, refused, work_id, reason, title, "
                                     "found_at, seen_at) SELECT column1, column2, column3, column4, column5, 1, "
                                     "'missing', 't', 0, 0 FROM (VALUES ") +
                         r + ")"),
                SQLITE_OK)
          << r;
  }
  {
    auto db = dbtest::mustOpen(path);
    ASSERT_TRUE(db);
    auto ranks = queryMap<int64_t, std::string>(*db, "SELECT id, rank FROM releases");
    // The rank gains a leading number taken from the seeders: 2 gives 0, while -1 and 9 give 1, so
    // [5,3] becomes [0,5,3] and [7] becomes [1,7]. Row 3 keeps its empty rank. Row 4 is gone for
    // its pack refusal; row 5, refused for its size, stays.
    EXPECT_EQ(ranks, (std::map<int64_t, std::string>{{1, "[0,5,3]"}, {2, "[1,7]"}, {3, "[]"}, {5, "[1,1]"}}));
    ASSERT_TRUE(db->close());
  }
  // A release read in a layout's numbering goes unless the series searches in that layout.
  TempDir dir2;
  std::string p2 = dir2.file("old.db");
  // One step before the file that prunes by numbering, so the rows below meet 159 just as they are
  // written.
  makeAt(p2, 158);
  {
    dbtest::RawConn raw(p2);
    // Series 1 searches in layout L1, series 2 in none.
    ASSERT_EQ(raw.exec("INSERT INTO works(id, kind, created_at, updated_at, acq_order) VALUES (1, 'series', 0, 0, "
                       "'L1'), (2, 'series', 0, 0, '')"),
              SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO releases(id, work_id, guid, numbering, reason, title, found_at, seen_at) VALUES "
                       "(1, 1, 'a', 'L1', 'missing', 't', 0, 0), (2, 1, 'b', 'L2', 'missing', 't', 0, 0), "
                       "(3, 2, 'c', 'L1', 'missing', 't', 0, 0), (4, 2, 'd', 'absolute', 'missing', 't', 0, 0)"),
              SQLITE_OK);
  }
  auto db = dbtest::mustOpen(p2);
  ASSERT_TRUE(db);
  // Row 1 matches its series' L1. Row 2 is in L2 and row 3 in a layout its series does not use, so
  // both go. Row 4 stays, as absolute is not a layout's numbering.
  EXPECT_EQ(queryCol<int64_t>(*db, "SELECT id FROM releases ORDER BY id"), (std::vector<int64_t>{1, 4}));
}

// The downloads' rows on the way up: the counters and turns added, a shared download that only
// failed to allocate its files ended as done, the day-long reasons become a week's, the turns
// of queued and seeding rows, any other state word failed; then the database holds the words.
TEST(Migrate, TorrentRowsOnTheWayUp) {
  TempDir dir;
  std::string path = dir.file("old.db");
  makeAt(path, 94);
  {
    dbtest::RawConn raw(path);
    ASSERT_EQ(raw.exec("INSERT INTO works(id, kind, created_at, updated_at) VALUES (1, 'movie', 0, 0)"), SQLITE_OK);
    // Each row differs in one thing that a later step looks at. The added_at values run from 7 to
    // 14, so the expected queued_at shows for each row that it was filled from its own added_at.
    ASSERT_EQ(raw.exec("INSERT INTO torrents(id, state, error, added_at) VALUES "
                       "('shared', 'failed', 'file allocation error: no space', 7), "
                       "('alone', 'failed', 'file allocation error: no space', 8), "
                       "('dead', 'failed', 'nothing received in a day of downloading: no source shares it any more', 9), "
                       "('nometa', 'failed', 'no source gave its metadata in a day', 10), "
                       "('gave', 'queued', NULL, 11), ('never', 'queued', NULL, 12), ('shares', 'seeding', NULL, 13), "
                       "('odd', 'paused', NULL, 14)"),
              SQLITE_OK);
    // The grabs tell the two allocation failures apart: shared has one that is done, so the
    // download ends as done with its error cleared; alone has a failed one and stays failed.
    ASSERT_EQ(raw.exec("INSERT INTO grabs(torrent_id, work_id, reason, title, state, added_at) VALUES "
                       "('shared', 1, 'new', 'x', 'done', 0), ('alone', 1, 'new', 'y', 'failed', 0)"),
              SQLITE_OK);
    // k1 carries a reason that is reworded; k2 carries one that must come through untouched.
    ASSERT_EQ(raw.exec("INSERT INTO release_blocklist(key, reason, at) VALUES "
                       "('k1', 'no source gave its metadata in a day', 0), ('k2', 'removed by the administrator', 0)"),
              SQLITE_OK);
  }
  // Queued rows whose turn had begun (started_at set, after 113) gave their place back.
  TempDir dir2;
  std::string p2 = dir2.file("old.db");
  makeAt(p2, 113);
  {
    dbtest::RawConn raw(p2);
    // The two queued rows differ in started_at alone: gave has 6 and must end with yielded 1,
    // never has NULL and must end with 0. The seeding row gets waits 1, and the unknown word
    // stopped becomes failed.
    ASSERT_EQ(raw.exec("INSERT INTO torrents(id, state, added_at, started_at) VALUES ('gave', 'queued', 5, 6), "
                       "('never', 'queued', 5, NULL), ('shares', 'seeding', 5, 6), ('odd', 'stopped', 5, NULL)"),
              SQLITE_OK);
  }
  auto up = dbtest::mustOpen(p2);
  ASSERT_TRUE(up);
  auto turns = queryMap<std::string, std::string>(*up, "SELECT id, state || ' ' || yielded || ' ' || waits FROM torrents");
  EXPECT_EQ(turns,
            (std::map<std::string, std::string>{
                {"gave", "queued 1 0"}, {"never", "queued 0 0"}, {"shares", "seeding 0 1"}, {"odd", "failed 0 0"}}))
      << "yielded and waits";
  auto db = dbtest::mustOpen(path);
  ASSERT_TRUE(db);
  // COALESCE is needed because || with a NULL gives NULL, which would lose the whole text for rows
  // without an error.
  auto rows = queryMap<std::string, std::string>(
      *db, "SELECT id, state || ' ' || COALESCE(error, '-') || ' ' || queued_at FROM torrents");
  EXPECT_EQ(rows,
            (std::map<std::string, std::string>{
                {"shared", "done - 7"},
                {"alone", "failed file allocation error: no space 8"},
                {"dead", "failed nothing received in a week of downloading: no source shares it any more 9"},
                {"nometa", "failed no source gave its metadata in a week 10"},
                {"gave", "queued - 11"},
                {"never", "queued - 12"},
                {"shares", "seeding - 13"},
                {"odd", "failed - 14"}}));
  auto reasons = queryMap<std::string, std::string>(*db, "SELECT key, reason FROM release_blocklist");
  EXPECT_EQ(reasons,
            (std::map<std::string, std::string>{{"k1", "no source gave its metadata in a week"},
                                                {"k2", "removed by the administrator"}}));
  // The full list in order, the appended columns at its end; a new column of torrents must be
  // added here.
  auto cols = columnsOf(*db, "torrents");
  EXPECT_EQ(cols, (std::vector<std::string>{"id", "name", "folder", "path", "state", "error", "size", "magnet", "peers",
                                            "added_at", "done_at", "downloaded", "uploaded", "down_secs", "up_secs",
                                            "started_at", "received_at", "idle_secs", "queued_at", "sent_at",
                                            "yielded", "waits"}));
  EXPECT_EQ(columnsOf(*db, "grabs").back(), "hand");
  // The upgrade mends old state words, and from then on the database refuses new ones by itself:
  // paused was accepted at version 94 and fails now.
  auto bad = db->exec("INSERT INTO torrents(id, state, added_at) VALUES ('x', 'paused', 0)");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("torrents: no such state"), std::string::npos) << bad.error().message();
}

// Stored documents are compressed on the way up and still read as the text they were; a
// remote worker's state outside the two the database then holds becomes idle.
TEST(Migrate, DocumentsAndWorkerStatesOnTheWayUp) {
  TempDir dir;
  std::string path = dir.file("old.db");
  makeAt(path, 137);
  // Neither document has a single quote in it, so both can be pasted into the SQL literals below
  // as they are.
  const std::string probe = R"({"streams":[{"index":0,"codec_type":"video"}],"format":{"duration":"12.5"}})";
  const std::string index = R"({"fragments":[[0,1024],[1024,2048]]})";
  {
    dbtest::RawConn raw(path);
    ASSERT_EQ(raw.exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('f1', 1, 0), ('f2', 1, 0)"), SQLITE_OK);
    // f2 has no probe, to show that a NULL is left as NULL and not compressed into something.
    ASSERT_EQ(raw.exec("INSERT INTO source_probes(fp, probe) VALUES ('f1', '" + probe + "'), ('f2', NULL)"), SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO media(id, fp, created_at, updated_at) VALUES (1, 'f1', 0, 0)"), SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO stores(id, path, position, created_at) VALUES (1, '/s', 0, 0)"), SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO stems(id, media_id, kind, pass, store_id, path, size, created_at) VALUES "
                       "(1, 1, 'video', 1, 1, 'a', 1, 0)"),
              SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO stem_idx(stem_id, idx) VALUES (1, '" + index + "')"), SQLITE_OK);
    ASSERT_EQ(raw.exec("INSERT INTO workers(id, name, token, state, created_at) VALUES (1, 'a', 't1', 'paused', 0), "
                       "(2, 'b', 't2', 'draining', 0)"),
              SQLITE_OK);
  }
  auto db = dbtest::mustOpen(path);
  ASSERT_TRUE(db);
  // Reads each document twice over: probe must give the old text, while the type of zprobe shows
  // that a blob is what is stored. For f2 typeof answers with the word null, hence "- null".
  auto probes = queryMap<std::string, std::string>(
      *db, "SELECT fp, COALESCE(probe, '-') || ' ' || COALESCE(typeof(zprobe), '-') FROM source_probes");
  EXPECT_EQ(probes, (std::map<std::string, std::string>{{"f1", probe + " blob"}, {"f2", "- null"}}));
  auto idx = queryMap<int64_t, std::string>(*db, "SELECT stem_id, idx || ' ' || typeof(zidx) FROM stem_idx");
  EXPECT_EQ(idx, (std::map<int64_t, std::string>{{1, index + " blob"}}));
  auto workers = queryMap<int64_t, std::string>(*db, "SELECT id, state FROM workers");
  // paused is not one of the two states kept and becomes idle; draining is one and is left alone.
  EXPECT_EQ(workers, (std::map<int64_t, std::string>{{1, "idle"}, {2, "draining"}}));
  // The same word that the old version accepted is now refused on an update too, with a message
  // that names the two states.
  auto bad = db->exec("UPDATE workers SET state = 'paused' WHERE id = 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("workers.state: idle or draining"), std::string::npos);
}
