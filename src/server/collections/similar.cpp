/*
 * Learns which titles resemble a handful of marked ones and keeps stored collection rules in step
 * with the measures. Database rows become vectors, those sharing a programme with a title marked
 * in become the candidates, and a prototype rule is built from them and then adjusted by a fixed
 * number of gradient steps. The resulting weights and bias score titles for three uses: the member
 * list of a rule, the admin answers that preview a fit or a search, and the refit of stored
 * groups. These share one kept list of measured titles, which the refit drops before it reads, so
 * that it works on new measures.
 */
#include "server/collections/similar.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "base/text.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/body.h"
#include "http/events.h"
#include "mediadb/sheet.h"
#include "server/accounts/visibility.h"
#include "server/collections/group.h"
#include "server/collections/install.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/library/titlelabels.h"
#include "server/library/sidecars.h"
#include "server/library/titlerows.h"
#include "server/web/http.h"
#include "taste/taste.h"

namespace brindel::server {

namespace {

constexpr auto kKept = std::chrono::seconds(60);
// Used both to keep the list and to forget it in refitSimilar; the two must name the same key or a
// refit would work on old measures.
constexpr const char* kMeasuredKey = "measured titles";
constexpr double kStoryFactor = 3;
// √1.35: against the story's factor 3, the facts weigh 1.35 / 9 = 0.15 in a dot product.
constexpr double kFactsFactor = 1.161895003862225;
// A fixed count with no test for convergence, so equal input goes through equal steps and ends in
// equal weights.
constexpr int kRounds = 300;
// The board limits cut what is shown after sorting; the count in the answer is taken before the
// cut and can exceed 600.
constexpr size_t kBoardMembers = 600, kBoardNearby = 48, kSearchHits = 30;

const console::Logger& log() {
  static const console::Logger l{"server"};
  return l;
}

// 64-bit FNV-1a.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// "[1 2 3]".
std::string spaced(const std::vector<int64_t>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(ids[i]);
  }
  return s + "]";
}

// The memo key of a rule's members: its weights' bit patterns, its lists and its bias.
std::string membersKey(const std::vector<int64_t>& in, const std::vector<int64_t>& out,
                       const std::vector<double>& weights, double bias) {
  std::string fed;
  // A weight takes at most 16 hex digits and a comma, hence 17 bytes each; the 64 are a first
  // allowance for the lists, which may grow the string further.
  fed.reserve(weights.size() * 17 + 64);
  for (double w : weights) fmt::format_to(std::back_inserter(fed), "{:x},", std::bit_cast<uint64_t>(w));
  fed += spaced(in) + " " + spaced(out);
  return fmt::format("similar {:x} {}", fnv1a(fed), base::floatV(bias));
}

// For display: std::round takes halves away from zero, so 0.125 gives 0.13 and -0.125 gives -0.13.
// Membership is decided on the unrounded score; a title at -0.004 is shown as zero yet lies
// outside.
double round2(double v) { return std::round(v * 100) / 100; }

// An empty list counts as having no weight, which is how a rule that was never fitted is told
// apart.
bool hasWeight(const std::vector<double>& w) {
  return std::any_of(w.begin(), w.end(), [](double v) { return v != 0; });
}

}  // namespace

// ---- the rule ----

double SimilarRule::scale() const { return facts > 0 ? facts / taste::kFactWeight : 1; }
bool SimilarRule::weighted() const { return hasWeight(weights); }

namespace {
constexpr base::Fields kSimilarRule{
    base::field("in", &SimilarRule::in),
    base::field("out", &SimilarRule::out),
    base::field("weights", &SimilarRule::weights),
    base::field("bias", &SimilarRule::bias),
    base::omitEmpty("facts", &SimilarRule::facts)};
constexpr base::Fields kSimilarCard{
    base::field("id", &SimilarCard::id),
    base::field("title", &SimilarCard::title),
    base::omitEmpty("year", &SimilarCard::year),
    base::omitEmpty("poster", &SimilarCard::poster),
    base::field("kind", &SimilarCard::kind),
    base::field("score", &SimilarCard::score)};
}  // namespace

void to_json(base::Json& j, const SimilarRule& r) { kSimilarRule.write(j, r); }

void from_json(const base::Json& j, SimilarRule& r) {
  // Start from the defaults, so that members absent from the JSON do not keep what r held before.
  r = SimilarRule{};
  kSimilarRule.read(j, r, base::Names::AnyCase);
}

