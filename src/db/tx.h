// Write transactions with retries on passing conditions, and the small helpers every
// subsystem uses around writes: the log line of a write that must not stop its caller,
// JSON text of a value and a file replaced in one step.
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
#include "base/json_fwd.h"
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

// A value as compact JSON; the empty text when it cannot be encoded. The caller's file
// includes base/jsonvalue.h.
template <class T, class J = base::Json>
std::string jsonString(const T& v) {
  try {
    return base::dumpJSON(J(v));
  } catch (...) {
    return "";
  }
}

// A list of ids as the same compact JSON ("[1,2,3]"), written straight to text: the id lists
// that queries read through json_each run to thousands.
std::string jsonString(const std::vector<int64_t>& ids);

// Replaces the file in one step (permissions 0664); never leaves a partial file under the
// target's name.
Result<void> writeFileAtomic(const std::string& path, std::string_view bytes);

}  // namespace brindel::db
