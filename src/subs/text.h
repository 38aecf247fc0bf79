// The character set of a text subtitle file that is not Unicode, for the converter's
// "-sub_charenc" option.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindel::subs {

// The code page to read the file at path in: empty when the file is UTF-8 or UTF-16 (by
// its byte-order mark), or cannot be read; otherwise the legacy code page of the file's
// language (tag or base code), "CP1252" when the language has none of its own. Only the
// first MiB is looked at. Never fails.
std::string charset(const std::string& path, std::string_view lang);

// The table of legacy code pages by base language code, "CP1252" aside.
const std::vector<std::pair<std::string_view, std::string_view>>& langCharsets();

}  // namespace brindel::subs
