// Synthetic measures of titles for the tests and benchmarks of the similar condition: packed
// sheets within the service's vocabulary and story embeddings, both made from a seed, and the
// measured titles of the real vector length made from them.
//
// Header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "server/collections/similar.h"

namespace simtest {

// A small deterministic generator (64-bit LCG, upper bits out).
struct Gen {
  uint64_t s;
  explicit Gen(uint64_t seed) : s(seed * 6364136223846793005ull + 1442695040888963407ull) {}
  uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s >> 33);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

// A sheet of the programme: audience, form and world, eras, regions, origins and tones drawn
// from the seed.
inline std::string sheetOf(uint8_t programme, uint64_t seed) {
  Gen g(seed);
  std::string s(13, '\0');
  s[0] = static_cast<char>(programme);
  s[1] = static_cast<char>(1 + g.below(4));
  s[2] = static_cast<char>(1 + g.below(3));
  s[3] = static_cast<char>(1 + g.below(3));
  s[4] = static_cast<char>(1 + g.below(12));
  s[5] = static_cast<char>(g.below(13));
  s[6] = static_cast<char>(1 + g.below(17));
  s[7] = static_cast<char>(g.below(18));
  s[8] = static_cast<char>(g.below(64));
  for (int i = 9; i < 13; ++i) s[i] = static_cast<char>(g.below(256));
  return s;
}

// A story embedding of n signed bytes.
inline std::string embeddingOf(uint64_t seed, size_t n = 256) {
  Gen g(seed ^ 0x9e3779b97f4a7c15ull);
  std::string e(n, '\0');
  for (auto& c : e) c = static_cast<char>(g.below(256));
  return e;
}

// A measured title of the programme from the seed (a title of its own when `like` is 0, else
// close to the title of seed `like`: the same sheet, its story with a few bytes changed).
inline brindel::server::MeasuredTitle measuredOf(int64_t id, uint8_t programme, uint64_t seed, uint64_t like = 0,
                                            bool playable = true) {
  brindel::server::MeasuredTitle m;
  m.id = id;
  m.programme = programme;
  m.playable = playable;
  std::string emb = embeddingOf(like ? like : seed);
  if (like) {
    Gen g(seed);
    for (int i = 0; i < 24; ++i) emb[g.below(256)] = static_cast<char>(g.below(256));
  }
  m.x = brindel::server::similarX(sheetOf(programme, like ? like : seed), emb);
  return m;
}

// The fit as the rule reads (a weighted hinge fit of 300 rounds), scoring every candidate every
// round: what the screened fit must equal bit for bit.
inline brindel::server::SimilarFit plainFit(std::vector<double> w,
                                           const std::vector<const brindel::server::MeasuredTitle*>& cands,
                                           const brindel::server::SimilarLabels& labels, double b0, double scale) {
  const std::vector<double> w0 = w, ref = w;
  const double n = static_cast<double>(cands.size());
  double b = b0;
  std::vector<double> y, C, margin;
  for (const brindel::server::MeasuredTitle* c : cands) {
    auto it = labels.find(c->id);
    if (it != labels.end()) {
      y.push_back(it->second ? 1 : -1), C.push_back(20 / n), margin.push_back(0.1);
    } else {
      const double s0 = brindel::server::similarScore(w0, b0, c->x);
      y.push_back(s0 >= 0 ? 1 : -1), C.push_back((s0 >= 0 ? 5 : 1) / n), margin.push_back(0);
    }
  }
  std::vector<double> g(w.size());
  for (int round = 0; round < 300; ++round) {
    std::fill(g.begin(), g.end(), 0.0);
    double gb = 0;
    for (size_t i = 0; i < cands.size(); ++i) {
      const double s = brindel::server::similarScore(w, b, cands[i]->x);
      if (y[i] * s < margin[i]) {
        const double f = -C[i] * y[i];
        for (size_t k = 0; k < cands[i]->x.size(); ++k) g[k] += f * cands[i]->x[k];
        gb += f;
      }
    }
    for (size_t k = 0; k < w.size(); ++k) {
      const double u = k < brindel::server::kStoryLength ? 1 : scale;
      w[k] -= (g[k] * u + (w[k] - ref[k]) * 0.05) * 0.05;
    }
    b -= (gb + (b - b0) * 0.05) * 0.05;
  }
  return {w, b};
}

}  // namespace simtest
