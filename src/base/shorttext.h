// Two short forms of text for people and for language models: a clock of whole seconds and
// a text shortened around its middle.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace brindel::base {

// "h:mm:ss" of the whole seconds (truncated; below 0 and not a number read as 0).
inline std::string clockOf(double seconds) {
  const auto s = std::isfinite(seconds) && seconds > 0 ? static_cast<int64_t>(seconds) : int64_t{0};
  return fmt::format("{}:{:02d}:{:02d}", s / 3600, s / 60 % 60, s % 60);
}

// The text with its spaces trimmed when it has at most n code points; otherwise its first
// n / 2 and last n / 2 code points (integer halves) joined by " […] ".
inline std::string shorten(std::string_view text, size_t n) {
  if (runeCount(text) <= n) return std::string(trimSpace(text));
  // The byte offset of every code point, so that neither half splits one.
  std::vector<size_t> at;
  for (size_t i = 0; i < text.size();) {
    at.push_back(i);
    decodeRune(text, i);
  }
  const size_t half = n / 2;
  std::string out(text.substr(0, at[half]));
  out += " […] ";
  out += text.substr(half == 0 ? text.size() : at[at.size() - half]);
  return out;
}

}  // namespace brindel::base
