// libFuzzer target: the JSON object read out of a model's free-form answer. What is found
// is always a text from "{" to "}", inside the answer or its copy without thoughts, and a
// success always decodes to an object.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/jsonvalue.h"
#include "llm/models.h"

using namespace brindel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view answer(reinterpret_cast<const char*>(data), size);
  std::string scratch;
  auto text = llm::jsonObjectText(answer, scratch);
  if (text) {
    if (text->size() < 2 || text->front() != '{' || text->back() != '}') std::abort();
    if (text->size() > answer.size()) std::abort();
  }
  base::Json j;
  auto r = llm::json(answer, j);
  if (r && !j.is_object()) std::abort();
  if (r && !text) std::abort();
  return 0;
}
