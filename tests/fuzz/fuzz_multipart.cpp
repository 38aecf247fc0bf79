// libFuzzer target: multipart form bodies as uploads send them, read by http's form reader.
// The first line of the input is the Content-Type, the rest the body. Nothing crashes; a
// form read has parts with names, whose bytes are pieces of the body; a form's files and
// values are found by name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/multipart.h"

using namespace brindel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t eol = in.find('\n');
  const std::string_view type = in.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1);
  const std::string boundary = http::formBoundary(type);
  if (!boundary.empty() && boundary.size() > 70) std::abort();
  auto form = http::parseForm(boundary.empty() ? "x" : boundary, body, 8);
  if (!form) return 0;
  if (form->parts.size() > 8) std::abort();
  for (const http::FormPart& p : form->parts) {
    if (p.name.empty()) std::abort();
    if (p.body.size() > body.size() || body.find(p.body) == std::string_view::npos) std::abort();
    const http::FormPart* f = form->file(p.name);
    if (p.file && !f) std::abort();
    if (f && !f->file) std::abort();
    (void)form->value(p.name);
  }
  return 0;
}
