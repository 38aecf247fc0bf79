// The stored form of an index: JSON with short keys, zero fields left out where the
// format allows it. The decoder configuration is not stored.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "mp4/index.h"

namespace brindel::mp4 {

void to_json(base::Json& j, const Segment& s);
void to_json(base::Json& j, const Index& idx);

std::string indexJSON(const Index& idx);
// Reads a stored index; a missing or null "segments" is an index without fragments.
base::Result<Index> parseIndexJSON(std::string_view text);
base::Result<Index> indexFromJSON(const base::Json& j);

}  // namespace brindel::mp4
