#include "http/multipart.h"

#include "base/text.h"

namespace brindel::http {

namespace {

base::Error bad(std::string msg) { return base::Error(base::ErrorKind::Invalid, "multipart: " + std::move(msg)); }

// The value of a parameter ("name", "filename", "boundary") of a header's value: the text
// after "key=", unquoted (with backslash escapes) when quoted. Parameter names are matched
// without regard to case; found tells whether the key is present at all.
std::string param(std::string_view header, std::string_view key, bool& found) {
  found = false;
  const size_t n = header.size();
  auto blank = [&](size_t i) { return i < n && (header[i] == ' ' || header[i] == '\t'); };
  size_t i = header.find(';');
  while (i != std::string_view::npos && i < n) {
    ++i;  // past the ";"
    const size_t keyStart = i;
    while (i < n && header[i] != '=' && header[i] != ';') ++i;
    const std::string_view k = base::trimSpace(header.substr(keyStart, i - keyStart));
    std::string v;
    if (i < n && header[i] == '=') {
      ++i;
      while (blank(i)) ++i;
      if (i < n && header[i] == '"') {
        for (++i; i < n && header[i] != '"'; ++i) {
          if (header[i] == '\\' && i + 1 < n) ++i;
          v.push_back(header[i]);
        }
        while (i < n && header[i] != ';') ++i;
      } else {
        const size_t valueStart = i;
        while (i < n && header[i] != ';') ++i;
        v = std::string(base::trimSpace(header.substr(valueStart, i - valueStart)));
      }
    }
    if (base::equalFold(k, key)) {
      found = true;
      return v;
    }
  }
  return "";
}

// The first token of a header value (before any ";"), trimmed.
std::string_view leading(std::string_view v) {
  size_t semi = v.find(';');
  return base::trimSpace(v.substr(0, semi));
}

// Reads the head of a part (header lines up to the empty line) into the part.
base::Result<void> readHead(std::string_view head, FormPart& p) {
  bool disposed = false;
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return base::fail(bad("a header line without a colon"));
    std::string_view key = base::trimSpace(line.substr(0, colon));
    std::string_view value = base::trimSpace(line.substr(colon + 1));
    if (base::equalFold(key, "Content-Disposition")) {
      if (!base::equalFold(leading(value), "form-data")) return base::fail(bad("a part that is not form-data"));
      bool has = false;
      p.name = param(value, "name", has);
      if (!has || p.name.empty()) return base::fail(bad("a part without a name"));
      p.fileName = param(value, "filename", p.file);
      disposed = true;
    } else if (base::equalFold(key, "Content-Type")) {
      p.contentType = std::string(value);
    }
  }
  if (!disposed) return base::fail(bad("a part without a disposition"));
  return {};
}

}  // namespace

const FormPart* Form::file(std::string_view name) const {
  for (const FormPart& p : parts)
    if (p.file && p.name == name) return &p;
  return nullptr;
}

std::string Form::value(std::string_view name) const {
  for (const FormPart& p : parts)
    if (!p.file && p.name == name) return p.body;
  return "";
}

std::string formBoundary(std::string_view contentType) {
  if (!base::equalFold(leading(contentType), "multipart/form-data")) return "";
  bool has = false;
  std::string b = param(contentType, "boundary", has);
  if (b.empty() || b.size() > 70) return "";
  for (unsigned char c : b)
    if (c < 0x20 || c > 0x7e) return "";
  return b;
}

base::Result<Form> parseForm(std::string_view boundary, std::string_view body, size_t maxParts) {
  if (boundary.empty()) return base::fail(bad("no boundary"));
  const std::string dash = "--" + std::string(boundary);
  const std::string delim = "\r\n" + dash;
  // The first boundary may open the body or follow a preamble ending in CRLF.
  size_t at;
  if (body.starts_with(dash)) {
    at = dash.size();
  } else {
    at = body.find(delim);
    if (at == std::string_view::npos) return base::fail(bad("no opening boundary"));
    at += delim.size();
  }
  Form form;
  for (;;) {
    // After a boundary: "--" closes the body, else optional white space and CRLF open a part.
    if (body.substr(at, 2) == "--") return form;
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    if (body.substr(at, 2) != "\r\n") return base::fail(bad("a boundary line that does not end"));
    at += 2;
    if (form.parts.size() == maxParts) return base::fail(bad("too many parts"));
    FormPart p;
    size_t headEnd;
    if (body.substr(at, 2) == "\r\n") {
      headEnd = at;  // a part without headers
    } else {
      headEnd = body.find("\r\n\r\n", at);
      if (headEnd == std::string_view::npos) return base::fail(bad("a part's head that does not end"));
      headEnd += 2;
    }
    if (auto h = readHead(body.substr(at, headEnd - at), p); !h) return base::fail(h.error());
    const size_t start = headEnd + 2;
    const size_t end = body.find(delim, start);
    if (end == std::string_view::npos) return base::fail(bad("no closing boundary"));
    p.body = std::string(body.substr(start, end - start));
    form.parts.push_back(std::move(p));
    at = end + delim.size();
  }
}

base::Result<Form> readForm(Request& r, size_t limit, size_t maxParts) {
  const std::string boundary = formBoundary(r.header("Content-Type"));
  if (boundary.empty()) return base::fail(bad("not a multipart form"));
  auto body = r.readAll(limit);
  if (!body) return base::fail(body.error());
  return parseForm(boundary, *body, maxParts);
}

}  // namespace brindel::http
