// The metadata settings: their defaults and the environment's base, the shared TMDB client
// that follows them, and /api/admin/meta against the kit's fake TMDB: the credential tried
// before anything is stored, the normalised languages and country, the requeue rules, and
// the credential kept out of every answer, log line and journal record.
#include "base/jsonvalue.h"
#include "server/ident/metasettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "db/fixture.h"
#include "db/settings.h"
#include "meta/tmdb.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "support/eventually.h"
#include "support/library_e2e.h"
#include "support/tempapp.h"

namespace fs = std::filesystem;
using brindel::testsupport::eventually;

namespace metatest {

using namespace brindel;
using brindel::testing::LibraryE2E;
using testsupport::EnvVar;

// A server made by New over a fresh data folder, not started.
struct Bare : brindel::testing::TempApp {
  // Hands the base the real clock. The App is made but nothing is started, so these tests call the
  // settings functions directly instead of through a route.
  Bare() : TempApp("metasettings", {.clock = &base::realClock()}) {}
};

TEST(MetaSettings, DefaultsStoredValuesAndTheEnvironmentsBase) {
  EnvVar none("BRINDEL_TMDB_BASE", "");
  Bare b;
  auto& app = *b.app;
  auto m = server::metaSettings(app);
  EXPECT_EQ(m, (server::MetaSettings{"", {"en"}, "US", "", ""}));
  // Without a stored key the holder answers null instead of a client, so a caller has to test the
  // pointer before using it.
  EXPECT_EQ(server::tmdbOf(app).client(), nullptr);
  // Compared as text, so the order of the keys counts too. tmdb_base and img_base are left out
  // while no base is set; the route tests below, which run with one, find both in the answer.
  EXPECT_EQ(base::Json(server::maskedMeta(app)).dump(), R"({"tmdb_key":"","langs":["en"],"country":"US"})");

  // A stored value that holds nothing does not replace a default: the empty list reads back as
  // "en" and the blank country as "US".
  ASSERT_TRUE(db::setSetting(*app.db, "meta", base::Json{{"tmdb_key", "ab"}, {"langs", base::Json::array()},
                                                          {"country", ""}}));
  m = server::metaSettings(app);
  EXPECT_EQ(m.langs, std::vector<std::string>{"en"});
  EXPECT_EQ(m.country, "US");
  // The mask keeps at most the first four characters and adds an ellipsis: "ab" becomes "ab…", and
  // "0123456789" below becomes "0123…".
  EXPECT_EQ(server::maskedMeta(app).tmdbKey, "ab…");
  ASSERT_TRUE(db::setSetting(*app.db, "meta", base::Json{{"tmdb_key", "0123456789"}}));
  EXPECT_EQ(server::maskedMeta(app).tmdbKey, "0123…");

  // The image base is made from the API base as the relative reference t/p/ would be: whatever
  // follows the last slash of the path is replaced. A base ending in /3 therefore gives /t/p/, one
  // ending in /3/ gives /3/t/p/, and one without a path gives /t/p/.
  struct Case {
    const char* env;
    const char* img;
  } cases[] = {{"http://127.0.0.1:9/3", "http://127.0.0.1:9/t/p/"},
               {"http://127.0.0.1:9/3/", "http://127.0.0.1:9/3/t/p/"},
               {"http://127.0.0.1:9", "http://127.0.0.1:9/t/p/"}};
  for (const auto& c : cases) {
    EnvVar env("BRINDEL_TMDB_BASE", c.env);
    // The App stays the same while the variable changes from case to case, so readMetaSettings has
    // to look at the environment on each call.
    auto r = server::readMetaSettings(app);
    // The base comes back exactly as set, with its final slash if it had one. Trimming it is left
    // to the client, as the next test shows.
    EXPECT_EQ(r.tmdbBase, c.env);
    EXPECT_EQ(r.imgBase, c.img) << c.env;
  }
}

TEST(MetaSettings, TheSharedClientIsRebuiltOnlyForANewKeyOrBase) {
  EnvVar env("BRINDEL_TMDB_BASE", "http://127.0.0.1:9/3/");
  Bare b;
  auto& app = *b.app;
  // The holder is fetched once and nothing tells it about the writes that follow, so client()
  // itself has to notice that the key has changed.
  auto& holder = server::tmdbOf(app);
  ASSERT_TRUE(db::setSetting(*app.db, "meta", base::Json{{"tmdb_key", "first"}}));
  auto one = holder.client();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->key, "first");
  EXPECT_EQ(one->base, "http://127.0.0.1:9/3") << "paths are appended to a base without a final /";
  EXPECT_EQ(one->imageURL, "http://127.0.0.1:9/3/t/p/");
  // This compares pointers, not contents: while nothing relevant changes, callers share one
  // record.
  EXPECT_EQ(holder.client(), one);
  ASSERT_TRUE(db::setSetting(*app.db, "meta", base::Json{{"tmdb_key", "first"}, {"langs", {"fr"}}}));
  EXPECT_EQ(holder.client(), one) << "other settings keep the client";
  ASSERT_TRUE(db::setSetting(*app.db, "meta", base::Json{{"tmdb_key", "second"}}));
  auto two = holder.client();
  ASSERT_TRUE(two);
  // A new key makes a new record instead of altering the old one, so a caller halfway through its
  // work with the first client does not see its key change.
  EXPECT_NE(two, one);
  EXPECT_EQ(two->key, "second");
  EXPECT_EQ(one->key, "first") << "a holder of the old record keeps it";

