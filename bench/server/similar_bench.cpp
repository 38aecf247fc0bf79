// The similar condition and the rule compiler, timed in the server (no HTTP), printing each
// figure and its ratio:
//  - similarRule over 20,000 synthetic measured titles (5 in, 3 out) with the screening bound,
//    against the same 300 rounds recomputing every score (a plain loop here); the weights and
//    bias must be bit-equal (aim: ≤ 0.4 × the time);
//  - similarMembers of a stored rule from the memo cache against computed afresh (the measured
//    titles read again);
//  - a six-condition rule set compiled by held and counted over the generated library of
//    20,000 titles, against the same condition written by hand and run through the sqlite3
//    program on a copy of the database, its start included (aim: ≤ 1.2 ×).
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "server/collections/group.h"
#include "server/collections/detail/rules.h"
#include "server/collections/similar.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "run_tool.h"
#include "support/benchkit.h"
#include "support/catalog_seed.h"
#include "support/measures.h"

using namespace brindel;
using server::MeasuredTitle;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
double bestOf(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto at = Clock::now();
    f();
    best = std::min(best, ms(Clock::now() - at));
  }
  return best;
}

bool bitEqual(const server::SimilarFit& a, const server::SimilarFit& b) {
  if (a.weights.size() != b.weights.size() || std::bit_cast<uint64_t>(a.bias) != std::bit_cast<uint64_t>(b.bias))
    return false;
  for (size_t i = 0; i < a.weights.size(); ++i)
    if (std::bit_cast<uint64_t>(a.weights[i]) != std::bit_cast<uint64_t>(b.weights[i])) return false;
  return true;
}

// Five titles in around two stories, three out near one of them, the rest of their own or
// near one of ten stories.
std::vector<MeasuredTitle> syntheticLibrary(int n) {
  std::vector<MeasuredTitle> v;
  v.reserve(n);
  for (int i = 1; i <= n; ++i) {
    const uint64_t like = i <= 5 ? 1 + i % 2 : i <= 8 ? 1 : i % 4 == 0 ? 1 + i % 10 : 0;
    v.push_back(simtest::measuredOf(i, 1, 1000 + i, like));
  }
  return v;
}

int fitFigures() {
  std::printf("making 20,000 measured titles…\n");
  const auto lib = syntheticLibrary(20000);
  const auto labels = server::labelsOf({1, 2, 3, 4, 5}, {6, 7, 8});
  const auto cands = server::similarCandidates(lib, labels);
  server::SimilarFit fast, plain;
  const double tFast = bestOf(3, [&] { fast = server::similarRule(cands, labels, 1); });
  const double tPlain = bestOf(3, [&] {
    auto p = server::similarPrototype(cands, labels, 1);
    plain = simtest::plainFit(p.weights, cands, labels, p.bias, 1);
  });
  const bool equal = bitEqual(fast, plain);
  std::printf("similarRule, 20,000 candidates: screened %.1f ms, every score %.1f ms, ratio %.2f (aim <= 0.40)\n",
              tFast, tPlain, tFast / tPlain);
  std::printf("weights equal: %s\n", equal ? "yes" : "no");
  return equal ? 0 : 1;
}

// Measures for every title of the generated library.
void measureLibrary(server::App& app) {
  auto tx = app.db->begin();
  if (!tx) throw std::runtime_error(tx.error().message());
  auto ids = db::queryCol<int64_t>(*tx, "SELECT id FROM works WHERE kind IN ('movie', 'series') ORDER BY id");
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint64_t seed = 1000 + i, like = i % 4 == 0 ? 1 + i % 10 : 0;
    std::string emb = simtest::embeddingOf(like ? like : seed);
    if (like) emb[i % 256] = static_cast<char>(i);
    auto r = tx->exec("UPDATE works SET mediadb_sheet = ?, mediadb_embedding = ? WHERE id = ?",
                      db::Blob{simtest::sheetOf(1, like ? like : seed)}, db::Blob{emb}, ids[i]);
    if (!r) throw std::runtime_error(r.error().message());
  }
  if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().message());
}

