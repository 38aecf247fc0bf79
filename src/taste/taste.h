// Title taste: a title's learned embedding and its sheet's fact vector joined into one
// description, a score of how alike two titles are, and a plain vector for fitting.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brindel::taste {

// The weight of the facts against the embedding.
inline constexpr double kFactWeight = 0.15;

struct Title {
  uint8_t programme = 0;     // the programme kind: byte 0 of the title's sheet
  std::vector<double> emb;   // the embedding at unit length; empty without one
  std::vector<double> facts; // the sheet's fact vector at unit length (zeros stay zeros)

  bool embedded() const { return !emb.empty(); }
  // dimensions + facts.size() values: the embedding's first `dimensions` values times
  // weight, then from index `dimensions` the facts times sqrt(0.15) times weight, so the
  // dot product of two vectors of weight 1 is the numerator of Alike.
  std::vector<double> vector(size_t dimensions, double weight) const;
};

// A title from its programme kind, its sheet's fact vector and its embedding bytes (each
// a signed value from -128 to 127).
Title titleOf(uint8_t programme, std::vector<double> facts, std::span<const uint8_t> embedding);
inline Title titleOf(uint8_t programme, std::vector<double> facts, std::string_view embedding) {
  return titleOf(programme, std::move(facts),
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(embedding.data()), embedding.size()));
}

// How alike two titles are, from 0 to 1: 0 for titles of different kinds or without
// embeddings of the same non-zero length.
double alike(const Title& a, const Title& b);

}  // namespace brindel::taste
