// The editions a film comes in (director's cut, extended, remastered …): the
// spellings that name each one and its display name in the interface languages.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace brindel::meta {

// Recognised spelling (lower case) → edition key.
const std::map<std::string, std::string, std::less<>>& editionKeys();
// Edition key → language code ("en", "fr", "de", "es", "it", "pt", "nl", "ja", "ko",
// "zh", "ru") → display name.
const std::map<std::string, std::map<std::string, std::string>, std::less<>>& editionLabels();

// The display names per language of the edition a name spells; empty when the name
// is no recognised edition.
std::map<std::string, std::string> editionNames(std::string_view name);

}  // namespace brindel::meta