SimilarRule similarOf(const base::Json& value) { return value.get<SimilarRule>(); }

// ---- measured titles ----

std::vector<double> similarX(std::string_view sheet, std::string_view embedding) {
  // Cut before titleOf sees it, so bytes past the story part cannot affect the values that are
  // kept.
  embedding = embedding.substr(0, std::min(embedding.size(), kStoryLength));
  const uint8_t programme = sheet.empty() ? 0 : static_cast<uint8_t>(sheet[0]);
  taste::Title t = taste::titleOf(programme, mediadb::facts(sheet), embedding);
  // The story part has a fixed length even when the embedding is short or empty, so the facts
  // begin at index 256 in each vector. The fit relies on that index to tell the two parts apart.
  std::vector<double> x(kStoryLength + t.facts.size(), 0.0);
  for (size_t i = 0; i < t.emb.size() && i < kStoryLength; ++i) x[i] = t.emb[i] * kStoryFactor;
  for (size_t i = 0; i < t.facts.size(); ++i) x[kStoryLength + i] = t.facts[i] * kFactsFactor;
  return x;
}

// Works in two passes: the mean story is known only after the last row, so titles without an
// embedding are noted on the way and filled in afterwards. Their facts stay their own.
std::vector<MeasuredTitle> readMeasured(App& app) {
  std::vector<MeasuredTitle> out;
  std::vector<size_t> unstoried;
  std::vector<double> storySum(kStoryLength, 0.0);
  int64_t storied = 0;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, mediadb_sheet, COALESCE(mediadb_embedding, X''), playable FROM works "
                                "WHERE kind IN ('movie', 'series') AND mediadb_sheet IS NOT NULL")) {
    MeasuredTitle m;
    bool playable = false;
    if (!r.get(0, m.id) || !r.get(3, playable)) continue;
    std::string_view sheet = r.text(1), embedding = r.text(2);
    if (sheet.empty()) continue;
    m.playable = playable;
    m.programme = static_cast<uint8_t>(sheet[0]);
    m.x = similarX(sheet, embedding);
    if (embedding.empty()) {
      // An index and not a pointer, because out may move its elements as it grows.
      unstoried.push_back(out.size());
    } else {
      for (size_t k = 0; k < kStoryLength; ++k) storySum[k] += m.x[k];
      ++storied;
    }
    out.push_back(std::move(m));
  }
  // With stories of 3 and 0 at one entry, a title without a story gets 1.5 there. When no title
  // has a story there is nothing to divide by, and the zeros stay.
  if (storied > 0)
    for (size_t i : unstoried)
      for (size_t k = 0; k < kStoryLength; ++k) out[i].x[k] = storySum[k] / static_cast<double>(storied);
  return out;
}

std::shared_ptr<const std::vector<MeasuredTitle>> measuredTitles(App& app) {
  return keptFor<std::vector<MeasuredTitle>>(app, kMeasuredKey, kKept, [&app] { return readMeasured(app); });
}

SimilarLabels labelsOf(const std::vector<int64_t>& in, const std::vector<int64_t>& out) {
  SimilarLabels l;
  for (int64_t id : in) l[id] = true;
  // Must come second: it overwrites the first loop's entries. In [1, 2] with out [2] gives 1 true
  // and 2 false.
  for (int64_t id : out) l[id] = false;
  return l;
}

// Only titles marked in choose programmes, so a title marked out in another programme is not a
// candidate and has no say in the fit. Without a measured title marked in, the result is empty.
// Keeping the order of the list matters, since the fit sums in that order.
std::vector<const MeasuredTitle*> similarCandidates(const std::vector<MeasuredTitle>& all, const SimilarLabels& labels) {
  std::set<uint8_t> programmes;
  for (const MeasuredTitle& m : all) {
    auto it = labels.find(m.id);
    if (it != labels.end() && it->second) programmes.insert(m.programme);
  }
  std::vector<const MeasuredTitle*> out;
  if (programmes.empty()) return out;
  for (const MeasuredTitle& m : all)
    if (programmes.contains(m.programme)) out.push_back(&m);
  return out;
}

// ---- fitting ----