  // The variable still names a local base here, yet the client gets the public ones: newTMDB takes
  // only the key and leaves the environment to the holder.
  auto pub = server::newTMDB("k");
  EXPECT_EQ(pub->base, server::kTMDBPublic);
  EXPECT_EQ(pub->imageURL, server::kTMDBImages);
  EXPECT_EQ(pub->timeout, std::chrono::seconds(20));
}

// Drives /api/admin/meta on a running server and looks at the effects from both sides: the masked
// answer through get(), the raw setting through stored(), and the jobs by reading the database
// directly.
class MetaRoute : public LibraryE2E {
 protected:
  // Identify jobs end at once, so that a job made due is seen to have run.
  void beforeStart() override {
    server::jobs::handle(*app_, "identify",
                         [](server::App&, const base::Context&, server::Job&) -> base::Result<void> { return {}; });
  }
  std::string jobState(int64_t id) {
    std::string s;
    EXPECT_TRUE(app_->db->queryRow("SELECT state FROM jobs WHERE id = ?", id).scan(s));
    return s;
  }
  base::Json body(const http::testkit::Reply& r) {
    auto j = base::parseJSON(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : base::Json();
  }
  base::Json get() {
    auto r = admin("GET", "/api/admin/meta");
    EXPECT_EQ(r.status, 200) << r.body;
    return body(r);
  }
  // Does not check the status, unlike get(), because several tests expect a refusal.
  http::testkit::Reply put(const base::Json& j) { return admin("PUT", "/api/admin/meta", j.dump()); }
  // The setting as it lies in the database, with the key unmasked. An absent row gives an empty
  // text, which tells "never written" apart from "written with the defaults".
  std::string stored() { return db::settingJSON(*app_->db, "meta").value_or(""); }
  // Starts at -1 so that a failed query cannot pass for a count of zero. It reads any single
  // integer, and a test below uses it for not_before.
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(app_->db->queryRow(sql).scan(n));
    return n;
  }
  // Adds a media in the given identify state and returns its id, which identify jobs carry as
  // their ref. The counter gives each one its own fp, shared by the source_files row and the media
  // row.
  int64_t file(const std::string& state) {
    std::string fp = "fp" + std::to_string(++files_);
    EXPECT_TRUE(app_->db->exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp));
    auto r = app_->db->exec("INSERT INTO media(fp, ident_state, created_at, updated_at) VALUES (?, ?, 0, 0)", fp, state);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  int files_ = 0;
};

