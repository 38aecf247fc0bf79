// libFuzzer target: WebVTT text, read, written, shifted, and as free text for a cue. The
// head always begins with "WEBVTT"; a written file (without CR) reads back to as many
// cues; a cue payload never holds a blank line or an arrow and is its own payload; a
// shift below half a millisecond changes nothing, and one of a second leaves arrows only
// in the timing lines it wrote.
#include <cstdlib>
#include <string>
#include <string_view>

#include "subs/vtt.h"

using namespace brindel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  subs::VTT v = subs::parseVTTText(text);
  if (v.head.empty() || !v.head[0].starts_with("WEBVTT")) std::abort();
  std::string written = v.string();
  if (written.empty() || written.back() != '\n') std::abort();
  // (A lone CR that the writer puts before a line end reads as part of a CRLF the next
  // time, which may open a blank line; only texts without CR are held to this.)
  if (!v.cues.empty() && text.find('\r') == std::string_view::npos &&
      subs::parseVTTText(written).cues.size() != v.cues.size())
    std::abort();
  for (const auto& c : v.cues) c.times();

  std::string payload = subs::cueText(text);
  if (payload.find("\n\n") != std::string::npos || payload.find("-->") != std::string::npos ||
      payload.find('\r') != std::string::npos)
    std::abort();
  if (subs::cueText(payload) != payload) std::abort();

  if (subs::shiftVTT(text, 0.0004) != text) std::abort();
  // Every line holding an arrow after a shift is a timing line the shift wrote.
  for (double off : {-1.0, 1.0}) {
    std::string moved = subs::shiftVTT(text, off);
    size_t from = 0;
    for (;;) {
      size_t nl = moved.find('\n', from);
      std::string_view line(moved.data() + from, (nl == std::string::npos ? moved.size() : nl) - from);
      if (line.find("-->") != std::string_view::npos && (line.empty() || line[0] < '0' || line[0] > '9')) std::abort();
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
  }
  return 0;
}
