// The want job through a running server: the queueing of many titles in one transaction and
// of a twin, a payload that is no want job failing for good in the runner, and the job's work
// against the fake TMDB (a series followed, a film wanted, a film with a copy left unwanted,
// the journal's entry by the asker, the watch matches wanted).
#include "server/acquire/detail/wantjob.h"

#include <gtest/gtest.h>

#include "lists_kit.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"

namespace acquire_wantjob {

using namespace brindel;
using base::Json;

class WantJob : public testsupport::TrackingE2E {
 protected:
  base::Result<void> run(int64_t ref, const std::string& arg) {
    server::Job job;
    job.kind = "want";
    job.ref = ref;
    job.arg = arg;
    return server::jobWant(*app_, base::background(), job);
  }
};

TEST_F(WantJob, QueueingManyAndATwin) {
  std::vector<server::TMDBTitle> titles;
  for (int i = 0; i < 40; ++i) titles.push_back({"movie", 5000 + i, "Missing " + std::to_string(i)});
  ASSERT_TRUE(server::wantLater(*app_, "ada", titles));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE kind = 'want' AND priority = 1"), 40);
  EXPECT_EQ(text("SELECT arg FROM jobs WHERE kind = 'want' AND ref = 5007"),
            R"({"kind":"movie","title":"Missing 7","by":"ada"})");
  // Without a TMDB key the jobs fail their attempts; asked again with the same payload while
  // one is queued, nothing is added.
  exec("UPDATE jobs SET state = 'queued', not_before = ? WHERE kind = 'want'", server::jobNow(*app_) + 3600);
  ASSERT_TRUE(server::wantLater(*app_, "ada", {titles[3]}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE kind = 'want'"), 40);
  ASSERT_TRUE(server::wantLater(*app_, "bob", {titles[3]}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE kind = 'want'"), 41) << "another asker is another payload";
}

TEST_F(WantJob, APayloadThatIsNoWantJobFailsForGood) {
  auto bad = run(1003, "not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid want job");
  EXPECT_TRUE(bad.error().is(base::ErrorKind::Final));
  EXPECT_FALSE(run(1003, "[1]"));

  ASSERT_TRUE(server::enqueue(*app_, "want", 1003, "{oops", 1));
  EXPECT_TRUE(testsupport::eventually([&] { return text("SELECT state FROM jobs WHERE kind = 'want'") == "failed"; }));
  EXPECT_EQ(text("SELECT attempts || ' ' || error FROM jobs WHERE kind = 'want'"), "1 invalid want job");
}

TEST_F(WantJob, TheJobWantsItsTitle) {
  auto keyless = run(1003, R"({"kind":"movie"})");
  ASSERT_FALSE(keyless) << "no TMDB key: the import's error";
  tmdbKey();
  exec("INSERT INTO watch_rules(id, name, created_at) VALUES (1, 'r', 0)");
  exec("INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, state, at) VALUES (1, 'series', 3001, 't', 'waiting', 0)");

  ASSERT_TRUE(run(3001, R"({"kind":"tv","title":"A Series","by":"ada"})"));
  EXPECT_EQ(text("SELECT followed || ' ' || wanted FROM works WHERE kind = 'series' AND tmdb_id = 3001"), "1 0");
  EXPECT_EQ(text("SELECT state FROM watch_matches WHERE tmdb_id = 3001"), "wanted");
  EXPECT_EQ(text("SELECT json_extract(data, '$.by') FROM acq_log WHERE kind = 'wanted' AND work_id = (SELECT id FROM "
                 "works WHERE kind = 'series' AND tmdb_id = 3001)"),
            "ada");

  ASSERT_TRUE(run(1003, R"({"kind":"movie"})"));
  EXPECT_EQ(integer("SELECT wanted FROM works WHERE kind = 'movie' AND tmdb_id = 1003"), 1);

  // A film whose copy already plays is imported but not wanted.
  const int64_t had = film("Glass Harbour Returns", 1004, false);
  filmCopy(had);
  ASSERT_TRUE(run(1004, R"({"kind":"movie"})"));
  EXPECT_EQ(integer("SELECT wanted FROM works WHERE id = ?", had), 0);
}

}  // namespace acquire_wantjob
