// libFuzzer target: a chat/completions chunk read straight from its text gives the same
// fields as the full JSON reader, and is read that way only when the full reader reads it.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/jsonvalue.h"
#include "llm/detail/chunk.h"

using namespace brindel;
using llm::wire_detail::ChunkFields;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ChunkFields scanned;
  if (!llm::wire_detail::scanChunk(text, scanned)) return 0;
  auto j = base::parseJSON(text);
  if (!j || !j->is_object()) std::abort();
  auto str = [](const base::Json* o, const char* k) {
    std::string s;
    if (o) base::readMember(*o, k, s);
    return s;
  };
  const base::Json* choices = base::findMember(*j, "choices");
  bool hasChoices = choices && choices->is_array();
  if (hasChoices != scanned.hasChoices) std::abort();
  if (hasChoices) {
    if (choices->size() != scanned.choices.size()) std::abort();
    for (size_t i = 0; i < choices->size(); ++i) {
      const auto& e = (*choices)[i];
      if (str(base::findMember(e, "delta"), "content") != scanned.choices[i].content) std::abort();
      if (str(&e, "finish_reason") != scanned.choices[i].finish) std::abort();
    }
  }
  const base::Json* usage = base::findMember(*j, "usage");
  bool hasUsage = usage && usage->is_object();
  if (hasUsage != !scanned.usageText.empty()) std::abort();
  if (hasUsage) {
    auto u = base::parseJSON(scanned.usageText);
    if (!u || *u != *usage) std::abort();
  }
  return 0;
}