namespace {

// The sum of the products over the common length, in index order.
double dot(const std::vector<double>& w, const std::vector<double>& x) {
  const size_t n = std::min(w.size(), x.size());
  double s = 0;
  for (size_t k = 0; k < n; ++k) s += w[k] * x[k];
  return s;
}

// Vectors may differ in the number of facts; the weights must reach the end of the longest.
size_t longest(std::span<const MeasuredTitle* const> candidates) {
  size_t l = 0;
  for (const MeasuredTitle* c : candidates) l = std::max(l, c->x.size());
  return l;
}

// Returns whether the title is marked at all and puts its side in the second answer. For an
// unmarked title, in is left untouched, so callers set it to false first.
bool labelled(const SimilarLabels& labels, int64_t id, bool& in) {
  auto it = labels.find(id);
  if (it == labels.end()) return false;
  in = it->second;
  return true;
}

}  // namespace

double similarScore(const std::vector<double>& weights, double bias, const std::vector<double>& x) {
  return bias + dot(weights, x);
}

// Takes the mean of the titles marked in less the mean of all candidates, the marked ones
// included, and then sets the bias from the marked title with the lowest product.
SimilarFit similarPrototype(std::span<const MeasuredTitle* const> candidates, const SimilarLabels& labels, double scale) {
  const size_t L = longest(candidates);
  std::vector<double> mean(L, 0.0), pos(L, 0.0);
  std::vector<const MeasuredTitle*> positives;
  for (const MeasuredTitle* c : candidates) {
    for (size_t k = 0; k < c->x.size(); ++k) mean[k] += c->x[k];
    bool in = false;
    if (labelled(labels, c->id, in) && in) {
      positives.push_back(c);
      for (size_t k = 0; k < c->x.size(); ++k) pos[k] += c->x[k];
    }
  }
  // Also guards the division by p and the call to front() below. Zero weights with bias -1 score
  // each title -1, so nothing is taken in.
  if (positives.empty()) return {std::vector<double>(L, 0.0), -1};
  const double n = static_cast<double>(candidates.size()), p = static_cast<double>(positives.size());
  std::vector<double> w(L);
  for (size_t k = 0; k < L; ++k) {
    w[k] = pos[k] / p - mean[k] / n;
    if (k >= kStoryLength) w[k] *= scale;
  }
  double m = dot(w, positives.front()->x);
  for (const MeasuredTitle* c : positives) m = std::min(m, dot(w, c->x));
  // Taking off a fifth of the size of m leaves room on either sign: m = 2 gives bias -1.6 and m =
  // -2 gives 2.4, and both put the lowest marked title at 0.4.
  return {std::move(w), -(m - 0.2 * std::abs(m))};
}

