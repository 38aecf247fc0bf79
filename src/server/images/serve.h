// Answering a picture of the image cache: the cached width that best fits the width asked
// and the best format the client accepts, with the caching headers of a versioned address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/server.h"

namespace brindel::server {

// Answers the picture of the folder: the smallest width at least w (w not a number: 0),
// else the largest; AVIF or WebP when Accept names them and the width has one, else its
// JPEG or PNG; Vary: Accept, a year's immutable caching for a versioned address (v not
// empty), revalidation otherwise; ranges, 304 and HEAD as a static file. A folder without
// cache files: the plain 404. Only names made of integers and the four extensions are
// opened. Reads the folder without a lock (see docs/images.md).
void serveImage(http::ResponseWriter& w, http::Request& r, const std::string& folder, std::string_view width);

// A path value as a decimal integer; 0 when it is not one.
int64_t pathNumber(std::string_view s);

}  // namespace brindel::server
