// HTML character references in text read as data (subtitle cues, for example).
#pragma once

#include <string>
#include <string_view>

namespace brindel::base {

// The text with its character references replaced: "&#NNN;" and "&#xHH;" (the semicolon may
// be left out; zero, surrogates and values beyond U+10FFFF read U+FFFD, 0x80 to 0x9F are
// read as Windows-1252, as browsers do), and the named references of HTML 4 ("&amp;",
// "&lt;", "&eacute;", "&hellip;" …) with their semicolon ("&amp", "&lt", "&gt", "&quot"
// and "&nbsp" also without it). Anything else stays as it stands.
std::string unescapeHTML(std::string_view s);

}  // namespace brindel::base
