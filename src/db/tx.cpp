#include "db/tx.h"

#include <boost/stacktrace.hpp>

#include <sstream>
#include <thread>

#include "base/atomicfile.h"
#include "base/taskgroup.h"
#include "base/text.h"
#include "console/console.h"
#include "db/migrate.h"

namespace brindel::db {

namespace tx_detail {

const console::Logger& dbLog() {
  static const console::Logger l{"db"};
  return l;
}

// The unqualified name of a function from its full signature.
std::string shortFunction(std::string_view full) {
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
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto r = work(*tx); !r) {
    (void)tx->Rollback();
    return r;
  }
  auto c = tx->Commit();
  (void)tx->Rollback();
  return c;
}

Result<void> inTx(DB& db, const TxWork& work, const TxHooks& hooks) {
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
      SettingsChanged();
      return {};
    }
    if (!passing(last.error())) return last;
  }
  return last;
}

Result<void> enqueueMany(DB& db, const EnqueueIn& enqueueIn, std::string_view kind, const std::vector<int64_t>& ids,
                         std::string_view arg, int priority, const std::vector<TxWork>& callbacks, const TxHooks& hooks) {
  constexpr size_t kBatch = 500;
  size_t from = 0;
  do {
    size_t to = std::min(ids.size(), from + kBatch);
    bool last = to == ids.size();
    auto r = inTx(db, [&](Tx& tx) -> Result<void> {
      for (size_t i = from; i < to; ++i)
        if (auto j = enqueueIn(tx, kind, ids[i], arg, priority); !j) return std::unexpected(j.error());
      if (last)
        for (const auto& cb : callbacks)
          if (auto c = cb(tx); !c) return c;
      return {};
    }, hooks);
    if (!r) return r;
    from = to;
  } while (from < ids.size());
  return {};
}

Result<int64_t> withPictureJob(DB& db, const EnqueueIn& enqueueIn, int priority,
                               const std::function<Result<int64_t>(Dbtx&)>& work, const TxHooks& hooks) {
  int64_t id = 0;
  auto r = inTx(db, [&](Tx& tx) -> Result<void> {
    auto w = work(tx);
    if (!w) return std::unexpected(w.error());
    id = *w;
    if (auto j = enqueueIn(tx, "images", id, "", priority); !j) return std::unexpected(j.error());
    return {};
  }, hooks);
  if (!r) return std::unexpected(r.error());
  return id;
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
  tx_detail::dbLog().Errorf("A write failed, {}: {}", callPlace(loc), e.message());
}

Result<void> writeFileAtomic(const std::string& path, std::string_view bytes) {
  return base::writeFileAtomic(path, bytes, 0664);
}

void logCrash(std::string_view name, std::source_location loc) {
  std::string what = base::currentExceptionText();
  boost::stacktrace::stacktrace st;
  std::vector<std::string> lines;
  for (const auto& f : st) {
    std::ostringstream o;
    o << f;
    lines.push_back(o.str());
  }
  // Drop the frames of the report itself: everything up to the last frame of this file's
  // handlers or of the stack capture.
  size_t from = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (l.find("logCrash") != std::string::npos || l.find("logPanic") != std::string::npos ||
        l.find("boost::stacktrace") != std::string::npos)
      from = i + 1;
  }
  if (from >= lines.size()) from = 0;
  std::vector<std::string> kept;
  for (size_t i = from; i < lines.size() && kept.size() < 12; ++i) kept.push_back(lines[i]);
  console::Logger log{console::detail::systemOf(loc)};
  log.Warnf("{} crashed: {}\n{}", name, what, base::join(kept, "\n"));
}

void logPanic(std::string_view name, const std::function<void()>& body, std::source_location loc) {
  try {
    body();
  } catch (...) {
    logCrash(name, loc);
  }
}

}  // namespace brindel::db
