// The similar condition: the measured vector, the measured titles read from a real database,
// the candidates by programme, the prototype and the fit (its screening bound checked against
// a plain fit that scores every candidate every round), the members and the cards.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numeric>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "mediadb/sheet.h"
#include "server/collections/similar.h"
#include "support/catalog_seed.h"
#include "support/measures.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using server::MeasuredTitle;
using server::SimilarLabels;

// Euclidean length of the entries from `from` up to but not including `to`, so the story part (0
// to 256) and the facts part (256 to the end) can be measured apart. The bounds are not checked:
// `to` must not exceed x.size().
double norm(const std::vector<double>& x, size_t from, size_t to) {
  double s = 0;
  for (size_t k = from; k < to; ++k) s += x[k] * x[k];
  return std::sqrt(s);
}

// Compares bit patterns instead of using ==, which is stricter: 0.0 and -0.0 count as different,
// and a last-digit rounding difference fails. Vectors of different lengths are unequal before any
// entry is read.
bool bitEqual(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<uint64_t>(a[i]) != std::bit_cast<uint64_t>(b[i])) return false;
  return true;
}

// A library of programme 1 around two kinds of titles (seeds 1 and 2), with programme 2 apart.
std::vector<MeasuredTitle> library() {
  std::vector<MeasuredTitle> v;
  // The last argument depends on i % 3: titles 3, 6, 9 … get 1, titles 1, 4, 7 … get 2, and titles
  // 2, 5, 8 … get 0. The tests pick their marks by this pattern. Ids start at 1 and are pushed in
  // order, so title i stands at index i - 1.
  for (int64_t i = 1; i <= 60; ++i) v.push_back(simtest::measuredOf(i, 1, 100 + i, i % 3 == 0 ? 1 : i % 3 == 1 ? 2 : 0));
  for (int64_t i = 61; i <= 70; ++i) v.push_back(simtest::measuredOf(i, 2, 100 + i));
  return v;
}

TEST(SimilarX, StoryTimesThreeThenFactsTimesRootOfOnePointThirtyFive) {
  const std::string sheet = simtest::sheetOf(1, 7), emb = simtest::embeddingOf(7, 300);
  const std::vector<double> x = server::similarX(sheet, emb);
  ASSERT_EQ(x.size(), 256u + mediadb::kFactCount);
  // The squared lengths are 9 for the story and 1.35 for the facts, a ratio of 0.15. That is the
  // same 0.15 by which a rule's facts value is divided to get its scale.
  EXPECT_NEAR(norm(x, 0, 256), 3, 1e-12);
  EXPECT_NEAR(norm(x, 256, x.size()), std::sqrt(1.35), 1e-12);
  EXPECT_EQ(server::similarX(sheet, emb.substr(0, 256)), x) << "bytes past 256 are not read";
  // A short story fills its own entries; none leaves the story part zero.
  const std::vector<double> shortX = server::similarX(sheet, emb.substr(0, 100));
  // A story of 100 bytes is still stretched to length 3 over the entries it has, so a short one
  // weighs as much as a full one.
  EXPECT_NEAR(norm(shortX, 0, 100), 3, 1e-12);
  EXPECT_EQ(norm(shortX, 100, 256), 0);
  EXPECT_EQ(norm(server::similarX(sheet, ""), 0, 256), 0);
}

