// The name of the JSON value type without the JSON library itself, for headers that only
// mention it. Code that builds, reads or converts values includes base/jsonvalue.h.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace brindel::base {

using Json = nlohmann::ordered_json;

// Compact text; with html false, "<", ">" and "&" are left as they are.
std::string dumpJSON(const Json& v, bool html = true);

}  // namespace brindel::base
