// Language tags: one canonical form for the many ways media files, users and
// metadata name a language ("fre", "fr_CA", "pt-BR", a track titled "VFQ"), their
// comparison, and their names for people in English or French.
//
// The canonical tag is a lower-case language code of two letters (or "fil", "yue"),
// optionally a hyphen and a region (two upper-case letters, or another text kept in
// lower case such as "419"); or "und" (undetermined) or "zxx" (no linguistic content).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindel::lang {

// The canonical tag of a tag as a file or a user gave it. title is the track's title,
// searched for a region when the tag has none (may be empty).
std::string normalize(std::string_view tag, std::string_view title = {});

// The part before the first hyphen, in lower case ("pt-BR" gives "pt").
std::string base(std::string_view tag);

// 2 when the tags are equal ignoring case; 1 when their bases are equal and the base
// of b is not "und"; 0 otherwise.
int match(std::string_view a, std::string_view b);

// The name to show for a canonical tag: French when the base of the interface
// language is "fr", English otherwise; the tag itself when it has no name.
std::string name(std::string_view tag, std::string_view interfaceLang);

// Whether code is a three-letter code of the alias table or one of the codes it maps to.
bool known(std::string_view code);

// The region that a lower-cased track title names for a base language ("CA" for a
// French track titled "vfq"), or nothing.
std::optional<std::string_view> regionFromTitle(std::string_view base, std::string_view lowerTitle);

}  // namespace brindel::lang
