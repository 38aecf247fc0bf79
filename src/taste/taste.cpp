/*
 * Brings a title's facts and embedding to unit length, so that a dot product of two such lists is
 * their cosine, and joins both parts into one score or one flat vector for fitting.
 */
#include "taste/taste.h"

#include <algorithm>
#include <cmath>

namespace brindel::taste {

namespace {

// The sum of the products over the common length.
double dot(const std::vector<double>& a, const std::vector<double>& b) {
  size_t n = std::min(a.size(), b.size());
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// Scales a list to length 1 in place; a zero list stays as it is.
void unit(std::vector<double>& v) {
  double n = std::sqrt(dot(v, v));
  if (n > 0)
    for (double& x : v) x /= n;
}

}  // namespace

Title titleOf(uint8_t programme, std::vector<double> facts, std::span<const uint8_t> embedding) {
  Title t;
  t.programme = programme;
  t.facts = std::move(facts);
  unit(t.facts);
  if (!embedding.empty()) {
    t.emb.reserve(embedding.size());
    // The byte is read as signed before it is widened: 0xFF counts as -1, not 255.
    for (uint8_t b : embedding) t.emb.push_back(static_cast<double>(static_cast<int8_t>(b)));
    unit(t.emb);
  }
  return t;
}

double alike(const Title& a, const Title& b) {
  if (a.programme != b.programme || a.emb.empty() || a.emb.size() != b.emb.size()) return 0;
  // Dividing by 1.15 keeps the score within 1: cosines of 0.8 and 0.5 give 0.875 / 1.15, about
  // 0.76. A negative sum becomes 0.
  double s = (dot(a.emb, b.emb) + kFactWeight * dot(a.facts, b.facts)) / (1 + kFactWeight);
  return std::clamp(s, 0.0, 1.0);
}

std::vector<double> Title::vector(size_t dimensions, double weight) const {
  std::vector<double> v(dimensions + facts.size(), 0.0);
  size_t n = std::min(dimensions, emb.size());
  for (size_t i = 0; i < n; ++i) v[i] = emb[i] * weight;
  // Both vectors carry the square root, so their product holds the weight once.
  const double f = std::sqrt(kFactWeight) * weight;
  for (size_t i = 0; i < facts.size(); ++i) v[dimensions + i] = facts[i] * f;
  return v;
}

}  // namespace brindel::taste
