// The text forms used throughout: durations as "1h2m3.5s", quoted text in the
// %q style, floats in the shortest form that reads back, and small string helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace brindel::base {

// "1h2m3.5s", "1.5ms", "250µs", "0s", "-2m0s".
std::string goDuration(Duration d);
// Reads a duration in that notation, loosely: an optional sign, then one or more decimal
// numbers (each with an optional fraction) with a unit each: ns, us (µs, μs), ms, s, m, h;
// "0" alone is zero. Errors (kind Invalid): "time: invalid duration %q", "time: missing unit
// in duration %q", "time: unknown unit %q in duration %q".
Result<Duration> parseGoDuration(std::string_view s);

// A double-quoted literal: \" \\ \a \b \f \n \r \t \v, other control and non-printable
// characters as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

// A float as text: fmt 'f' fixed, 'e' with exponent, 'g' the shorter rule of floatG;
// prec -1 means the fewest digits that read back exactly.
std::string formatFloat(double v, char fmt, int prec);
// The %v form of a float64 (the same as floatG).
std::string floatV(double v);
// The 'g' form with shortest digits: exponent when exp < -4 || exp >= 6 ("1e+06").
std::string floatG(double v);

std::string_view trimSpace(std::string_view s);
// The words of s: the runs between ASCII white space (" \t\n\v\f\r"); none for a blank text.
std::vector<std::string> fields(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
// Calls f with each part of s between the separators, as split has them, without copies; f
// returns false to stop.
template <class F>
void eachPart(std::string_view s, char sep, F&& f) {
  for (;;) {
    const size_t at = s.find(sep);
    if (!f(s.substr(0, at)) || at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool containsFold(std::string_view hay, std::string_view needle);  // ASCII case-insensitive
bool equalFold(std::string_view a, std::string_view b);             // ASCII case-insensitive

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string validUTF8(std::string_view s);
bool isValidUTF8(std::string_view s);
// Decodes one code point at s[i], advancing i; invalid bytes give U+FFFD and advance by one.
char32_t decodeRune(std::string_view s, size_t& i);
void appendRune(std::string& out, char32_t r);
// Number of code points (invalid bytes count one each).
size_t runeCount(std::string_view s);
// The text mended to valid UTF-8, then cut to at most n bytes without splitting a character.
std::string cutUTF8(std::string_view s, size_t n);

}  // namespace brindel::base