// Gradient descent on a hinge loss. Titles on the wrong side of their margin push the weights,
// while a pull toward the start keeps the rule from straying far. The scale must be above 0, as
// the step lengths are divided by it; SimilarRule::scale gives such a value.
SimilarFit fitSimilar(const std::vector<double>& w0, std::span<const MeasuredTitle* const> candidates,
                      const SimilarLabels& labels, double b0, double scale) {
  const size_t L = std::max(w0.size(), longest(candidates));
  std::vector<double> w = w0;
  w.resize(L, 0.0);
  // The start, padded with zeros to full length, is what the pull aims at; it stays fixed through
  // the rounds.
  const std::vector<double> ref = w;
  if (candidates.empty()) return {std::move(w), b0};

  // Each candidate's side, class weight and margin, its last score, the norm of its vector
  // under the steps' metric, and the step sums when it was last scored.
  struct Point {
    const std::vector<double>* x;
    double y, C, margin, s, r, l = 0, t0 = 0;
  };
  const double n = static_cast<double>(candidates.size());
  std::vector<Point> pts;
  pts.reserve(candidates.size());
  for (const MeasuredTitle* c : candidates) {
    Point p{&c->x, 0, 0, 0, 0, 0};
    bool in = false;
    if (labelled(labels, c->id, in)) {
      // A marked title pulls hardest and must clear its side by 0.1.
      p.y = in ? 1 : -1;
      p.C = 20;
      p.margin = 0.1;
    } else {
      // An unmarked title takes the side the starting rule gives it and keeps it for all rounds.
      // Those starting inside weigh 5 and those outside 1, so the fit resists losing likely
      // members more than gaining new ones.
      const double s0 = similarScore(w0, b0, c->x);
      p.y = s0 >= 0 ? 1 : -1;
      p.C = s0 >= 0 ? 5 : 1;
      p.margin = 0;
    }
    // Dividing by the number of candidates keeps the total push from growing with the library:
    // among 200 candidates the weights 20, 5 and 1 become 0.1, 0.025 and 0.005.
    p.C /= n;
    p.s = similarScore(w, b0, c->x);
    double story = 0, facts = 0;
    for (size_t k = 0; k < c->x.size(); ++k) (k < kStoryLength ? story : facts) += c->x[k] * c->x[k];
    // The facts are multiplied by scale here because the step lengths below divide them by it. The
    // product of the two then bounds how far a step can move this title's score (Cauchy-Schwarz).
    p.r = std::sqrt(story + scale * facts);
    pts.push_back(p);
  }

  // S adds up the lengths of the weight steps and T the sizes of the bias steps. Both start at 0,
  // matching the l and t0 of points just scored with the starting rule.
  double b = b0, S = 0, T = 0;
  std::vector<double> g(L);
  for (int round = 0; round < kRounds; ++round) {
    std::fill(g.begin(), g.end(), 0.0);
    double gb = 0;
    for (Point& p : pts) {
      // The left side is the room beyond the margin at the last scoring, the right side the most
      // the score can have moved since. With room 0.5, r = 3.2, S grown by 0.1 and T by 0.01, the
      // move is at most 0.33, so the old score still proves that the title does not push. A title
      // inside its margin has negative room and is scored in each round.
      if (p.y * p.s - p.margin <= (S - p.l) * p.r + (T - p.t0)) {
        p.s = similarScore(w, b, *p.x);
        p.l = S;
        p.t0 = T;
      }
      if (p.y * p.s < p.margin) {
        // For a title marked in, y is 1 and f is negative; as the step is subtracted, its score
        // rises. For one marked out the signs turn and its score falls.
        const double f = -p.C * p.y;
        const std::vector<double>& x = *p.x;
        for (size_t k = 0; k < x.size(); ++k) g[k] += f * x[k];
        gb += f;
      }
    }
    double q = 0;
    for (size_t k = 0; k < L; ++k) {
      const double u = k < kStoryLength ? 1 : scale;
      // The second 0.05 is the step size, the first the strength of the pull. With no title
      // pushing, a weight loses 0.0025 of its distance from the start per round, so about 47% of
      // it is left after 300 rounds.
      const double step = (g[k] * u + (w[k] - ref[k]) * 0.05) * 0.05;
      w[k] -= step;
      q += step * step / u;
    }
    const double bstep = (gb + (b - b0) * 0.05) * 0.05;
    b -= bstep;
    // Lengths are added round by round, so S never falls even when steps cancel out. That keeps
    // the bound used in the skip test on the high side.
    S += std::sqrt(q);
    T += std::abs(bstep);
  }
  return {std::move(w), b};
}

// When no reference title is measured the candidates are empty: the prototype gives no weights and
// bias -1, and fitSimilar hands that back unchanged.
SimilarFit similarRule(std::span<const MeasuredTitle* const> candidates, const SimilarLabels& labels, double scale) {
  SimilarFit p = similarPrototype(candidates, labels, scale);
  return fitSimilar(p.weights, candidates, labels, p.bias, scale);
}

// ---- members and cards ----

std::string similarMembers(App& app, const std::vector<int64_t>& in, const std::vector<int64_t>& out,
                           const std::vector<double>& weights, double bias, double /*facts*/) {
  // Answered before the cache is touched. Without this test, a rule of zero weights and bias 0
  // would score each candidate 0 and take them all in.
  if (!hasWeight(weights)) return "[]";
  // The unnamed facts parameter is not in the key, since its effect is already in the weights. The
  // list may rest on measures that were themselves kept for up to 60 s when it was built.
  auto members = keptFor<std::string>(app, membersKey(in, out, weights, bias), kKept, [&] {
    auto all = measuredTitles(app);
    const SimilarLabels labels = labelsOf(in, out);
    std::vector<int64_t> ids;
    for (const MeasuredTitle* c : similarCandidates(*all, labels)) {
      bool isIn = false;
      // A mark beats the score: a title marked in stays with a negative score, and one marked out
      // stays away with a positive one. Playability is not tested here, unlike in the count of
      // fitAnswer.
      if (labelled(labels, c->id, isIn) ? isIn : similarScore(weights, bias, c->x) >= 0) ids.push_back(c->id);
    }
    return db::jsonString(ids);
  });
  return *members;
}

