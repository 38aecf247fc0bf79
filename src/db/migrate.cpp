/*
 * Brings a database's schema up to the newest embedded migration file, working through the writer
 * pool. migrate moves SQLite's temporary storage to files, lets steps do the work, then moves it
 * back to memory even after a failure. steps compares the recorded version with the files', calls
 * the upgrade hook and runs the newer files in order through runFile. Each helper ends its own
 * lease before the next asks for one, since a pool of one connection would otherwise wait for
 * itself.
 */
#include "db/migrate.h"

#include <algorithm>
#include <charconv>

namespace brindel::embedded {
const base::EmbeddedFS& db_migrations();
}

namespace brindel::db {

namespace migrate_detail {

constexpr std::string_view kFolder = "migrations/";
constexpr std::string_view kCompactMark = "-- then: VACUUM";

std::string_view baseName(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

Result<ExecResult> run(Pool& writer, std::string_view sql, Args args = {}) {
  auto lease = writer.acquire();
  if (!lease) return std::unexpected(lease.error());
  return (*lease)->conn().exec(sql, args);
}

// One file in a transaction of its own, recorded in schema_version.
Result<void> runFile(Pool& writer, const base::EmbeddedFile& f, int64_t version) {
  auto lease = writer.acquire();
  if (!lease) return std::unexpected(lease.error());
  Conn& c = (*lease)->conn();
  if (auto r = c.execUntimed("BEGIN IMMEDIATE"); !r) return r;
  if (auto r = c.exec(f.data, {}); !r) {
    (void)c.execUntimed("ROLLBACK");
    return std::unexpected(Error::wrap(fmt::format("migration {}", baseName(f.name)), r.error()));
  }
  // Recorded in the same transaction, so the schema change and its version land together or not at
  // all. The version is the primary key: a second file with the same number fails here and is
  // rolled back.
  const Value row[] = {Value(version), Value(now())};
  if (auto r = c.exec("INSERT INTO schema_version(version, applied_at) VALUES (?, ?)", row); !r) {
    (void)c.execUntimed("ROLLBACK");
    return std::unexpected(r.error());
  }
  if (auto r = c.execUntimed("COMMIT"); !r) {
    // A failed COMMIT may leave the transaction open or may already have ended it; only the first
    // case needs a ROLLBACK.
    if (c.inTransaction()) (void)c.execUntimed("ROLLBACK");
    return r;
  }
  return {};
}

Result<void> steps(const std::shared_ptr<Pool>& writer, const std::string& path, const base::EmbeddedFS& files,
                   const OpenOptions& opts) {
  if (auto r = run(*writer, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)"); !r)
    return std::unexpected(r.error());
  int64_t current = 0;
  {
    auto lease = writer->acquire();
    if (!lease) return std::unexpected(lease.error());
    auto v = queryInt((*lease)->conn(), "SELECT COALESCE(MAX(version), 0) FROM schema_version");
    if (!v) return std::unexpected(v.error());
    current = *v;
  }
  auto list = sortVersions(files);
  int64_t latest = list.empty() ? 0 : versionOf(baseName(list.back().name));
  if (latest < current)
    return base::failf(base::ErrorKind::Unsupported,
        "the database was updated by a newer Brindel (its version is {}, this one knows up to {}), so it was left as "
        "it is. Install the newer Brindel again, or restore a backup made before that update",
        current, latest);
  if (current > 0 && current < latest && opts.beforeUpgrade) {
    auto tmp = temporaryHandle(writer, path, opts.clock);
    if (auto r = opts.beforeUpgrade(*tmp, current, latest); !r)
      return std::unexpected(Error::wrap(
          fmt::format("the database was not backed up before its update to version {}, so it was left as it was", latest),
          r.error()));
  }
  bool vacuum = false;
  for (const auto& f : list) {
    int64_t v = versionOf(baseName(f.name));
    // With version 3 found, files 4 and 5 run and 1 to 3 are passed over. A file whose name gives
    // no version counts as 0 and never runs.
    if (v <= current) continue;
    if (auto r = runFile(*writer, f, v); !r) return r;
    // VACUUM cannot run inside a transaction, so the mark is only remembered here and one
    // compaction follows the last file.
    if (!vacuum) vacuum = f.data.find(kCompactMark) != std::string_view::npos;
  }
  if (vacuum) return compact(*writer, opts.onCompact);
  return {};
}

}  // namespace migrate_detail

const base::EmbeddedFS& migrationFiles() { return embedded::db_migrations(); }

int64_t versionOf(std::string_view name) {
  name = migrate_detail::baseName(name);
  auto us = name.find('_');
  std::string_view digits = name.substr(0, us);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The number must fill the whole part before the underscore: "012_add.sql" gives 12, while
  // "12b_add.sql", "12.sql" (no underscore, so the whole name is parsed) and a number too large
  // for int64_t give 0.
  if (ec != std::errc() || p != digits.data() + digits.size() || v < 0) return 0;
  return v;
}

std::vector<base::EmbeddedFile> sortVersions(const base::EmbeddedFS& files) {
  std::vector<base::EmbeddedFile> out;
  for (const auto& f : files.list(migrate_detail::kFolder)) {
    std::string_view rest = f.name.substr(migrate_detail::kFolder.size());
    if (rest.find('/') != std::string_view::npos) continue;
    // The size is tested first because size() - 4 would wrap around for a shorter name.
    if (rest.size() < 4 || rest.substr(rest.size() - 4) != ".sql") continue;
    out.push_back(f);
  }
  // Versions compare as numbers, so 10 comes after 9 even without leading zeros.
  std::stable_sort(out.begin(), out.end(),
                   [](const base::EmbeddedFile& a, const base::EmbeddedFile& b) { return versionOf(a.name) < versionOf(b.name); });
  return out;
}

Result<void> migrate(std::shared_ptr<Pool> writer, const std::string& path, const base::EmbeddedFS& files,
                     const OpenOptions& opts) {
  if (auto r = migrate_detail::run(*writer, "PRAGMA temp_store = FILE"); !r) return std::unexpected(r.error());
  auto res = migrate_detail::steps(writer, path, files, opts);
  auto back = migrate_detail::run(*writer, "PRAGMA temp_store = MEMORY");
  if (!res) return res;
  if (!back) return std::unexpected(back.error());
  return {};
}

}  // namespace brindel::db
