/*
 * Runs write work in transactions and repeats it when SQLite reports a condition that may clear by
 * itself. inTx drives the loop: tryTx makes one attempt, passing judges its error, and a commit
 * fires the hook and then settingsChanged. The remaining helpers format call sites and id lists,
 * log failed writes and replace files.
 */
#include "db/tx.h"

#include <sstream>
#include <thread>

#include "base/atomicfile.h"
#include "base/taskgroup.h"
#include "base/text.h"
#include "console/console.h"
#include "db/db.h"

namespace brindel::db {

namespace tx_detail {

const console::Logger& dbLog() {
  static const console::Logger l{"db"};
  return l;
}

// The unqualified name of a function from its full signature.
std::string shortFunction(std::string_view full) {
  // The parameters go first, since they may hold spaces and "::" of their own. "void
  // brindel::db::f(int, long)" becomes "void brindel::db::f", then "brindel::db::f", then "f".
  auto paren = full.find('(');
  std::string_view head = full.substr(0, paren);
  auto space = head.rfind(' ');
  if (space != std::string_view::npos) head = head.substr(space + 1);
  auto colons = head.rfind("::");
  if (colons != std::string_view::npos) head = head.substr(colons + 2);
  return std::string(head);
}

void sleepFor(base::Duration d) { std::this_thread::sleep_for(d); }

}  // namespace tx_detail

bool passing(const Error& e) {
  // The low byte of an extended code is its primary code: 261 & 0xff is 5, busy. An error without
  // an SQLite code gives 0 and is not retried.
  switch (sqliteCode(e) & 0xff) {
    case 5:   // busy
    case 6:   // locked
    case 10:  // I/O error
    case 13:  // full
      return true;
    default: return false;
  }
}

Result<void> tryTx(DB& db, const TxWork& work) {
  auto tx = db.begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto r = work(*tx); !r) {
    (void)tx->rollback();
    return r;
  }
  // The commit's result is kept before the rollback, whose own result is dropped, so the caller
  // learns how the commit went.
  auto c = tx->commit();
  (void)tx->rollback();
  return c;
}

Result<void> inTx(DB& db, const TxWork& work, const TxHooks& hooks) {
  // One pause fewer than there are attempts, indexed by attempt - 1; a higher attempt limit needs
  // more entries here.
  static constexpr base::Duration pauses[] = {std::chrono::seconds(1), std::chrono::seconds(2)};
  Result<void> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      if (hooks.sleep) hooks.sleep(pauses[attempt - 1]);
      else tx_detail::sleepFor(pauses[attempt - 1]);
    }
    last = tryTx(db, work);
    if (last) {
      if (hooks.onCommit) hooks.onCommit();
      db.settingsChanged();
      return {};
    }
    if (!passing(last.error())) return last;
  }
  return last;
}

std::string callPlace(const std::source_location& loc, bool withFunction) {
  std::string_view file = loc.file_name() ? loc.file_name() : "";
  if (file.empty() || loc.line() == 0) return "?";
  auto slash = file.rfind('/');
  if (slash != std::string_view::npos) file = file.substr(slash + 1);
  std::string place = fmt::format("{}:{}", file, loc.line());
  if (withFunction) {
    std::string fn = tx_detail::shortFunction(loc.function_name() ? loc.function_name() : "");
    if (!fn.empty()) place += " (" + fn + ")";
  }
  return place;
}

void bestEffort(const Error& e, std::source_location loc) {
  tx_detail::dbLog().errorf("A write failed, {}: {}", callPlace(loc), e.message());
}

std::string jsonString(const std::vector<int64_t>& ids) {
  std::string out;
  out.reserve(ids.size() * 8 + 2);
  out += '[';
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

Result<void> writeFileAtomic(const std::string& path, std::string_view bytes) {
  return base::writeFileAtomic(path, bytes, 0664);
}

}  // namespace brindel::db