void to_json(base::Json& j, const SimilarCard& c) { kSimilarCard.write(j, c); }

std::map<int64_t, SimilarCard> similarCards(App& app, const std::vector<int64_t>& ids,
                                            const std::map<int64_t, double>& scores) {
  std::vector<int64_t> once;
  std::set<int64_t> seen;
  for (int64_t id : ids)
    if (seen.insert(id).second) once.push_back(id);
  std::map<int64_t, SimilarCard> out;
  if (once.empty()) return out;
  const auto refs = titlesPosters(app, once);
  for (int64_t id : once) {
    // Creates the card before any lookup, so an id unknown to the database still gets one, with an
    // empty title and kind.
    SimilarCard& c = out[id];
    c.id = id;
    if (auto it = refs.find(id); it != refs.end()) {
      c.title = it->second.title;
      c.poster = it->second.poster;
    }
    if (auto it = scores.find(id); it != scores.end()) c.score = round2(it->second);
  }
  // The ids travel as one JSON array in a single parameter, so the statement text stays the same
  // for any number of them.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, COALESCE(year, 0), kind FROM works WHERE id IN (SELECT value FROM json_each(?))",
                                db::jsonString(once))) {
    int64_t id = 0, year = 0;
    std::string kind;
    if (!r.scan(id, year, kind)) continue;
    if (auto it = out.find(id); it != out.end()) {
      it->second.year = year;
      it->second.kind = std::move(kind);
    }
  }
  return out;
}

// ---- refitting ----

void refitSimilar(App& app) {
  // Holds the parsed rules whole, because the update writes back all conditions of the group and
  // not just the similar ones.
  struct Stored {
    int64_t id;
    Rules rules;
  };
  std::vector<Stored> groups;
  // The LIKE is a coarse filter on the text and may also match the word elsewhere in the rules;
  // the test of each condition's field below decides.
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT id, rules FROM groups WHERE rules LIKE '%\"similar\"%'")) {
    int64_t id = 0;
    std::string text;
    if (!r.scan(id, text)) continue;
    base::Json j = base::Json::parse(text, nullptr, false);
    if (j.is_discarded()) continue;
    groups.push_back({id, j.get<Rules>()});
  }
  if (groups.empty()) return;

  // Must come before measuredTitles, which could otherwise return a list up to 60 s old. The one
  // list then serves all groups, and all keeps it alive while candidates point into it.
  forgetKept(app, {kMeasuredKey});
  auto all = measuredTitles(app);
  int64_t written = 0;
  for (Stored& g : groups) {
    bool changed = false;
    for (Cond& c : g.rules.all) {
      if (c.field != "similar") continue;
      SimilarRule rule = similarOf(c.value);
      // Without reference titles there is nothing to fit, and the stored weights stay as they are.
      if (rule.in.empty()) continue;
      const SimilarLabels labels = labelsOf(rule.in, rule.out);
      // Starts from a new prototype and not from the stored weights, so repeated refits over equal
      // measures do not drift.
      SimilarFit fit = similarRule(similarCandidates(*all, labels), labels, rule.scale());
      // Exact comparison is intended: equal input gives equal bits, so any difference means that
      // the measures or the labels led to another rule.
      if (fit.bias != rule.bias || fit.weights != rule.weights) changed = true;
      rule.weights = std::move(fit.weights);
      rule.bias = fit.bias;
      c.value = rule;
    }
    if (!changed) continue;
    auto w = app.db->exec("UPDATE groups SET rules = ? WHERE id = ?", db::jsonString(g.rules), g.id);
    // A failed write does not stop the loop; the group gets no event and is not counted, and the
    // next one is tried.
    if (!w) {
      log().errorf("mediadb: collection {} weighed again: {}", g.id, w.error().message());
      continue;
    }
    if (app.events) app.events->publish("catalog", base::Json{{"group", g.id}});
    ++written;
  }
  // When no group was rewritten, the shared state is left alone and nobody is woken. Otherwise the
  // calls below run once for the whole batch, after the last write.
  if (written == 0) return;
  forgetWorlds(app);
  wakeFans(app);
  log().infof("mediadb: {} collections' similar conditions weighed again on the measures come", written);
}

// ---- routes ----

