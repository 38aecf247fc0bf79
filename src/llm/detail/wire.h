// Inside the model client: what its files share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace brindel::llm::wire_detail {

// The deepest nesting read from a provider (its answers are a few levels deep).
constexpr size_t kMaxDepth = 256;

// Parses JSON from a provider; nesting of arrays and objects deeper than maxDepth is refused
// (kind Invalid) before anything is built, so that a run of "[" costs no memory.
base::Result<base::Json> parseWithin(std::string_view text, size_t maxDepth = kMaxDepth);
// A provider's JSON, or none when it is not JSON or nested too deeply.
std::optional<base::Json> readAnswer(std::string_view text);
// The plain error of a streamed text past the cap.
const base::Error& tooLongError();
// The error with every occurrence of the key in its text masked (a provider may quote it).
base::Error withoutKey(const base::Error& e, const std::string& key);

}  // namespace brindel::llm::wire_detail
