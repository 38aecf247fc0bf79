// libFuzzer target: a model provider's event stream, read line by line into events. The
// first byte chooses the size of the chunks the rest arrives in; the events must be the same
// whatever the chunking, no line handed on is longer than the reader's limit, and a stream
// refused for a long line is refused however it is cut.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "llm/sse.h"

using namespace brindel;

namespace {

struct Read {
  std::vector<std::string> events;
  bool ok = true;
};

Read readIn(std::string_view stream, size_t step, size_t maxLine) {
  Read out;
  llm::EventReader events([&](std::string_view e, std::string_view d) -> base::Result<void> {
    out.events.push_back(std::string(e) + '\0' + std::string(d));
    return {};
  });
  llm::LineReader lines(maxLine);
  auto onLine = [&](std::string_view l) -> base::Result<void> {
    if (l.size() > maxLine) std::abort();
    return events.line(l);
  };
  for (size_t at = 0; at < stream.size() && out.ok; at += step) out.ok = bool(lines.feed(stream.substr(at, step), onLine));
  if (out.ok) out.ok = lines.finish(onLine) && events.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t step = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t maxLine : {size_t(64), llm::LineReader::kMaxLine}) {
    Read whole = readIn(stream, stream.size() ? stream.size() : 1, maxLine);
    Read cut = readIn(stream, step, maxLine);
    if (whole.ok != cut.ok) std::abort();
    if (whole.ok && whole.events != cut.events) std::abort();
  }
  return 0;
}
