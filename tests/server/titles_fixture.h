// The title model's tests: an App over a real database file made by the program's
// migrations, with small builders for titles, cuts, files and placements.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/fixture.h"
#include "db/read.h"
#include "db/sqlite.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/queue.h"
#include "server/library/titles.h"

namespace libtest {

using namespace brindel;

// Where the statements timed on a Library's database go: to the sink, while one is set.
struct StatementLog {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
};

class Library : public ::testing::Test {
 public:
  std::shared_ptr<StatementLog> log = std::make_shared<StatementLog>();
  std::shared_ptr<db::StatementTiming> timing =
      std::make_shared<db::StatementTiming>([log = log](std::string_view sql, std::chrono::nanoseconds) {
        std::function<void(std::string_view)> f;
        {
          std::lock_guard lk(log->mu);
          f = log->sink;
        }
        if (f) f(sql);
      });

 protected:
  void SetUp() override {
    // Cancellable as New makes it, so that TearDown can end the App for the tasks that reach
    // it through App::life (a wake of the jobs waiting for room).
    std::tie(app.ctx, app.cancel) = base::withCancel(app.ctx);
    server::installMemo(app);
    db::OpenOptions o;
    o.timing = timing;
    app.db = dbtest::mustOpen(dir.file("brindel.db"), o);
    ASSERT_TRUE(app.db);
  }
  // The App ends for the tasks of its own that nobody waits for (they look at App::life,
  // then at its context, under the life's lock) before anything they use goes: the database
  // here, and the members of a derived fixture (its clock, its fake disks), which are
  // destroyed before this class's App.
  void TearDown() override {
    app.cancel();
    { std::lock_guard lk(app.life->mu); }  // one that holds the App now is done
    if (app.db) (void)app.db->close();
  }

  // Runs a statement that must succeed; the id of the row it inserted.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app.db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // The first column of the first row as an integer; -1 for no row or a failure.
  template <class... A>
  int64_t integer(std::string_view sql, const A&... args) {
    std::optional<int64_t> v;
    if (!app.db->queryRow(sql, args...).scan(v)) return -1;
    return v.value_or(-1);
  }

  int64_t work(const std::string& kind, std::optional<int64_t> parent = std::nullopt) {
    return exec("INSERT INTO works(kind, parent_id, created_at, updated_at) VALUES (?, ?, 0, 0)", kind, parent);
  }
  // A file: passes done, identification state, created_at.
  int64_t media(int passes = 1, const std::string& state = "matched", int64_t created = 1000) {
    std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    return exec("INSERT INTO media(fp, passes_done, ident_state, created_at, updated_at) VALUES (?, ?, ?, ?, 0)", fp,
                passes, state, created);
  }
  // A title of the kind with its main cut (and, for a film or a bonus, its episode row).
  struct Made {
    int64_t title = 0, cut = 0, version = 0, episode = 0;
  };
  Made title(const std::string& kind, std::optional<int64_t> parent = std::nullopt) {
    Made m;
    m.title = work(kind, parent);
    auto c = server::newCut(*app.db, m.title, kind == "bonus" ? "own" : "tmdb", true, "");
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    if (!c) return m;
    m.cut = c->cut;
    m.version = c->version;
    m.episode = server::cutEpisode(*app.db, m.cut);
    return m;
  }
  // A season or episode row of a series' cut.
  int64_t season(int64_t series, int64_t cut, int number) {
    return exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES "
                "('season', ?, ?, ?, 0, 0)",
                series, cut, number);
  }
  int64_t episode(int64_t season, int64_t cut, std::optional<int> s, int e) {
    return exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) VALUES "
                "('episode', ?, ?, ?, ?, 0, 0)",
                season, cut, s, e);
  }
  // A slot of the version and episode whose playing copy is the file (0: none).
  int64_t slot(int64_t version, int64_t episode, int64_t copy = 0) {
    auto s = server::ensureSlot(*app.db, version, episode);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    if (s && copy) exec("UPDATE slots SET copy = ? WHERE id = ?", copy, *s);
    return s.value_or(0);
  }
  int playable(int64_t w) { return static_cast<int>(integer("SELECT playable FROM works WHERE id = ?", w)); }
  // Works whose playable differs from what work_playable says it should be.
  int64_t drifted() { return integer("SELECT COUNT(*) FROM work_playable WHERE shown <> due"); }

  dbtest::TempDir dir;
  server::App app;
  int files = 0;
};

// Records the statements run on the library's database while it lives; also, when set,
// is called after each.
struct Statements {
  std::mutex mu;
  std::vector<std::string> seen;
  std::function<void(std::string_view)> also;
  Library& lib;
  explicit Statements(Library& l) : lib(l) {
    std::lock_guard lk(lib.log->mu);
    lib.log->sink = [this](std::string_view sql) {
      std::function<void(std::string_view)> f;
      {
        std::lock_guard lk(mu);
        seen.emplace_back(sql);
        f = also;
      }
      if (f) f(sql);
    };
    lib.timing->on = true;
  }
  ~Statements() {
    lib.timing->on = false;
    std::lock_guard lk(lib.log->mu);
    lib.log->sink = nullptr;
  }
  // The statements seen that contain the text (all when empty); forgets every one seen.
  std::vector<std::string> take(std::string_view containing = "") {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& s : seen)
      if (s.find(containing) != std::string::npos) out.push_back(s);
    seen.clear();
    return out;
  }
};

inline size_t countWith(const std::vector<std::string>& statements, std::string_view text) {
  size_t n = 0;
  for (auto& s : statements) n += s.find(text) != std::string::npos;
  return n;
}

}  // namespace libtest
