// Rune-wise Unicode helpers for parsers and comparison keys: simple (one rune to
// one rune) case mapping and white space as the text tools of our file-name and
// release-name readers understand it. Invalid UTF-8 bytes read as U+FFFD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindel::base {

// White space: tab, line feed, vertical tab, form feed, carriage return, space,
// U+0085, U+00A0 and every space, line or paragraph separator (Zs, Zl, Zp).
bool isSpaceRune(char32_t r);

char32_t lowerRune(char32_t r);
char32_t upperRune(char32_t r);

// Whether the two texts are equal rune by rune under Unicode simple case folding (the
// comparison of foldText, without making the folded texts).
bool equalFoldUnicode(std::string_view a, std::string_view b);

// A letter (general category L) or a decimal digit (Nd): what words are made of.
bool isWordRune(char32_t r);

// Every rune through lowerRune; invalid bytes become U+FFFD. The rune count is kept.
std::string lowerText(std::string_view s);

// Every rune through Unicode simple case folding (one rune to one rune, ICU's default
// folding): two texts equal without regard to case have the same folded text, where
// lowerText keeps pairs such as the final sigma "ς"/"σ" apart. Invalid bytes become U+FFFD.
std::string foldText(std::string_view s);

// s without leading and trailing white space (isSpaceRune).
std::string_view trimUnicodeSpace(std::string_view s);

// The non-empty runs of s between white space (isSpaceRune).
std::vector<std::string_view> unicodeFields(std::string_view s);

}  // namespace brindel::base
