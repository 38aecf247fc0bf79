// The "similar" condition of a collection: the titles that resemble a few titles of reference
// and not the titles marked out. Every film and series the media-database service measured has
// a vector (its story embedding and its sheet's facts); a linear rule fitted from the titles
// marked in and out scores every title of their programmes, and the titles scoring 0 or more
// are taken in.
//
// The fit is deterministic: the same candidates and labels give the same weights bit for bit
// (fixed summation order, no contraction of multiply-adds in similar.cpp), which is what lets
// a refit tell a moved rule from an unchanged one.
//
// Threads: every function may be called from any task. The measured titles and each rule's
// members are kept 60 s in the memo cache ("measured titles", "similar …"); the lists it hands
// out are shared and never changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "http/mux.h"

namespace brindel::server {

class App;

// The length of a measured vector's story part.
inline constexpr size_t kStoryLength = 256;

// The value of a condition {"field": "similar", "op": "in" or "nin", "value": …}.
struct SimilarRule {
  std::vector<int64_t> in;       // titles of reference: members by definition
  std::vector<int64_t> out;      // titles marked as not belonging
  std::vector<double> weights;   // one per entry of the measured vector
  double bias = 0;
  double facts = 0;              // how much the facts weigh; left out of the JSON when 0
  // The factor of the facts part: facts / 0.15 when above 0, else 1.
  double scale() const;
  // Whether any weight is non-zero.
  bool weighted() const;
};
void to_json(base::Json& j, const SimilarRule& r);
// Members read as far as they go (names in any letter case); a member of another type is left
// empty.
void from_json(const base::Json& j, SimilarRule& r);

// The condition's value as a rule; a value that is no object is the empty rule.
SimilarRule similarOf(const base::Json& value);

// A title with its measures.
struct MeasuredTitle {
  int64_t id = 0;
  uint8_t programme = 0;  // the first byte of its sheet
  std::vector<double> x;  // the measured vector (similarX)
  bool playable = false;
};

// The measured vector of a sheet and a story embedding: kStoryLength entries of the
// embedding at length 1 times 3 (zeros past its end, all zeros without one), then the
// sheet's facts at length 1 times √1.35.
std::vector<double> similarX(std::string_view sheet, std::string_view embedding);

// Every film and series with a sheet, read now; titles without an embedding take the mean
// story of those with one.
std::vector<MeasuredTitle> readMeasured(App& app);
// readMeasured kept 60 s under "measured titles".
std::shared_ptr<const std::vector<MeasuredTitle>> measuredTitles(App& app);

// Work id → true for in, false for out; an id in both lists is out.
using SimilarLabels = std::map<int64_t, bool>;
SimilarLabels labelsOf(const std::vector<int64_t>& in, const std::vector<int64_t>& out);
// The measured titles of the programmes of the titles marked in, in their order (pointers into
// the list, which must outlive them).
std::vector<const MeasuredTitle*> similarCandidates(const std::vector<MeasuredTitle>& all, const SimilarLabels& labels);

// Weights and bias of a linear rule.
struct SimilarFit {
  std::vector<double> weights;
  double bias = 0;
};
// The sum of weights[k] × x[k] over the entries both have, plus the bias.
double similarScore(const std::vector<double>& weights, double bias, const std::vector<double>& x);
// The rule pointing from the candidates' mean toward the mean of the titles marked in, its
// bias giving every one of them at least 0.2 × |m| (m the smallest of their dot products).
SimilarFit similarPrototype(std::span<const MeasuredTitle* const> candidates, const SimilarLabels& labels, double scale);
// 300 rounds of a weighted hinge fit started from (w0, b0) and pulled toward it; candidates
// safely outside their margin are not scored again until the steps since could move them.
SimilarFit fitSimilar(const std::vector<double>& w0, std::span<const MeasuredTitle* const> candidates,
                      const SimilarLabels& labels, double b0, double scale);
// fitSimilar started from similarPrototype.
SimilarFit similarRule(std::span<const MeasuredTitle* const> candidates, const SimilarLabels& labels, double scale);

// The work ids the rule takes, as a JSON array text, kept 60 s per rule; "[]" when no weight
// is non-zero. A title of reference without measures is no member.
std::string similarMembers(App& app, const std::vector<int64_t>& in, const std::vector<int64_t>& out,
                           const std::vector<double>& weights, double bias, double facts);

// One title as the rule's editor shows it.
struct SimilarCard {
  int64_t id = 0;
  std::string title;
  int64_t year = 0;    // left out when 0
  int64_t poster = 0;  // left out when 0
  std::string kind;
  double score = 0;    // rounded half away from zero to two decimals
};
void to_json(base::Json& j, const SimilarCard& c);
// The cards of the ids (each once), with their scores (0 for an id without one).
std::map<int64_t, SimilarCard> similarCards(App& app, const std::vector<int64_t>& ids,
                                            const std::map<int64_t, double>& scores);

// Fits every stored "similar" condition again over the measured titles read afresh and
// rewrites the collections whose rule moved; run by the media-database sync.
void refitSimilar(App& app);

// POST /api/admin/groups/similar/fit and POST /api/admin/groups/similar/search.
void apiSimilar(App& app, http::Mux& mux);

}  // namespace brindel::server
