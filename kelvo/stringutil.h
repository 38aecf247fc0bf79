// Texts from peers made safe to show: a client's "v" and a torrent's name in statistics.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::detail {

// Every character that is not printable (Unicode letters, marks, numbers, punctuation and
// symbols, and the ASCII space are) becomes U+FFFD, and so does every byte that is not
// valid UTF-8.
std::string printable(std::string_view s);
// Every byte below 32 or above 126 becomes "_".
std::string asciify(std::string_view s);

}  // namespace kelvo::detail
