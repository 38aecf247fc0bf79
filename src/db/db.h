// The database handle: one SQLite file in WAL mode with a writer pool of one connection and
// eight read-only readers. Every statement that writes goes to the writer, one caller at a
// time in the order they asked (the write turn); every plain read goes to a reader and never
// waits for a write. The handle also runs checkpoints on a connection of its own, writes
// consistent copies (Backup) and compacts the file.
//
// Statements run to their end: none of these calls takes a deadline or a cancellation.
// A handle is shared (std::shared_ptr) and used from many threads at once; docs/write-turn.md
// describes the turn and the watch.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/embed.h"
#include "base/error.h"
#include "db/pool.h"
#include "db/sqlite.h"

namespace brindel::db {

// The one operation shared by the handle and an open transaction.
class Execer {
 public:
  virtual ~Execer() = default;
  template <class... A>
  Result<ExecResult> exec(std::string_view sql, const A&... args) {
    const Value v[] = {Value(args)..., Value()};
    return execArgs(sql, Args(v, sizeof...(A)));
  }
  virtual Result<ExecResult> execArgs(std::string_view sql, Args args) = 0;
  // Raises the settings version counter of the database written through. The handle and a
  // transaction raise it themselves for every statement that names the settings table.
  virtual void settingsChanged() = 0;
};

// The settings version counter of one handle: raised by every SetSetting and committed inTx
// through it, read by the caches of decoded settings.
using SettingsCounter = std::atomic<uint64_t>;

// The decoded values of one handle's settings, each kept while the handle's counter stands
// still (getSetting's; migrate.cpp).
struct SettingMemo;
std::shared_ptr<SettingMemo> newSettingMemo();

// Whether a statement may write the settings table other than through SetSetting (a raw
// INSERT, UPDATE or DELETE): the handle then raises its counter as SetSetting does.
bool mentionsSettings(std::string_view sql);

// Exec, Query and QueryRow: what helpers that work inside or outside a transaction take.
class Dbtx : public Execer {
 public:
  template <class... A>
  Result<Rows> query(std::string_view sql, const A&... args) {
    const Value v[] = {Value(args)..., Value()};
    return queryArgs(sql, Args(v, sizeof...(A)));
  }
  template <class... A>
  Row queryRow(std::string_view sql, const A&... args) {
    const Value v[] = {Value(args)..., Value()};
    return Row(queryArgs(sql, Args(v, sizeof...(A))));
  }
  virtual Result<Rows> queryArgs(std::string_view sql, Args args) = 0;
};

// A transaction on the writer's connection, begun IMMEDIATE. Its statements run straight on
// that connection. Destroyed while open, it rolls back.
class Tx : public Dbtx {
 public:
  Tx() = default;
  Tx(std::shared_ptr<Lease> lease, std::shared_ptr<SettingsCounter> settings)
      : lease_(std::move(lease)), settings_(std::move(settings)) {}
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  Result<ExecResult> execArgs(std::string_view sql, Args args) override;
  Result<Rows> queryArgs(std::string_view sql, Args args) override;
  void settingsChanged() override;

  // Commits. When SQLite refuses (the transaction stays open), a Rollback still ends it. A
  // transaction that wrote a setting raises the counter once more after its commit: a cache
  // that loaded between the write and the commit saw the old value under the new count.
  Result<void> commit();
  // Rolls back when still open; gives the connection back. Harmless after Commit.
  Result<void> rollback();
  bool open() const { return lease_ != nullptr; }