TEST(SimilarRule, ValueReadsAsARuleAndWritesFactsOnlyWhenSet) {
  // The first key is written "In" on purpose: it must fill `in` all the same, while writing the
  // rule gives the lower-case key.
  auto r = server::similarOf(base::Json::parse(R"({"In":[3,4],"out":[5],"weights":[0.5,-1],"bias":-0.25,"facts":0.3})"));
  EXPECT_EQ(r.in, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(r.out, (std::vector<int64_t>{5}));
  // 0.3 / 0.15 = 2. Facts of 0 stand for unset, so further down the scale falls back to 1, not 0,
  // and the key is left out of the JSON.
  EXPECT_DOUBLE_EQ(r.scale(), 2);
  EXPECT_TRUE(r.weighted());
  EXPECT_EQ(base::dumpJSON(base::Json(r)), R"({"in":[3,4],"out":[5],"weights":[0.5,-1],"bias":-0.25,"facts":0.3})");
  r.facts = 0;
  EXPECT_EQ(base::dumpJSON(base::Json(r)), R"({"in":[3,4],"out":[5],"weights":[0.5,-1],"bias":-0.25})");
  EXPECT_DOUBLE_EQ(r.scale(), 1);
  // A value that is no rule is the empty rule.
  for (const char* v : {R"("x")", "3", "null", "[1]", R"({"in":"x"})"}) {
    auto e = server::similarOf(base::Json::parse(v));
    EXPECT_TRUE(e.in.empty() && !e.weighted()) << v;
  }
  EXPECT_EQ(server::labelsOf({1, 2}, {2}), (SimilarLabels{{1, true}, {2, false}})) << "in and out counts as out";
}

TEST(SimilarFit, CandidatesAreTheProgrammesOfTheTitlesIn) {
  const auto lib = library();
  auto ids = [](const std::vector<const MeasuredTitle*>& c) {
    std::vector<int64_t> v;
    for (auto* m : c) v.push_back(m->id);
    return v;
  };
  // Title 61 is of programme 2 but marked out, so it does not bring its programme along: only the
  // 60 titles of programme 1 are candidates. With 65 marked in, the other ten join them.
  EXPECT_EQ(server::similarCandidates(lib, server::labelsOf({3}, {61})).size(), 60u);
  auto both = ids(server::similarCandidates(lib, server::labelsOf({3, 65}, {})));
  EXPECT_EQ(both.size(), 70u);
  EXPECT_TRUE(std::is_sorted(both.begin(), both.end())) << "in the list's order";
  EXPECT_TRUE(server::similarCandidates(lib, server::labelsOf({999}, {3})).empty()) << "a title in without measures";
  EXPECT_TRUE(server::similarCandidates(lib, server::labelsOf({}, {3})).empty());
}

TEST(SimilarFit, PrototypePointsFromTheMeanToTheTitleIn) {
  const auto lib = library();
  const auto cands = server::similarCandidates(lib, server::labelsOf({3}, {}));
  const auto p = server::similarPrototype(cands, server::labelsOf({3}, {}), 1);
  const std::vector<double>& x3 = lib[2].x;
  std::vector<double> mean(x3.size(), 0.0);
  for (auto* c : cands)
    for (size_t k = 0; k < mean.size(); ++k) mean[k] += c->x[k];
  // With one title in and none out, the weights are that title's vector less the mean of all 60
  // candidates, title 3 itself included in the mean.
  for (size_t k = 0; k < mean.size(); ++k) EXPECT_NEAR(p.weights[k], x3[k] - mean[k] / 60, 1e-12) << k;
  const double m = server::similarScore(p.weights, 0, x3);
  // m is title 3's score with no bias. The prototype's bias must leave the title at a fifth of
  // |m|, just inside the rule: an m of 5 would end at 1.
  EXPECT_NEAR(server::similarScore(p.weights, p.bias, x3), 0.2 * std::abs(m), 1e-12);

  // Facts 0.3 weigh twice as much: the facts part doubles, the story stays.
  const auto p2 = server::similarPrototype(cands, server::labelsOf({3}, {}), 0.3 / 0.15);
  for (size_t k = 0; k < 256; ++k) EXPECT_EQ(p2.weights[k], p.weights[k]);
  for (size_t k = 256; k < x3.size(); ++k) EXPECT_DOUBLE_EQ(p2.weights[k], 2 * p.weights[k]);

  // The sixty candidates are still passed here. It is the lack of a title in that gives zero
  // weights and a bias of -1, which puts every title on the out side.
  const auto none = server::similarPrototype(cands, server::labelsOf({}, {3}), 1);
  EXPECT_EQ(none.bias, -1);
  EXPECT_EQ(none.weights, std::vector<double>(x3.size(), 0.0));
}

TEST(SimilarFit, ScreeningGivesTheRuleOfScoringEveryRoundBitForBit) {
  const auto lib = library();
  struct Tc {
    std::vector<int64_t> in, out;
    double scale;
  };
  // The cases cover marks on both sides, a lone title in with no title out, titles in from two
  // programmes (70 candidates), and title 2 marked both in and out, which counts as out. The
  // scales run from 0.5 to 2.
  for (const Tc& c : {Tc{{3, 6, 9}, {1}, 1}, Tc{{3}, {}, 2}, Tc{{1, 4, 65}, {6, 9, 12}, 1}, Tc{{2, 3}, {2}, 0.5}}) {
    const auto labels = server::labelsOf(c.in, c.out);
    const auto cands = server::similarCandidates(lib, labels);
    const auto p = server::similarPrototype(cands, labels, c.scale);
    const auto fast = server::fitSimilar(p.weights, cands, labels, p.bias, c.scale);
    const auto plain = simtest::plainFit(p.weights, cands, labels, p.bias, c.scale);
    EXPECT_TRUE(bitEqual(fast.weights, plain.weights));
    EXPECT_EQ(std::bit_cast<uint64_t>(fast.bias), std::bit_cast<uint64_t>(plain.bias));
    // similarRule does the prototype and the fit in one call, so it must land on the same rule as
    // the two steps made by hand above.
    const auto again = server::similarRule(cands, labels, c.scale);
    EXPECT_TRUE(bitEqual(again.weights, fast.weights) && again.bias == fast.bias) << "the same every run";
    // The titles in end on the rule's side.
    for (auto* m : cands) {
      // Only the titles in are held to a side. A title out that closely resembles them may still
      // score zero or more, so nothing is asserted about it.
      if (labels.contains(m->id) && labels.at(m->id)) {
        EXPECT_GE(server::similarScore(fast.weights, fast.bias, m->x), 0);
      }
    }
  }
  // No candidate: the start, padded.
  const auto empty = server::fitSimilar({1, 2}, {}, {}, 0.5, 1);
  EXPECT_EQ(empty.weights, (std::vector<double>{1, 2}));
  EXPECT_EQ(empty.bias, 0.5);
}

TEST(SimilarFit, WithoutAnyStoryTheFactsAloneDecide) {
  std::vector<MeasuredTitle> lib;
  for (int64_t i = 1; i <= 30; ++i) {
    MeasuredTitle m;
    m.id = i;
    m.programme = 1;
    // Every fifth title shares the sheet of seed 5, so 15, 20 and 25 have the same vector as the
    // marked 5 and 10. The empty embedding leaves the story entries at zero.
    m.x = server::similarX(simtest::sheetOf(1, i % 5 == 0 ? 5 : 100 + i), "");
    lib.push_back(std::move(m));
  }
  const auto labels = server::labelsOf({5, 10}, {3});
  const auto cands = server::similarCandidates(lib, labels);
  const auto fit = server::similarRule(cands, labels, 1);
  for (size_t k = 0; k < 256; ++k) EXPECT_EQ(fit.weights[k], 0) << "no story to weigh";
  // The titles with the sheet of those marked in score in.
  for (int64_t id : {15, 20, 25}) EXPECT_GE(server::similarScore(fit.weights, fit.bias, lib[id - 1].x), 0) << id;
}

// Gives each test its own temporary database, filled through the seed, so that the measured
// titles, members and cards are read from real rows.
class SimilarApp : public ::testing::Test {
 protected:
  // A film with its sheet and embedding (a NULL one when empty).
  int64_t film(const std::string& sheet, const std::string& emb, bool playable = true, const std::string& name = "") {
    cattest::Seed& s = seed;
    int64_t id = playable ? s.film(std::nullopt, std::nullopt, name).title : s.title("movie", std::nullopt, std::nullopt, name);
    s.exec("UPDATE works SET mediadb_sheet = ?, mediadb_embedding = ? WHERE id = ?", db::Blob{sheet},
           emb.empty() ? db::Value() : db::Value(db::Blob{emb}), id);
    return id;
  }
  brindel::testing::TempApp t{"similar"};
  // Built from the app's database, so it must stay declared after `t`: members are initialised in
  // order of declaration.
  cattest::Seed seed{*t.app->db};
};

TEST_F(SimilarApp, MeasuredTitlesTakeTheMeanStoryWhenTheyHaveNone) {
  const int64_t a = film(simtest::sheetOf(1, 1), simtest::embeddingOf(1));
  const int64_t b = film(simtest::sheetOf(1, 2), simtest::embeddingOf(2));
  const int64_t c = film(simtest::sheetOf(2, 3), "", false);
  film("", simtest::embeddingOf(4));  // an empty sheet is skipped
  // An episode with a sheet must not be listed either, which is why three titles are expected and
  // not four.
  ASSERT_TRUE(t.app->db->exec("INSERT INTO works(kind, mediadb_sheet, created_at, updated_at) VALUES ('episode', X'01', 0, 0)"));
  const auto all = server::readMeasured(*t.app);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, a);
  EXPECT_EQ(all[1].id, b);
  EXPECT_EQ(all[2].id, c);
  EXPECT_EQ(all[2].programme, 2);
  EXPECT_FALSE(all[2].playable);
  // The mean is taken over the whole list, not per programme: c is of programme 2, yet its story
  // is the average of a and b, both of programme 1.
  for (size_t k = 0; k < 256; ++k) EXPECT_DOUBLE_EQ(all[2].x[k], (all[0].x[k] + all[1].x[k]) / 2) << k;
  EXPECT_EQ(all[2].x.size(), 256u + mediadb::kFactCount);

  ASSERT_TRUE(t.app->db->exec("UPDATE works SET mediadb_embedding = NULL"));
  for (const auto& m : server::readMeasured(*t.app)) EXPECT_EQ(norm(m.x, 0, 256), 0) << "no story anywhere";
}

