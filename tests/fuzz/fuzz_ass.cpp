// libFuzzer target: ASS and SSA text shifted. Offsets below half a centisecond change
// nothing; a shift never adds a line, and moving later never drops one; nor does moving
// later what was moved later and back.
#include <cstdlib>
#include <string>
#include <string_view>

#include "subs/vtt.h"

using namespace brindel;

namespace {

size_t lines(std::string_view s) {
  size_t n = 1;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (subs::shiftASS(text, 0.004) != text) std::abort();
  std::string earlier = subs::shiftASS(text, -3.5);
  if (lines(earlier) > lines(text)) std::abort();
  std::string later = subs::shiftASS(text, 7.25);
  if (lines(later) != lines(text)) std::abort();
  std::string back = subs::shiftASS(later, -7.25);
  if (lines(back) > lines(text)) std::abort();
  if (lines(subs::shiftASS(back, 7.25)) != lines(back)) std::abort();
  return 0;
}
