// The fixed tables behind the language tags: three-letter codes, language names and
// regional names. Data only; lang.cpp indexes them once at start.
#pragma once

#include <span>
#include <string_view>

namespace brindel::lang {

struct Alias {
  std::string_view code;   // ISO 639-2 (bibliographic or terminological), or fil, yue, cmn
  std::string_view canon;  // the canonical code it maps to
};

struct Names {
  std::string_view tag;
  std::string_view french;
  std::string_view english;
};

struct RegionWords {
  std::string_view base;
  std::span<const std::string_view> words;  // any one, as a part of the lower-cased title
  std::string_view region;
};

// Every three-letter code in table order (206 rows).
std::span<const Alias> threeLetterCodes();
// Language names by language code (26 rows).
std::span<const Names> languageNames();
// Names by whole canonical tag (9 rows).
std::span<const Names> regionalNames();
// Title words that name a region, in the order they are tried.
std::span<const RegionWords> titleRegions();

}  // namespace brindel::lang