TEST_F(SimilarApp, MembersAreTheTitlesInAndTheUnmarkedOnTheRulesSide) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(film(simtest::sheetOf(1, 10 + i), simtest::embeddingOf(10 + i)));
  const int64_t other = film(simtest::sheetOf(2, 20), simtest::embeddingOf(20));
  const int64_t unmeasured = t.app->db->exec("INSERT INTO works(kind, created_at, updated_at) VALUES ('movie', 0, 0)")->lastInsertId;
  std::vector<double> w(256 + mediadb::kFactCount, 0.0);
  // With a bias of 5 every candidate would score in, but a rule whose weights are all zero is
  // refused before that matters.
  EXPECT_EQ(server::similarMembers(*t.app, {ids[0]}, {}, w, 5, 0), "[]") << "no weight, no member";
  // Just enough to count as a weight. A story entry is at most 3 in size, so this adds no more
  // than 3e-9 and the bias alone decides the side.
  w[0] = 1e-9;
  // Far below zero: only the titles in; far above: every candidate but the one marked out. The
  // other programme and the title in without measures never are.
  EXPECT_EQ(server::similarMembers(*t.app, {ids[4], unmeasured, ids[1]}, {ids[2]}, w, -100, 0),
            db::jsonString(std::vector<int64_t>{ids[1], ids[4]}));
  // The only title in is also marked out, so no title in is left to give a programme. Without
  // candidates even a bias of 100 lets nobody in.
  EXPECT_EQ(server::similarMembers(*t.app, {ids[0]}, {ids[2], ids[0]}, w, 100, 0), "[]") << "in and out is out";
  EXPECT_EQ(server::similarMembers(*t.app, {ids[0]}, {ids[2]}, w, 100, 0),
            db::jsonString(std::vector<int64_t>{ids[0], ids[1], ids[3], ids[4], ids[5]}));
  (void)other;
}

