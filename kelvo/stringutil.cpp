/*
 * Replaces unwanted characters in printable and unwanted bytes in asciify, which therefore keeps
 * the length.
 */
#include "kelvo/stringutil.h"

#include "base/runes.h"
#include "base/text.h"

namespace kelvo::detail {

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Moves i past what it read; the loop has no step of its own.
    char32_t r = brindel::base::decodeRune(s, i);
    brindel::base::appendRune(out, brindel::base::isPrintRune(r) ? r : char32_t(0xFFFD));
  }
  return out;
}

std::string asciify(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    auto u = static_cast<unsigned char>(c);
    // A UTF-8 "é" is two bytes, both above 126, and gives "__".
    if (u < 32 || u > 126) c = '_';
  }
  return out;
}

}  // namespace kelvo::detail