namespace {

// A request body's member, or the JSON reader's 400 for one of another type.
template <class T>
base::Result<void> member(const base::Json& body, const char* key, const char* what, T& field) {
  return http::memberInto(body, key, what, field);
}

base::Result<SimilarRule> ruleOfBody(http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  SimilarRule rule;
  // All five members are read before the first result is checked; the error returned is the first
  // in this order, and the partly filled rule is dropped.
  for (auto res : {member(*body, "in", "a list of title ids", rule.in), member(*body, "out", "a list of title ids", rule.out),
                   member(*body, "weights", "a list of numbers", rule.weights), member(*body, "bias", "a number", rule.bias),
                   member(*body, "facts", "a number", rule.facts)})
    if (!res) return base::fail(res.error());
  return rule;
}

// The cards of the ids in their order, as a JSON list.
base::Json cardList(const std::vector<int64_t>& ids, const std::map<int64_t, SimilarCard>& cards) {
  base::Json out = base::Json::array();
  // The map is ordered by id, so walking the ids is what brings back the caller's order. An id
  // without a card is passed over.
  for (int64_t id : ids)
    if (auto it = cards.find(id); it != cards.end()) out.push_back(it->second);
  return out;
}

// Maps each poster's id, as text because JSON keys are strings, to its image hash. Cards without a
// poster add nothing.
base::Json hashesOf(App& app, const std::map<int64_t, SimilarCard>& cards) {
  std::vector<int64_t> posters;
  for (const auto& [id, c] : cards)
    if (c.poster) posters.push_back(c.poster);
  base::Json h = base::Json::object();
  for (const auto& [pic, hash] : imageHashes(app, posters)) h[std::to_string(pic)] = hash;
  return h;
}

struct ScoredId {
  int64_t id;
  double score;
};
// Highest score first. Equal scores fall back to the smaller id, which gives a fixed order
// although std::sort is not stable.
void byScore(std::vector<ScoredId>& v) {
  std::sort(v.begin(), v.end(), [](const ScoredId& a, const ScoredId& b) {
    return a.score != b.score ? a.score > b.score : a.id < b.id;
  });
}
// Keeps the front of the list, so it must be sorted first for the cut to drop the lowest scores.
std::vector<int64_t> idsOf(const std::vector<ScoredId>& v, size_t max) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < v.size() && i < max; ++i) out.push_back(v[i].id);
  return out;
}

// Fits a new rule from the marks in the request; the weights sent along serve only as the earlier
// rule to compare with. Without titles marked in there are no candidates either, so the weights
// are null, the bias is -1 and the board is empty.
base::Json fitAnswer(App& app, const SimilarRule& rule) {
  auto all = measuredTitles(app);
  const SimilarLabels labels = labelsOf(rule.in, rule.out);
  const std::vector<const MeasuredTitle*> cands = similarCandidates(*all, labels);
  std::optional<SimilarFit> fit;
  if (!rule.in.empty()) fit = similarRule(cands, labels, rule.scale());
  // A named empty list, so that the reference w has something to bind to when there is no fit.
  const std::vector<double> none;
  const std::vector<double>& w = fit ? fit->weights : none;
  const double b = fit ? fit->bias : -1;
  const bool previous = rule.weighted();

  std::map<int64_t, double> scores;
  std::vector<ScoredId> members, nearby;
  std::vector<int64_t> enter;
  int64_t count = 0, leave = 0;
  for (const MeasuredTitle* c : cands) {
    const double d = similarScore(w, b, c->x);
    scores[c->id] = d;
    // The score is noted above even for a title that cannot be played, since its card may appear
    // among the marked ones; it does not reach the board or the counts.
    if (!c->playable) continue;
    bool in = false;
    const bool isLabelled = labelled(labels, c->id, in);
    if (isLabelled ? in : d >= 0) {
      members.push_back({c->id, d});
      ++count;
    } else if (isLabelled && d >= 0) {
      members.push_back({c->id, d});  // marked out but scoring in: shown, not counted
    } else if (!isLabelled) {
      // Unmarked and below 0. A title marked out that scores below 0 falls through all branches
      // and shows up only in the list of marked titles.
      nearby.push_back({c->id, d});
    }
    if (isLabelled) continue;
    const double before = previous ? similarScore(rule.weights, rule.bias, c->x) : 0;
    // An unmarked title going from -0.2 to 0.1 enters, one going from 0.3 to -0.1 leaves. Without
    // an earlier rule each unmarked title scoring 0 or more enters and none leaves.
    if (d >= 0 && (!previous || before < 0)) enter.push_back(c->id);
    if (d < 0 && previous && before >= 0) ++leave;
  }
  byScore(members);
  byScore(nearby);
  // With no weights each score equals the bias, so the order of nearby titles would say nothing
  // about likeness.
  if (!hasWeight(w)) nearby.clear();
  const std::vector<int64_t> keptMembers = idsOf(members, kBoardMembers), keptNearby = idsOf(nearby, kBoardNearby);

  // One lookup serves the board and both lists of marks. A marked title that is no candidate,
  // being unmeasured or of another programme, gets a card with score 0.
  std::vector<int64_t> ids = keptMembers;
  ids.insert(ids.end(), keptNearby.begin(), keptNearby.end());
  ids.insert(ids.end(), rule.in.begin(), rule.in.end());
  ids.insert(ids.end(), rule.out.begin(), rule.out.end());
  const auto cards = similarCards(app, ids, scores);

  base::Json out = base::Json::object();
  out["weights"] = fit ? base::Json(fit->weights) : base::Json(nullptr);
  out["bias"] = b;
  out["count"] = count;
  out["board"] = base::Json{{"members", cardList(keptMembers, cards)}, {"nearby", cardList(keptNearby, cards)}};
  out["enter"] = enter;
  out["leave"] = leave;
  out["in"] = cardList(rule.in, cards);
  out["out"] = cardList(rule.out, cards);
  out["hashes"] = hashesOf(app, cards);
  return out;
}