TEST_F(SimilarApp, CardsRoundScoresHalfAwayFromZero) {
  const int64_t a = film(simtest::sheetOf(1, 1), "", true, "Alpha");
  const int64_t b = film(simtest::sheetOf(1, 2), "", false, "Beta");
  ASSERT_TRUE(t.app->db->exec("UPDATE works SET year = 1999 WHERE id = ?", a));
  // 0.125 is exact in binary, so both scores are true ties: 12.5 hundredths go to 13 and -12.5 to
  // -13, where rounding to even would give 12. Title a is asked for twice but gets one card, as
  // cards are keyed by id.
  auto cards = server::similarCards(*t.app, {a, b, a}, {{a, 0.125}, {b, -0.125}});
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[a].score, 0.13);
  EXPECT_EQ(cards[b].score, -0.13);
  const std::string poster = std::to_string(cards[a].poster);
  EXPECT_EQ(base::dumpJSON(base::Json(cards[a])),
            R"({"id":)" + std::to_string(a) + R"(,"title":"Alpha","year":1999,"poster":)" + poster +
                R"(,"kind":"movie","score":0.13})");
  // Beta has no year and no poster, and its card leaves those keys out instead of writing null or
  // 0.
  EXPECT_EQ(base::dumpJSON(base::Json(cards[b])),
            R"({"id":)" + std::to_string(b) + R"(,"title":"Beta","kind":"movie","score":-0.13})");
}

}  // namespace
