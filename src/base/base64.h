// Base64 without padding, in the standard or the URL alphabet. Decoding is strict: padding,
// white space, characters of the other alphabet, a length of 4k+1 and a last character whose
// unused low bits are not zero are refused, so that every byte string has exactly one text.
#pragma once

#include <string>
#include <string_view>

namespace brindel::base {

std::string base64Raw(std::string_view bytes, bool url);
// The standard alphabet with "=" padding to a multiple of four, as data: URLs and most
// outside APIs take it.
std::string base64Padded(std::string_view bytes);
// Decodes into out (cleared first); false for any text that base64Raw cannot have made.
bool unbase64Raw(std::string_view text, bool url, std::string& out);
// The standard alphabet with "=" padding to a multiple of four, as strictly: the padding must
// match what the bytes leave over.
bool unbase64Padded(std::string_view text, std::string& out);

}  // namespace brindel::base