 private:
  std::shared_ptr<Lease> lease_;
  std::shared_ptr<SettingsCounter> settings_;  // the handle's
  bool wroteSettings_ = false;
};

class DB;

// What Open can be told besides the path; the defaults are the server's. The hooks are kept
// by the handle for its life and called from the threads named.
struct OpenOptions {
  const base::EmbeddedFS* migrations = nullptr;  // default: the program's own files
  base::Clock* clock = nullptr;                  // for the slow-write watch; default: the real clock
  int busyTimeoutMs = 10000;                     // writer and readers
  // A write that has not finished 20 s after it was handed to the handle (statement,
  // elapsed); called once per such write, on a thread of its own. None: writes are not watched.
  std::function<void(std::string_view statement, base::Duration elapsed)> onSlowWrite;
  // Just before a compaction starts (database size in whole MiB), on the compacting thread.
  std::function<void(int64_t mib)> onCompact;
  // Before an existing database is upgraded (a temporary handle, version found, version to
  // reach), on the thread of Open; an error leaves the database as it was and fails Open.
  std::function<Result<void>(DB& tmp, int64_t from, int64_t to)> beforeUpgrade;
  // The statement timing of every connection of the handle; none: no statement is timed.
  std::shared_ptr<const StatementTiming> timing;
};

// The URI that names a database file: "file:" and the path, with the characters that a URI
// would read as its query or fragment escaped.
std::string fileURI(std::string_view path);

// Whether a statement writes and must go to the writer.
bool writes(std::string_view sql);

// The current time as Unix seconds.
int64_t now();

class DB : public Dbtx {
 public:
  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Always on the writer, in turn.
  Result<ExecResult> execArgs(std::string_view sql, Args args) override;
  // A statement that writes goes to the writer in turn (its rows keep the writer until they
  // are closed); every other on a reader.
  Result<Rows> queryArgs(std::string_view sql, Args args) override;
  void settingsChanged() override;
  uint64_t settingsVersion() const;
  // Moves after every write through the handle has ended (a statement, a transaction's
  // commit or rollback), once readers see what it wrote: a load that reads it before it
  // begins and finds it unchanged later saw what is stored now.
  uint64_t writeGeneration() const { return W ? W->handBacks() : 0; }
  // Like writeGeneration, for the writes that may have changed one of the names: a table
  // ("works": any write to it) or a table's column ("works.rating": rows of the table added or
  // removed, or that column set), as SQLite tells when each statement is prepared (its
  // triggers and foreign-key actions included). A write SQLite cannot tell apart (a schema
  // change, VACUUM) moves every count.
  uint64_t changesOf(std::initializer_list<std::string_view> names) const;
  // Moves after every write that may set the column ("works.id"), rows added or removed aside,
  // and after a write that may change anything.
  uint64_t setsOf(std::string_view column) const;
  // A mark of the writes so far, read before a load, and the rowids of a table's rows written
  // through the handle since that mark (as SQLite's update hook reports them: rows inserted,
  // updated or deleted, in no order, perhaps repeated; `removed` when one was deleted), or none
  // when they are not all known. Of a rowid table only, and without the rows an OR REPLACE
  // removes, nor those a DELETE without WHERE empties at once from a table that no foreign key
  // names (the writer keeps foreign keys on): a caller that counts on every row checks that its
  // rowid was never set (setsOf), and that the table has no UNIQUE constraint besides its rowid
  // or that what a REPLACE removes shares what the caller reads by with the row it writes.
  uint64_t writeMark() const;
  std::optional<TableRows> rowsWrittenSince(std::string_view table, uint64_t mark) const;
  // The handle's decoded settings (for getSetting); thread-safe.
  SettingMemo& settingMemo() const { return *memo_; }

  // A transaction on the writer. The turn is held only while it is begun; the transaction
  // keeps the writer's connection, so every other write waits until it ends.
  Result<Tx> begin();

  // Runs a WAL checkpoint on the checkpoint connection (opened on first use).
  Result<void> checkpoint(bool truncate);
  // Writes a consistent copy of the database to target, which must not exist yet.
  Result<void> backup(const std::string& target);
  // Compacts the file when it holds 64 MiB or more.
  Result<void> compact();
  // A truncating checkpoint, then the checkpoint, writer and reader pools are closed. Every
  // call after Close fails cleanly.
  Result<void> close();

  const std::string& path() const { return path_; }
  // An identity of this handle that no other handle of the process shares.
  uint64_t id() const { return id_; }
  // Writes handed in and not finished (or not yet reported as slow) while the slow-write
  // report is installed.
  size_t watchedWrites() const;
  // Writer-bound calls that have asked for the write turn and not yet given it back (the
  // one being served included).
  size_t writesInTurn() const;

 private:
  friend Result<std::shared_ptr<DB>> open(const std::string& path, const OpenOptions& opts);
  friend std::shared_ptr<DB> temporaryHandle(std::shared_ptr<Pool> writer, const std::string& path, base::Clock* clock);
  DB() = default;

  // The write turn: tickets served in arrival order (see docs/write-turn.md).
 public:
  struct WatchState;
  struct Turn {
    mutable std::mutex mu;  // next, serving
    std::condition_variable cv;
    uint64_t next = 0, serving = 0;
  };

 private:
  class TurnHold;
  class Watch;

  std::shared_ptr<Pool> W;
  std::shared_ptr<Pool> R;
  std::string path_;
  std::shared_ptr<Pool> cp;
  std::mutex cpMu;
  std::unique_ptr<Turn> turn;  // absent in the temporary handle of the upgrade hook
  base::Clock* clock_ = nullptr;
  std::shared_ptr<WatchState> watch_;
  std::function<void(int64_t)> onCompact_;
  int busyTimeoutMs_ = 10000;
  std::shared_ptr<SettingsCounter> settings_ = std::make_shared<SettingsCounter>(0);
  std::shared_ptr<SettingMemo> memo_ = newSettingMemo();
  uint64_t id_ = nextId();
  static uint64_t nextId();
};

// Opens the database at path: the writer, the migrations on it, then the readers. The
// options' hooks and timing belong to the handle from then on.
Result<std::shared_ptr<DB>> open(const std::string& path, const OpenOptions& opts = {});

// The handle given to the upgrade hook: the writer pool serves as writer and reader, with
// no write turn and no checkpoint connection.
std::shared_ptr<DB> temporaryHandle(std::shared_ptr<Pool> writer, const std::string& path, base::Clock* clock = nullptr);

// Compaction of a writer pool (64 MiB and above): the notice (when given), a truncating
// checkpoint, VACUUM.
Result<void> compact(Pool& writer, const std::function<void(int64_t mib)>& onCompact = nullptr);

}  // namespace brindel::db
