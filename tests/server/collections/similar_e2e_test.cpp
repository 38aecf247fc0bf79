// The similar condition over the real server on loopback: the administrator's fit and search
// routes, then a collection holding a fitted rule weighed again when the media-database sync
// (its fake on 127.0.0.1) brings new measures, and left alone when the measures stay.
#include <gtest/gtest.h>

#include <chrono>

#include "base/base64.h"
#include "base/jsonvalue.h"
#include "db/settings.h"
#include "db/read.h"
#include "http/events.h"
#include "server/collections/similar.h"
#include "server/ident/mediadbsync.h"
#include "server/jobs/queue.h"
#include "support/catalog_seed.h"
#include "support/eventually.h"
#include "support/library_e2e.h"
#include "support/measures.h"
#include "server/logcapture.h"

namespace {

using namespace brindel;
using testsupport::Answer;
using testsupport::Seen;

std::string b64(std::string_view bytes) {
  std::string s = base::base64Raw(bytes, false);
  while (s.size() % 4) s += '=';
  return s;
}

class SimilarE2E : public brindel::testing::LibraryE2E {
 protected:
  void SetUp() override {
    LibraryE2E::SetUp();
    mediadb.svc.on("GET /v1", Answer::json({{"version", 3}}));
    mediadb.svc.on("POST /v1/titles", [this](const Seen& s) {
      base::Json out = base::Json::array();
      const base::Json asked = s.json();
      for (const auto& t : asked["titles"]) {
        std::lock_guard lk(mu);
        auto it = answers.find(t["name"].get<std::string>());
        out.push_back(it == answers.end() ? base::Json{{"status", "requested"}} : it->second);
      }
      return Answer::json({{"version", 3}, {"titles", out}});
    });
    ASSERT_TRUE(testsupport::eventually([this] {
      auto names = app_->wg.names();
      return std::find(names.begin(), names.end(), "catch-ups") == names.end() &&
             std::find(names.begin(), names.end(), "media data") == names.end();
    }));
    // 34 measured films "Film 1" … "Film 34" of programme 1, each with a TMDB id: the first
    // four near copies of one story, the others of their own. A film not playable and a film
    // without measures beside them.
    auto tx = app_->db->begin();
    ASSERT_TRUE(tx);
    cattest::Seed s(*tx);
    for (int i = 1; i <= 34; ++i) {
      const int64_t id = s.film(std::nullopt, std::nullopt, "Film " + std::to_string(i)).title;
      const uint64_t seed = i <= 4 ? 1 : 100 + i;
      std::string emb = simtest::embeddingOf(seed);
      if (i <= 4) emb[i] = static_cast<char>(i * 37);
      s.exec("UPDATE works SET tmdb_id = ?, mediadb_state = 'measured', mediadb_version = 3, mediadb_at = 0, "
             "mediadb_sheet = ?, mediadb_embedding = ? WHERE id = ?",
             1000 + i, db::Blob{simtest::sheetOf(1, seed)}, db::Blob{emb}, id);
      films.push_back(id);
    }
    hidden = s.title("movie", std::nullopt, std::nullopt, "Film hidden");
    s.exec("UPDATE works SET mediadb_sheet = ? WHERE id = ?", db::Blob{simtest::sheetOf(1, 9)}, hidden);
    s.title("movie", std::nullopt, std::nullopt, "Film unmeasured");
    ASSERT_TRUE(tx->commit());
    ASSERT_TRUE(db::setSetting(*app_->db, "mediadb_latest", 3));
  }

