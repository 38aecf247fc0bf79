// A reader of multipart/form-data bodies (form fields and uploaded files), for the routes
// that take uploads. The body is read whole, within the caller's limit, and split in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/request.h"

namespace brindel::http {

// One part of a form: a field or a file (a part whose disposition names a file name).
struct FormPart {
  std::string name;
  std::string fileName;     // empty for a field
  std::string contentType;  // the part's own Content-Type, if any
  std::string body;
  bool file = false;
};

struct Form {
  std::vector<FormPart> parts;
  // The first file part of the field; nullptr when none.
  const FormPart* file(std::string_view name) const;
  // The first non-file value of the field; empty when none.
  std::string value(std::string_view name) const;
};

// The boundary named by a Content-Type of "multipart/form-data" (1 to 70 characters, quoted
// or not); empty for any other type or a missing or malformed boundary.
std::string formBoundary(std::string_view contentType);

// Splits a body by its boundary. Refused (kind Invalid): no opening boundary, a part whose
// head does not end, a part without a form-data disposition or a name, no closing
// boundary, and more than maxParts parts.
base::Result<Form> parseForm(std::string_view boundary, std::string_view body, size_t maxParts = 64);

// Reads at most limit bytes of the request's body (more is refused, kind Invalid) and
// parses it by the boundary of its Content-Type.
base::Result<Form> readForm(Request& r, size_t limit, size_t maxParts = 64);

}  // namespace brindel::http
