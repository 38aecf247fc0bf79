// libFuzzer target: the provider's message out of an error body, and the error texts and
// refusal test built on it. A message found reads back the same from a body that holds it
// as a plain string.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "llm/client.h"
#include "llm/models.h"

using namespace brindel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string m = llm::errorMessage(body);
  if (!m.empty()) {
    base::Json again = {{"error", m}};
    if (base::isValidUTF8(m) && llm::errorMessage(base::dumpJSON(again)) != m) std::abort();
  }
  base::Error e = llm::providerError(400 + static_cast<int>(size % 200), m);
  if (!e.as<llm::Error>()) std::abort();
  (void)llm::billing(e);
  return 0;
}