  base::Json post(const std::string& path, const base::Json& body) {
    auto r = admin("POST", path, base::dumpJSON(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return base::Json::parse(r.body, nullptr, false);
  }
  // The ten films 5 … 14 come back from the service with the measures of the seed.
  void syncTen(uint64_t seedBase) {
    {
      std::lock_guard lk(mu);
      for (int i = 5; i <= 14; ++i)
        answers["Film " + std::to_string(i)] = {{"status", "measured"},
                                                {"id", "m-" + std::to_string(i)},
                                                {"sheet", b64(simtest::sheetOf(1, seedBase + i))},
                                                {"embedding", b64(simtest::embeddingOf(seedBase + i))}};
    }
    ASSERT_TRUE(app_->db->exec("UPDATE works SET mediadb_version = 2 WHERE id BETWEEN ? AND ?", films[4], films[13]));
    server::Job job;
    job.kind = "mediadb";
    auto r = server::jobMediadb(*app_, base::background(), job);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::string rulesOf(int64_t group) {
    std::string text;
    EXPECT_TRUE(app_->db->queryRow("SELECT rules FROM groups WHERE id = ?", group).scan(text));
    return text;
  }
  // The "catalog" events of the collection waiting in the queue.
  int groupEvents(http::EventQueue& q, int64_t group) {
    int n = 0;
    const std::string mark = R"("data":{"group":)" + std::to_string(group) + "}";
    // Published before the sync returned: what is queued now is all there is.
    while (auto ev = q.next(std::chrono::steady_clock::now()))
      if ((*ev)->find(R"("type":"catalog")") != std::string::npos && (*ev)->find(mark) != std::string::npos) ++n;
    return n;
  }

  std::mutex mu;
  std::map<std::string, base::Json> answers;
  std::vector<int64_t> films;
  int64_t hidden = 0;
};

TEST_F(SimilarE2E, EmptyFitAndShortSearchAnswerNothing) {
  base::Json fit = post("/api/admin/groups/similar/fit", {{"in", base::Json::array()}, {"out", {films[3]}}});
  EXPECT_TRUE(fit["weights"].is_null());
  EXPECT_EQ(fit["bias"], -1);
  EXPECT_EQ(fit["count"], 0);
  EXPECT_EQ(fit["board"], base::Json({{"members", base::Json::array()}, {"nearby", base::Json::array()}}));
  EXPECT_EQ(fit["enter"], base::Json::array());
  EXPECT_EQ(fit["leave"], 0);
  EXPECT_EQ(fit["in"], base::Json::array());
  ASSERT_EQ(fit["out"].size(), 1u) << "the cards of the marked titles are still given";
  EXPECT_EQ(fit["out"][0]["title"], "Film 4");
  EXPECT_EQ(fit["out"][0]["score"], 0);

  EXPECT_EQ(post("/api/admin/groups/similar/search", {{"q", " a "}}), base::Json({{"titles", base::Json::array()}}));
  base::Json found = post("/api/admin/groups/similar/search", {{"q", "Fi"}, {"bias", 0.5}});
  ASSERT_EQ(found["titles"].size(), 30u);
  int64_t last = 0;
  for (const auto& c : found["titles"]) {
    EXPECT_GT(c["id"].get<int64_t>(), last) << "in the measured titles' order";
    last = c["id"];
    EXPECT_EQ(c["score"], 0.5);
    EXPECT_NE(c["id"], hidden);
  }
  EXPECT_EQ(found["hashes"].size(), 30u) << "every card's poster";
  auto bad = admin("POST", "/api/admin/groups/similar/fit", R"({"in":"x"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
}

TEST_F(SimilarE2E, AFittedCollectionIsWeighedAgainOnceWhenMeasuresMove) {
  const std::vector<int64_t> in = {films[0], films[1], films[2]}, out = {films[3]};
  base::Json fit = post("/api/admin/groups/similar/fit", {{"in", in}, {"out", out}});
  ASSERT_TRUE(fit["weights"].is_array());
  EXPECT_EQ(fit["weights"].size(), 256u + 59u);
  EXPECT_EQ(fit["in"].size(), 3u);
  // The film marked out is so like the ones in that it still scores in: shown, not counted.
  std::set<int64_t> members;
  bool outShown = false;
  double before = 1e300;
  for (const auto& c : fit["board"]["members"]) {
    EXPECT_LE(c["score"].get<double>(), before) << "highest score first";
    before = c["score"].get<double>();
    members.insert(c["id"].get<int64_t>());
    if (c["id"] == films[3]) outShown = c["score"].get<double>() >= 0;
  }
  EXPECT_TRUE(outShown);
  EXPECT_EQ(fit["count"].get<size_t>(), members.size() - 1);
  for (int64_t id : in) EXPECT_TRUE(members.contains(id));
  EXPECT_EQ(fit["enter"].size(), members.size() - 4) << "without a previous rule every unmarked member enters";
  int64_t groups = -1;
  ASSERT_TRUE(app_->db->queryRow("SELECT COUNT(*) FROM groups").scan(groups));
  EXPECT_EQ(groups, 0) << "the fit stores nothing";

  // The rule saved with a collection (saving itself belongs to the collection routes).
  server::SimilarRule rule;
  rule.in = in;
  rule.out = out;
  rule.weights = fit["weights"].get<std::vector<double>>();
  rule.bias = fit["bias"];
  const std::string stored =
      base::dumpJSON(base::Json{{"all", {{{"field", "similar"}, {"op", "in"}, {"value", base::Json(rule)}}}}});
  auto ins = app_->db->exec("INSERT INTO groups(name, rules, sort, created_at) VALUES ('Like these', ?, 'year', 0)", stored);
  ASSERT_TRUE(ins);
  const int64_t group = ins->lastInsertId;

  // The same rule fitted again: nobody enters or leaves.
  base::Json same = post("/api/admin/groups/similar/fit", base::Json(rule));
  EXPECT_EQ(same["enter"], base::Json::array());
  EXPECT_EQ(same["leave"], 0);

  auto q = app_->events->subscribe();
  libtest::LogCapture log;
  const char* line = "collections' similar conditions weighed again on the measures come";
  syncTen(500);
  EXPECT_NE(rulesOf(group), stored) << "new measures moved the rule";
  EXPECT_EQ(groupEvents(*q, group), 1);
  ASSERT_EQ(log.with(line).size(), 1u);
  EXPECT_NE(log.with(line)[0].find("info"), std::string::npos);
  EXPECT_NE(log.with(line)[0].find("mediadb: 1 collections'"), std::string::npos);
  bool flag = true;
  ASSERT_TRUE(db::getSetting(*app_->db, "similar_refit", flag));
  EXPECT_FALSE(flag);

  // The same measures again: nothing moves, nothing is written, published or logged; nor when
  // the refit runs over them by itself.
  const std::string refitted = rulesOf(group);
  syncTen(500);
  server::refitSimilar(*app_);
  EXPECT_EQ(rulesOf(group), refitted);
  EXPECT_EQ(groupEvents(*q, group), 0);
  EXPECT_EQ(log.with(line).size(), 1u);
  app_->events->unsubscribe(q);
}

}  // namespace
