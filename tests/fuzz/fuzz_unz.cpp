// libFuzzer target: reading compressed documents. Any bytes must give a document's
// bytes or an error, never a crash or a read outside the input; what reads back must
// compress and read back again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/zdoc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto bytes = brindel::db::unz(doc);
  if (bytes && bytes->size() <= (64u << 10)) {
    auto again = brindel::db::unz(doc[0] == 2 ? brindel::db::zProbe(*bytes) : brindel::db::Z(*bytes));
    if (!again || *again != *bytes) std::abort();
  }
  return 0;
}