TEST_F(MetaRoute, ARefusedOrUnreachableKeyStoresNothing) {
  auto before = get();
  EXPECT_EQ(before["tmdb_key"], "");
  EXPECT_EQ(before["tmdb_base"], tmdb.base());
  EXPECT_EQ(before["img_base"], tmdb.svc.base() + "/t/p/");

  // The order matters: each arrangement stays in force for the later cases, and a stopped service
  // answers nothing more, so "unreachable" has to come last.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"refused", [] {}, "check_refused:TMDB"},
      {"failed", [this] { tmdb.svc.on("GET /3/configuration", testsupport::Answer::json(base::Json::object(), 418)); },
       "check_failed:TMDB:TMDB /configuration: HTTP 418"},
      {"unreachable", [this] { tmdb.svc.stop(); }, "check_unreachable:TMDB"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Valid languages and a valid country travel with the bad key, to show that the whole request
    // is dropped and not the key alone.
    auto r = put({{"tmdb_key", "wrong-key-4242"}, {"langs", {"de"}}, {"country", "de"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body(r)["error"], c.error);
    EXPECT_EQ(get(), before) << "nothing stored";
    EXPECT_EQ(stored(), "");
  }
  base::Json checks;
  // The outcome of the check is kept even though the settings are not. It lives under a setting of
  // its own, where the last of the three failures is the one that remains.
  ASSERT_TRUE(db::getSetting(*app_->db, "checks", checks));
  EXPECT_EQ(checks["tmdb"]["ok"], false);
  EXPECT_EQ(checks["tmdb"]["why"], "check_unreachable:TMDB");

  auto bad = admin("PUT", "/api/admin/meta", "{not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(body(bad)["error"].get<std::string>().starts_with("invalid request: ")) << bad.body;
}

TEST_F(MetaRoute, AGoodKeyIsStoredWithNormalisedLanguagesAndCountry) {
  int64_t pending = file("pending"), failed = file("failed");
  file("matched");
  // The failed file already has a job, held back by a not_before far ahead. If it reaches "done",
  // the PUT must have made it due; and if the PUT queued a second one beside it, the counts below
  // would exceed two.
  auto waiting = server::enqueueIn(*app_->db, "identify", failed, "", 20);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(app_->db->exec("UPDATE jobs SET not_before = 4000000000 WHERE id = ?", *waiting));

  // Trimming comes before the removal of duplicates: " fr " and "fr" become one entry, the blank
  // one goes, and fr, en remain in the order given.
  auto r = put({{"tmdb_key", "  " + tmdb.key + "\n"}, {"langs", {" fr ", "fr", "", "en"}}, {"country", "gb"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r), get());
  EXPECT_EQ(get()["tmdb_key"], "fake…");
  EXPECT_EQ(get()["langs"], base::Json({"fr", "en"}));
  EXPECT_EQ(get()["country"], "GB");
  auto s = base::parseJSON(stored());
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["tmdb_key"], tmdb.key);
  // Both bases come from the environment. They appear in the answer but are not written with the
  // settings.
  EXPECT_FALSE(s->contains("tmdb_base")) << stored();
  EXPECT_FALSE(s->contains("img_base")) << stored();
  auto checked = tmdb.svc.last("/3/configuration");
  ASSERT_TRUE(checked);
  // The key is trimmed before the check as well, so what was tried is what gets stored.
  EXPECT_EQ(checked->param("api_key"), tmdb.key);
  auto client = server::tmdbOf(*app_).client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->key, tmdb.key);
  EXPECT_EQ(client->base, tmdb.base());

  // One identify job for each file waiting or failed, and the one waiting out a delay runs.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM jobs WHERE kind = 'identify' AND ref IN ({}, {})", pending, failed)),
            2);
  // The same total without the filter on ref, so the matched file got no job.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'identify'"), 2);
  EXPECT_TRUE(eventually([&] { return jobState(*waiting) == "done"; })) << jobState(*waiting);

  // The masked key sent back, an empty one, or a change of a later language only: the key
  // stays unchecked, nothing is queued again and a delayed job stays delayed.
  EXPECT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM jobs WHERE state <> 'done'") == 0; }));
  auto later = server::enqueueIn(*app_->db, "identify", 999, "", 20);
  ASSERT_TRUE(later);
  ASSERT_TRUE(app_->db->exec("UPDATE jobs SET not_before = 4000000000 WHERE id = ?", *later));
  size_t asked = tmdb.svc.count("/3/configuration");
  // The bodies are sent in turn to the same server. The first sets fr, de; the other two name no
  // language once blanks are dropped, so they leave that list as it is. The main language, the
  // first in the list, stays fr throughout.
  for (const auto& b : {base::Json{{"tmdb_key", "fake…"}, {"langs", {"fr", "de"}}},
                        base::Json{{"tmdb_key", ""}, {"langs", base::Json::array()}}, base::Json{{"langs", {"", " "}}}}) {
    auto again = put(b);
    ASSERT_EQ(again.status, 200) << again.body;
  }
  EXPECT_EQ(tmdb.svc.count("/3/configuration"), asked);
  EXPECT_EQ(get()["langs"], base::Json({"fr", "de"}));
  EXPECT_EQ(base::parseJSON(stored()).value()["tmdb_key"], tmdb.key);
  // The two finished jobs from the first PUT and the delayed one added since.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'identify'"), 3);
  EXPECT_EQ(count(fmt::format("SELECT not_before FROM jobs WHERE id = {}", *later)), 4000000000);
}

TEST_F(MetaRoute, ANewMainLanguageMakesQueuedIdentifyJobsDueEvenWithNothingWaiting) {
  file("matched");
  auto queued = server::enqueueIn(*app_->db, "identify", 999, "", 20);
  ASSERT_TRUE(queued);
  ASSERT_TRUE(app_->db->exec("UPDATE jobs SET not_before = 4000000000 WHERE id = ?", *queued));
  // The main language goes from the default en to it. No key is sent or stored, so the languages
  // can be changed without one.
  auto r = put({{"langs", {"it", "en"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'identify'"), 1);
  EXPECT_TRUE(eventually([&] { return jobState(*queued) == "done"; })) << jobState(*queued);
}

// The credential of a failed check appears in no answer, console line or journal record,
// with the request log on as well.
class MetaSecrets : public MetaRoute {
 protected:
  void SetUp() override {
    // The variable has to be set before the base SetUp brings the server up, and it is removed
    // only after the base TearDown. The optional allows this, where a plain member would be set on
    // construction.
    debugHTTP_.emplace("BRINDEL_DEBUG_HTTP", "1");
    MetaRoute::SetUp();
  }
  void TearDown() override {
    MetaRoute::TearDown();
    debugHTTP_.reset();
  }
  std::optional<EnvVar> debugHTTP_;
};

TEST_F(MetaSecrets, AFailingKeyIsNeverLoggedOrAnswered) {
  dbtest::LogCapture logs;
  const std::string key = "secret-4f9a-key";
  std::vector<std::string> answers;
  answers.push_back(put({{"tmdb_key", key}}).body);  // refused
  // Contains the first key in full, so the one search below finds either of them.
  answers.push_back(put({{"tmdb_key", "eyJ" + key}}).body);
  tmdb.svc.stop();
  answers.push_back(put({{"tmdb_key", key}}).body);  // unreachable
  EXPECT_EQ(base::parseJSON(answers.back()).value()["error"], "check_unreachable:TMDB");
  answers.push_back(admin("GET", "/api/admin/meta").body);

  for (const auto& a : answers) EXPECT_EQ(a.find(key), std::string::npos) << a;
  for (const auto& r : logs.all()) {
    // A record may have further lines besides its message, so they are joined and searched
    // together.
    std::string t = r.msg;
    for (const auto& m : r.more) t += "\n" + m;
    EXPECT_EQ(t.find(key), std::string::npos) << t;
  }
  EXPECT_FALSE(logs.all().empty()) << "the request log was on";
  std::error_code ec;
  // With an error code passed, a missing folder gives an empty loop instead of an exception.
  for (const auto& f : fs::directory_iterator(dir_ / "logs", ec)) {
    std::ifstream in(f.path());
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str().find(key), std::string::npos) << f.path();
  }
  std::string checks = db::settingJSON(*app_->db, "checks").value_or("");
  EXPECT_EQ(checks.find(key), std::string::npos) << checks;
}

}  // namespace metatest
