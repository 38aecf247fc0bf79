// The database handle beside plain SQLite on the same file and settings: single-row writes
// while eight readers read, reads during a long transaction, and sorting by the UNICODE
// collation against BINARY.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "db/collate.h"
#include "db/db.h"
#include "db/read.h"

namespace {

using namespace brindel::db;
namespace fs = std::filesystem;

// Every file lands in one directory, made by mkdtemp on the first call and kept for the whole
// process. mkdtemp fills in the X's in place, so it needs the writable string t. A repeated name
// gives the same file again.
std::string tempFile(const std::string& name) {
  static std::string dir = [] {
    std::string t = (fs::temp_directory_path() / "brindel-db-bench-XXXXXX").string();
    return std::string(::mkdtemp(t.data()));
  }();
  return dir + "/" + name;
}

// A plain connection with the handle's writer (or reader) settings.
sqlite3* rawOpen(const std::string& path, bool reader) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves the connection without a lock of its own, so each one must be used by one
  // thread at a time.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  const char* common =
      "PRAGMA journal_mode = WAL; PRAGMA busy_timeout = 10000; PRAGMA foreign_keys = 1; PRAGMA synchronous = NORMAL;"
      "PRAGMA mmap_size = 2147418112; PRAGMA temp_store = 2;";
  sqlite3_exec(db, common, nullptr, nullptr, nullptr);
  // A negative cache_size counts KiB: about 4 MB for a reader, 16 MB for the writer. With
  // wal_autocheckpoint at 0 the writer's commits never stop to checkpoint, so that cost stays out
  // of the timed writes.
  sqlite3_exec(db,
               reader ? "PRAGMA query_only = 1; PRAGMA cache_size = -4000;"
                      : "PRAGMA wal_autocheckpoint = 0; PRAGMA journal_size_limit = 67108864; PRAGMA cache_size = -16000;",
               nullptr, nullptr, nullptr);
  return db;
}

// Leaves ids 1 to 10000 in place. The benchmark library may call a function several times while it
// settles the iteration count, and the file outlives each call, so both statements must do no harm
// when repeated.
void prepareRows(DB& db) {
  (void)db.exec("CREATE TABLE IF NOT EXISTS kv (id INTEGER PRIMARY KEY, v TEXT)");
  (void)db.exec("INSERT OR IGNORE INTO kv(id, v) WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 10000) SELECT n, 'value ' || n FROM s");
}

// Eight threads reading single rows until told to stop.
struct Readers {
  // Relaxed order is enough for both atomics: they pass no other data between threads.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> ts;
  template <class F>
  explicit Readers(F read) {
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([this, read, i] {
        // Starting points 997 apart keep the threads on different rows: thread 0 begins at id 1,
        // thread 7 at 6980. The modulo then wraps 10000 back to id 1, so each read finds a
        // prepared row.
        int64_t id = i * 997;
        while (!stop.load(std::memory_order_relaxed)) {
          read(id++ % 10000 + 1);
          reads.fetch_add(1, std::memory_order_relaxed);
        }
      });
  }
  // The join must come before anything that read captured by reference goes away. The callers hold
  // Readers in an inner block for this reason, and close their connections after it.
  ~Readers() {
    stop = true;
    for (auto& t : ts) t.join();
  }
};

// (a) single-row writes through Exec while eight readers read.
void BM_HandleWritesWithReaders(benchmark::State& state) {
  auto db = *open(tempFile("a-handle.db"));
  prepareRows(*db);
  {
    Readers readers([&](int64_t id) {
      std::string v;
      (void)db->queryRow("SELECT v FROM kv WHERE id = ?", id).scan(v);
    });
    // Writes start past the prepared rows: ids 20000 to 49999 come first, then 0 and up. Only
    // after some 30,000 writes in a run do they reach the rows being read.
    int64_t n = 20000;
    for (auto _ : state) {
      auto r = db->exec("INSERT INTO kv(id, v) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET v = excluded.v", n++ % 50000, "written");
      benchmark::DoNotOptimize(r);
    }
    // Taken inside the block, while the readers still exist. kIsRate divides the count by the
    // run's time.
    state.counters["reads/s"] = benchmark::Counter(static_cast<double>(readers.reads), benchmark::Counter::kIsRate);
  }
  state.SetItemsProcessed(state.iterations());
  (void)db->close();
}
// Wall time, since a write may spend time waiting that the thread's CPU time would not show.
BENCHMARK(BM_HandleWritesWithReaders)->UseRealTime()->MinTime(2);

