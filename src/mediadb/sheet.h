// Title sheets of the media-database service: a few bytes of facts about what a title
// is (audience, form, world, era, region, origin and fourteen tones), their vocabulary,
// and the fact vector the similar-titles fit and the suggestions compare.
//
// Byte layout (a byte beyond the sheet's end reads as 0, and 0 means no value):
//   0      the programme kind (not a fact)
//   1-3    audience, form, world: value number from 1
//   4, 5   era: the main one, a second one
//   6, 7   region: the main one, a second one
//   8      origin: bit i set for value i + 1 (six values)
//   9-12   tone: fourteen 2-bit strengths, four to a byte, lowest bits first
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindel::mediadb {

struct FacetValue {
  std::string_view name;     // as in "tone:dark_humor"
  std::string_view meaning;  // what the value stands for, as the service is told
};

struct Facet {
  std::string_view name;
  std::span<const FacetValue> values;
  int start;  // the facet's first position in the fact vector
};

inline constexpr int kFactCount = 59;

// The seven facets in vector order.
std::span<const Facet> facets();
// The name of every position of the fact vector, "audience:kids" through "tone:contemplative".
const std::vector<std::string>& factNames();

// The fact vector of a sheet: kFactCount values from 0 to 1.
std::vector<double> facts(std::span<const uint8_t> sheet);
inline std::vector<double> facts(std::string_view sheet) {
  return facts(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sheet.data()), sheet.size()));
}

}  // namespace brindel::mediadb
