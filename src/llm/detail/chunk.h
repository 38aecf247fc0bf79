// Inside the model client: the fast reading of a chat/completions stream chunk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonvalue.h"

namespace brindel::llm::wire_detail {

// What the client reads of a chunk: each choice's delta.content and finish_reason (empty
// when absent or not a string), and the text of the usage object when there is one.
struct ChunkFields {
  struct Choice {
    std::string content, finish;
  };
  bool hasChoices = false;  // "choices" is an array
  std::vector<Choice> choices;
  std::string_view usageText;       // the usage object's text, as scanned; empty: none
  std::optional<base::Json> usage;  // the usage object, read
};

// Reads the fields straight from the text, without building a document. True only when the
// whole text is one JSON object in the plain form providers send (no "\u" escapes, no exponents, no deep
// nesting); otherwise false, and the caller reads the chunk with the full JSON reader,
// which gives the same fields for every text this accepts.
bool scanChunk(std::string_view text, ChunkFields& out);

// The fields of a chunk, scanned or read with the full reader; false when the data is no
// JSON object (a chunk to skip).
bool chunkFields(std::string_view data, ChunkFields& out);

}  // namespace brindel::llm::wire_detail
