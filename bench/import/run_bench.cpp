// The viewing-state step of an import: 20 users × 5,000 films (two in three played, one in
// three with a position, one in ten a favourite) through jfStateIn, one transaction per user,
// beside the same rows written by a bare INSERT loop in one transaction per user (the floor);
// then the whole run (20 new accounts) beside the backup it takes first. Best of three wall
// times, the rows deleted between attempts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/jsonvalue.h"
#include "db/tx.h"
#include "server/admin/backups.h"
#include "server/core/app.h"
#include "server/import/detail/import.h"
#include "support/benchkit.h"

using namespace brindel;

namespace {

constexpr int kFilms = 5'000, kUsers = 20;

// Films 1…kFilms: title, main cut, version, episode 100000+n, slot, a file of 600 s at a path;
// local users 1…kUsers.
void seed(server::App& app) {
  const std::string n = std::to_string(kFilms), u = std::to_string(kUsers);
  const std::string sqls[] = {
      "INSERT INTO sources(id, path, mode, created_at) VALUES (1, '/srv/lib', 'watch', 0)",
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + n +
          ") INSERT INTO source_files(fp, size, first_seen) SELECT 'f' || i, i, 0 FROM k",
      "INSERT INTO media(id, fp, duration, ident_state, created_at, updated_at) SELECT CAST(substr(fp, 2) AS INTEGER), "
      "fp, 600, 'matched', 0, 0 FROM source_files",
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + n +
          ") INSERT INTO works(id, kind, tmdb_id, created_at, updated_at) SELECT i, 'movie', i, 0, 0 FROM k",
      "INSERT INTO cuts(id, title_id, origin, main, created_at) SELECT id, id, 'tmdb', 1, 0 FROM works",
      "INSERT INTO versions(id, cut_id, main, created_at) SELECT id, id, 1, 0 FROM cuts",
      "INSERT INTO works(id, kind, parent_id, cut_id, episode, created_at, updated_at) SELECT 100000 + id, 'episode', "
      "id, id, 1, 0, 0 FROM cuts",
      "INSERT INTO slots(id, version_id, episode_id, copy) SELECT id, id, 100000 + id, id FROM versions",
      "INSERT INTO placements(media_id, slot_id, copy, part) SELECT id, id, id, 1 FROM slots",
      "INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) SELECT 1, '/srv/lib/Film ' || id || '.mkv', "
      "'f' || id, id, 0, 0 FROM works WHERE kind = 'movie'",
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + u +
          ") INSERT INTO users(id, username, role, created_at) SELECT i, 'local' || i, 'user', 0 FROM k",
  };
  for (const std::string& q : sqls) benchkit::mustExec(app, q);
}

server::JfRaw readModel() {
  server::JfRaw raw;
  raw.info = {"bench", "Bench", "10.9.0"};
  for (int u = 1; u <= kUsers; ++u) raw.users.push_back({.id = "u" + std::to_string(u), .name = "User " + std::to_string(u)});
  for (int i = 1; i <= kFilms; ++i) {
    server::JfItem it{.id = "m" + std::to_string(i), .type = "Movie", .name = "Film " + std::to_string(i)};
    it.paths = {"/srv/lib/Film " + std::to_string(i) + ".mkv"};
    it.sizes = {0};
    raw.items[it.id] = it;
    for (int u = 1; u <= kUsers; ++u) {
      const int k = i + u;
      raw.data["u" + std::to_string(u)][it.id] = {.played = k % 3 != 0, .pos = k % 3 == 0 ? 120.0 : 0.0,
                                                  .at = 1'700'000'000 + i, .fav = k % 10 == 0};
    }
  }
  return raw;
}

void clearState(server::App& app) {
  for (const char* t : {"DELETE FROM watched", "DELETE FROM progress", "DELETE FROM favorites"}) (void)app.db->exec(t);
}

}  // namespace

int main() {
  benchkit::NewApp made("jfrun");
  if (!made.app) return 1;
  seed(*made.app);
  struct {
    server::App& app;
  } t{*made.app};
  const server::JfRaw raw = readModel();
  const server::JfMatched m = server::matchAll(t.app, raw, std::vector<server::JfRule>{});

  // The step as the run takes it: one transaction per user over its whole viewing state.
  int64_t rows = 0;
  const double step = benchkit::bestWall(3,
      [&] {
        rows = 0;
        for (int u = 1; u <= kUsers; ++u) {
          const auto& data = raw.data.at("u" + std::to_string(u));
          (void)db::inTx(*t.app.db, [&](db::Tx& tx) -> base::Result<void> {
            for (const auto& [id, st] : data) {
              auto n = server::jfStateIn(tx, u, raw.items.at(id), st, m.lib, m.matches.at(id), 1);
              if (!n) return base::fail(n.error());
              rows += n->watched + n->progress + n->favorites;
            }
            return {};
          });
        }
      },
      [&] { clearState(t.app); });
  // The floor: the same rows (a played film's main-cut episode too) by bare INSERTs.
  const double floor = benchkit::bestWall(3,
      [&] {
        for (int u = 1; u <= kUsers; ++u) {
          const auto& data = raw.data.at("u" + std::to_string(u));
          (void)db::inTx(*t.app.db, [&](db::Tx& tx) -> base::Result<void> {
            for (const auto& [id, st] : data) {
              const int64_t w = m.matches.at(id).work;
              if (st.fav) (void)tx.exec("INSERT INTO favorites(user_id, work_id, at) VALUES (?, ?, ?)", u, w, st.at);
              if (st.played) {
                (void)tx.exec("INSERT INTO watched(user_id, work_id, at) VALUES (?, ?, ?)", u, w, st.at);
                (void)tx.exec("INSERT INTO watched(user_id, work_id, at) VALUES (?, ?, ?)", u, 100000 + w, st.at);
              } else {
                (void)tx.exec("INSERT INTO progress(user_id, episode_id, media_id, position, duration, updated_at) "
                              "VALUES (?, ?, ?, ?, 600, ?)",
                              u, 100000 + w, w, st.pos, st.at);
              }
            }
            return {};
          });
        }
      },
      [&] { clearState(t.app); });

  // The whole run, 20 new accounts, beside its backup alone.
  clearState(t.app);
  std::vector<server::JfChoice> choices;
  for (const server::JfUser& u : raw.users)
    choices.push_back({.id = u.id, .action = "new", .username = "new-" + u.id});
  auto t0 = std::chrono::steady_clock::now();
  auto report = server::jfImport(base::background(), t.app, raw, choices, std::nullopt, {}, {}, "en");
  const double whole = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double backup = benchkit::bestWall(3, [&] { (void)server::backupDB(t.app, "-bench"); });
  if (!report) {
    std::fprintf(stderr, "import: %s\n", report.error().message().c_str());
    return 1;
  }
  std::printf("%d users x %d films: %lld rows counted by the step\n", kUsers, kFilms, static_cast<long long>(rows));
  std::printf("viewing state %.0f ms, bare INSERT loop %.0f ms: ratio %.2f (at most 3)\n", step, floor, step / floor);
  std::printf("whole run %.0f ms (watched %lld, positions %lld, favourites %lld), its backup alone %.0f ms\n", whole,
              static_cast<long long>(report->watched), static_cast<long long>(report->progress),
              static_cast<long long>(report->favorites), backup);
  return 0;
}