base::Result<base::Json> searchAnswer(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  std::string q;
  std::vector<double> weights;
  double bias = 0;
  for (auto res : {member(*body, "q", "a text", q), member(*body, "weights", "a list of numbers", weights),
                   member(*body, "bias", "a number", bias)})
    if (!res) return base::fail(res.error());
  const std::string_view text = base::trimSpace(q);
  // The length is in bytes, so a single accented letter of two bytes passes. A shorter text gets
  // an empty list with no hashes member.
  if (text.size() < 2) return base::Json{{"titles", base::Json::array()}};

  // Escaping goes with the ESCAPE clause of the query, so a percent sign or underscore typed by
  // the user is matched as itself.
  const std::string pattern = "%" + likeEscape(text) + "%";
  std::set<int64_t> hits;
  for (db::Rows& row : db::rowsOf(
           *app.db,
           "SELECT w.id FROM works w WHERE w.kind IN ('movie', 'series') AND w.playable = 1 AND "
           "w.mediadb_sheet IS NOT NULL AND (w.original_title LIKE ?1 ESCAPE '\\' OR EXISTS (SELECT 1 FROM localized l "
           "WHERE l.work_id = w.id AND l.title LIKE ?1 ESCAPE '\\')) LIMIT ?2",
           pattern, static_cast<int64_t>(kSearchHits))) {
    int64_t id = 0;
    if (row.scan(id)) hits.insert(id);
  }
  std::vector<int64_t> ids;
  std::map<int64_t, double> scores;
  for (const MeasuredTitle& m : *measuredTitles(app)) {
    // Only matches present in the kept measures are answered, in the order of that list and not by
    // score.
    if (!hits.contains(m.id)) continue;
    ids.push_back(m.id);
    scores[m.id] = similarScore(weights, bias, m.x);
  }
  const auto cards = similarCards(app, ids, scores);
  return base::Json{{"titles", cardList(ids, cards)}, {"hashes", hashesOf(app, cards)}};
}

}  // namespace

void apiSimilar(App& app, http::Mux& mux) {
  // The handlers run after this function has returned and hold just this pointer, so the App must
  // outlive them. Neither one stores the rule; they only answer with it.
  App* a = &app;
  adminRoute(mux, "POST /api/admin/groups/similar/fit", [a](http::Request& r) -> base::Result<base::Json> {
    auto rule = ruleOfBody(r);
    if (!rule) return base::fail(rule.error());
    return fitAnswer(*a, *rule);
  });
  adminRoute(mux, "POST /api/admin/groups/similar/search",
             [a](http::Request& r) -> base::Result<base::Json> { return searchAnswer(*a, r); });
}

}  // namespace brindel::server