void BM_RawWritesWithReaders(benchmark::State& state) {
  std::string path = tempFile("a-raw.db");
  {
    // The handle creates the same rows, then closes, so the timed part runs on plain connections.
    auto db = *open(path);
    prepareRows(*db);
    (void)db->close();
  }
  sqlite3* w = rawOpen(path, false);
  std::vector<sqlite3*> rs;
  for (int i = 0; i < 8; ++i) rs.push_back(rawOpen(path, true));
  std::atomic<int> next{0};
  {
    Readers readers([&](int64_t id) {
      // Each reader thread claims one connection on its first read and prepares its statement
      // once. There are eight connections for eight threads, so a higher thread count in Readers
      // needs more of them here. Each run starts new threads, which claim that run's connections.
      thread_local sqlite3* c = rs[next++];
      thread_local sqlite3_stmt* st = [] {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v3(c, "SELECT v FROM kv WHERE id = ?", -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        return s;
      }();
      sqlite3_bind_int64(st, 1, id);
      if (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
      // Resetting ends the statement's read transaction, so the next read sees newer commits, and
      // it allows the next bind. The column text is valid only until this call.
      sqlite3_reset(st);
    });
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v3(w, "INSERT INTO kv(id, v) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET v = excluded.v", -1,
                       SQLITE_PREPARE_PERSISTENT, &ins, nullptr);
    int64_t n = 20000;
    for (auto _ : state) {
      sqlite3_bind_int64(ins, 1, n++ % 50000);
      sqlite3_bind_text(ins, 2, "written", -1, SQLITE_STATIC);
      // No transaction is open, so each step commits its own row, as each exec does in the
      // handle's benchmark.
      benchmark::DoNotOptimize(sqlite3_step(ins));
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    state.counters["reads/s"] = benchmark::Counter(static_cast<double>(readers.reads), benchmark::Counter::kIsRate);
  }
  state.SetItemsProcessed(state.iterations());
  // Reader statements are finalized with their connections (close_v2).
  for (auto* r : rs) sqlite3_close_v2(r);
  sqlite3_close_v2(w);
}
BENCHMARK(BM_RawWritesWithReaders)->UseRealTime()->MinTime(2);

// Writes alone, with and without the slow-write watch the server installs.
void BM_HandleWrites(benchmark::State& state) {
  OpenOptions opts;
  // The callback is empty: argument 1 measures the cost of watching the writes, not of handling a
  // slow one.
  if (state.range(0)) opts.onSlowWrite = [](std::string_view, brindel::base::Duration) {};
  auto db = *open(tempFile(state.range(0) ? "w-watched.db" : "w-plain.db"), opts);
  prepareRows(*db);
  int64_t n = 20000;
  for (auto _ : state) {
    auto r = db->exec("INSERT INTO kv(id, v) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET v = excluded.v", n++ % 50000, "written");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  (void)db->close();
}
BENCHMARK(BM_HandleWrites)->Arg(0)->Arg(1)->UseRealTime();

void BM_RawWrites(benchmark::State& state) {
  std::string path = tempFile("w-raw.db");
  {
    auto db = *open(path);
    prepareRows(*db);
    (void)db->close();
  }
  sqlite3* w = rawOpen(path, false);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v3(w, "INSERT INTO kv(id, v) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET v = excluded.v", -1,
                     SQLITE_PREPARE_PERSISTENT, &ins, nullptr);
  int64_t n = 20000;
  for (auto _ : state) {
    sqlite3_bind_int64(ins, 1, n++ % 50000);
    sqlite3_bind_text(ins, 2, "written", -1, SQLITE_STATIC);
    benchmark::DoNotOptimize(sqlite3_step(ins));
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_close_v2(w);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWrites)->UseRealTime();

// (b) reads on the readers while a long transaction holds the writer.
void BM_HandleReadsDuringBegin(benchmark::State& state) {
  // All benchmark threads enter this function, but a static is initialized once while the others
  // wait, so they share one handle and one open transaction.
  static auto db = [] {
    auto d = *open(tempFile("b-handle.db"));
    prepareRows(*d);
    return d;
  }();
  // The transaction is never committed, so the readers keep getting the old values of ids below
  // 5000. Declared after db, it is destroyed before it.
  static Result<Tx> tx = [] {
    auto t = db->begin();
    (void)t->exec("UPDATE kv SET v = 'uncommitted' WHERE id < 5000");
    return t;
  }();
  int64_t id = state.thread_index() * 1000;
  for (auto _ : state) {
    std::string v;
    benchmark::DoNotOptimize(db->queryRow("SELECT v FROM kv WHERE id = ?", id++ % 10000 + 1).scan(v));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleReadsDuringBegin)->Threads(1)->Threads(8)->UseRealTime();

void BM_RawReadsDuringBegin(benchmark::State& state) {
  static std::string path = [] {
    std::string p = tempFile("b-raw.db");
    auto d = *open(p);
    prepareRows(*d);
    (void)d->close();
    return p;
  }();
  static sqlite3* writer = [] {
    sqlite3* w = rawOpen(path, false);
    // IMMEDIATE takes the write lock at once, and the transaction stays open because writer is
    // never closed here.
    sqlite3_exec(w, "BEGIN IMMEDIATE; UPDATE kv SET v = 'uncommitted' WHERE id < 5000;", nullptr, nullptr, nullptr);
    return w;
  }();
  benchmark::DoNotOptimize(writer);
  // Each thread opens its own connection and prepares its statement before the timed loop.
  sqlite3* c = rawOpen(path, true);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v3(c, "SELECT v FROM kv WHERE id = ?", -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  int64_t id = state.thread_index() * 1000;
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, id++ % 10000 + 1);
    if (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(c);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawReadsDuringBegin)->Threads(1)->Threads(8)->UseRealTime();

// (c) sorting 100,000 titles by UNICODE against BINARY.
std::shared_ptr<DB> titles() {
  static auto db = [] {
    auto d = *open(tempFile("c.db"));
    (void)d->exec("CREATE TABLE titles (id INTEGER PRIMARY KEY, title TEXT)");
    const std::vector<std::string> words = {"the", "Night", "of", "Émile", "Œuvre", "Straße", "Zoë", "Łódź", "apple",
                                            "Banana", "return", "Ærø", "Москва", "Αθήνα", "東京", "서울", "King",
                                            "queen", "Amélie", "Ñandú", "über", "Çà", "river", "Last"};
    // A fixed seed gives both sorts, and repeated runs of one build, the same titles.
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> pick(0, words.size() - 1), len(1, 4);
    // One transaction for all the inserts; otherwise each of the 100,000 would commit separately.
    auto tx = d->begin();
    for (int i = 0; i < 100000; ++i) {
      std::string t;
      // len is drawn once per title, giving one to four words, with a space before each but the
      // first.
      for (size_t n = len(rng); n > 0; --n) t += (t.empty() ? "" : " ") + words[pick(rng)];
      (void)tx->exec("INSERT INTO titles(title) VALUES (?)", t);
    }
    (void)tx->commit();
    return d;
  }();
  return db;
}

// The title column has no index, so each iteration sorts the whole table. The two callers differ
// only in collation, so the gap between their times is the cost of comparing.
void sortBy(benchmark::State& state, const char* sql) {
  auto db = titles();
  for (auto _ : state) {
    int64_t n = 0;
    for (Rows& r : rowsOf(*db, sql)) {
      benchmark::DoNotOptimize(r.text(0));
      ++n;
    }
    // A query that stopped early would look fast, so a wrong row count marks the run as failed.
    if (n != 100000) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
void BM_SortUnicode(benchmark::State& state) { sortBy(state, "SELECT title FROM titles ORDER BY title COLLATE UNICODE"); }
void BM_SortBinary(benchmark::State& state) { sortBy(state, "SELECT title FROM titles ORDER BY title COLLATE BINARY"); }
BENCHMARK(BM_SortUnicode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortBinary)->Unit(benchmark::kMillisecond);

// The collation alone on common pairs.
void BM_CompareASCII(benchmark::State& state) {
  // Case aside, this pair differs only in its last letter, so a comparison that ignores case has
  // to walk the whole string.
  for (auto _ : state) benchmark::DoNotOptimize(brindel::db::compare("The Night of the Hunter", "the night of the hunted"));
}
void BM_CompareLatin(benchmark::State& state) {
  // Case, accents and the Œ ligature against "oe" all differ here.
  for (auto _ : state) benchmark::DoNotOptimize(brindel::db::compare("Émile et l'Œuvre", "emile et l'oeuvre"));
}
void BM_CompareGeneral(benchmark::State& state) {
  // The first two characters match, so the third decides.
  for (auto _ : state) benchmark::DoNotOptimize(brindel::db::compare("東京物語", "東京暮色"));
}
BENCHMARK(BM_CompareASCII);
BENCHMARK(BM_CompareLatin);
BENCHMARK(BM_CompareGeneral);

}  // namespace
