// Write transactions with retries on passing conditions, and the small helpers every
// subsystem uses around writes: the log line of a write that must not stop its caller,
// JSON text of a value, a file replaced in one step, and the crash report of a task.
//
// These take the database handle; the server wraps them with what it adds on a commit
// (the job runner's wake-up).
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "db/db.h"

namespace brindel::db {

using TxWork = std::function<Result<void>(Tx&)>;

// What the caller adds to a transaction's attempts.
struct TxHooks {
  // Called once after a successful commit (the server offers the job runner a wake-up
  // here, without waiting).
  std::function<void()> onCommit = nullptr;
  // Sleeps between attempts; default: the thread sleeps.
  std::function<void(base::Duration)> sleep = nullptr;
};

// The error of a result, dropping its value (for works that end in one statement).
template <class T>
Result<void> asVoid(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Whether an error is worth another attempt: an SQLite error (or one wrapping it) whose
// primary code is busy, locked, I/O error or full.
bool passing(const Error& e);

// One attempt: Begin, the work, then commit (or roll back when the work fails).
Result<void> tryTx(DB& db, const TxWork& work);

// Up to three attempts, 1 s and 2 s apart, while the failures are passing. On success the
// commit hook runs and the settings version counter is raised. The work may run up to three
// times, each in a fresh transaction: it must not leave effects outside the database.
Result<void> inTx(DB& db, const TxWork& work, const TxHooks& hooks = {});

// How a job is queued inside a transaction (the job system's enqueueIn): kind, the row the
// job concerns, its argument and priority; gives the job's id.
using EnqueueIn = std::function<Result<int64_t>(Dbtx& tx, std::string_view kind, int64_t ref, std::string_view arg, int priority)>;

// Queues one job of the kind for each id, in transactions of at most 500 jobs, in the ids'
// order; the callbacks run, in order, inside the last batch's transaction. The first batch
// that fails ends it with that error; earlier batches stay committed.
Result<void> enqueueMany(DB& db, const EnqueueIn& enqueueIn, std::string_view kind, const std::vector<int64_t>& ids,
                         std::string_view arg, int priority, const std::vector<TxWork>& callbacks = {},
                         const TxHooks& hooks = {});

// In one inTx: the work writes a row and gives its id, then an "images" job is queued for
// it with the priority. The id of the work's last attempt, or the transaction's error.
Result<int64_t> withPictureJob(DB& db, const EnqueueIn& enqueueIn, int priority,
                               const std::function<Result<int64_t>(Dbtx&)>& work, const TxHooks& hooks = {});

// "file.cpp:12 (function)" for a call site; the parenthesis is left out without a function.
std::string callPlace(const std::source_location& loc, bool withFunction = true);

// Logs a write that failed and must not stop its caller: "A write failed, <place>: <error>"
// at error level in the system "db". Nothing for a success.
void bestEffort(const Error& e, std::source_location loc = std::source_location::current());
template <class T>
void bestEffort(const Result<T>& r, std::source_location loc = std::source_location::current()) {
  if (!r) bestEffort(r.error(), loc);
}
inline void bestEffort(std::source_location = std::source_location::current()) {}

// A value as compact JSON; the empty text when it cannot be encoded.
template <class T>
std::string jsonString(const T& v) {
  try {
    return base::dumpJSON(base::Json(v));
  } catch (...) {
    return "";
  }
}

// Replaces the file in one step (permissions 0664); never leaves a partial file under the
// target's name.
Result<void> writeFileAtomic(const std::string& path, std::string_view bytes);

// Runs the body; a crash (an exception escaping it) is logged as the warning
// "<name> crashed: <what>" followed by at most 12 lines of the stack where it was caught,
// and the call returns quietly.
void logPanic(std::string_view name, const std::function<void()>& body,
              std::source_location loc = std::source_location::current());
// The report itself, from inside a catch block.
void logCrash(std::string_view name, std::source_location loc = std::source_location::current());

}  // namespace brindel::db