void membersFigures(server::App& app, const server::SimilarRule& rule) {
  auto members = [&] { return server::similarMembers(app, rule.in, rule.out, rule.weights, rule.bias, rule.facts); };
  const double cold = bestOf(3, [&] {
    server::forgetKept(app, {"similar ", "measured titles"});
    (void)members();
  });
  (void)members();
  const double warm = bestOf(20, [&] { (void)members(); });
  std::printf("similarMembers over 20,000 titles: warm %.3f ms, cold %.1f ms, ratio %.4f\n", warm, cold, warm / cold);
}

// The six conditions, and the same condition written by hand.
const char* kRules = R"({"all":[
  {"field":"kind","op":"eq","value":"movie"},
  {"field":"year","op":"gte","value":"1960"},
  {"field":"year","op":"lte","value":2010},
  {"field":"rating","op":"gte","value":2},
  {"field":"lang","op":"in","value":["en","fr"]},
  {"field":"path","op":"ncontains","value":"trash"}]})";
// The same titles by hand: the six conditions, the added ones beside them, the removed one not.
const char* kByHand =
    "SELECT COUNT(*) FROM works w WHERE w.kind IN ('movie', 'series') AND ((w.kind = 'movie' AND w.year >= 1960 AND "
    "w.year <= 2010 AND w.rating >= 2 AND (NULLIF(w.original_lang, '') = 'en' OR NULLIF(w.original_lang, '') = 'fr') "
    "AND NOT EXISTS (SELECT 1 FROM cuts c JOIN versions v ON v.cut_id = c.id JOIN slots s ON s.version_id = v.id "
    "JOIN placements p ON p.slot_id = s.id JOIN media m ON m.id = p.media_id LEFT JOIN sources src ON src.id = "
    "m.source_id WHERE c.title_id = w.id AND COALESCE(src.path, '') || '/' || m.rel_path LIKE '%trash%' ESCAPE "
    "'\\')) OR w.id IN (1, 2, 3)) AND w.id NOT IN (4);";

int compileFigures(server::App& app, const std::filesystem::path& dir) {
  server::Group g;
  g.rules = server::rulesOf(kRules);
  g.added = {1, 2, 3};
  g.removed = {4};
  int64_t count = -1;
  const double ours = bestOf(5, [&] {
    auto c = server::held(app, g);
    if (!c) throw std::runtime_error(c.error().message());
    std::vector<db::Value> args;
    c->appendTo(args);
    auto rows = app.db->queryArgs("SELECT COUNT(*) FROM works w WHERE w.kind IN ('movie', 'series') AND (" + c->sql + ")",
                                  db::Args(args.data(), args.size()));
    if (!rows || !rows->next()) throw std::runtime_error("count failed");
    count = rows->int64(0);
  });
  const std::string copy = (dir / "copy.db").string();
  if (auto r = app.db->exec("VACUUM INTO ?", copy); !r) throw std::runtime_error(r.error().message());
  double tool = 1e300;
  for (int i = 0; i < 5; ++i) tool = std::min(tool, ms(benchkit::timeTool({"sqlite3", copy, kByHand})));
  if (tool <= 0 || tool > 1e299) {
    std::printf("sqlite3 could not be run\n");
    return 1;
  }
  std::printf("held, six conditions over 20,000 titles: %.1f ms (%lld titles), sqlite3 by hand %.1f ms, ratio %.2f "
              "(aim <= 1.20)\n",
              ours, static_cast<long long>(count), tool, ours / tool);
  return 0;
}

}  // namespace

int main() {
  int failed = fitFigures();
  benchkit::NewApp made("similar");
  server::App& app = *made.app;
  app.detectCaps = nullptr;
  std::printf("generating the library…\n");
  cattest::makeCatalogLibrary(*app.db);
  measureLibrary(app);
  server::SimilarRule rule;
  rule.in = {1, 5, 9, 13, 17};
  rule.out = {2, 6, 10};
  {
    auto all = server::measuredTitles(app);
    const auto labels = server::labelsOf(rule.in, rule.out);
    auto fit = server::similarRule(server::similarCandidates(*all, labels), labels, 1);
    rule.weights = fit.weights;
    rule.bias = fit.bias;
  }
  membersFigures(app, rule);
  failed |= compileFigures(app, made.dir);
  return failed;
}
