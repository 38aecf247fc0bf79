/*
 * Fetches a small JSON manifest over HTTP and compares dotted version numbers. latest() accepts a
 * manifest only when parse() can read its version, so the version in a returned Info can go
 * straight to newer(), which relies on the same parse(). Nothing is cached: each call of latest()
 * makes its own request.
 */
#include "latest/latest.h"

#include <charconv>
#include <cstdlib>

#include "base/httpclient.h"
#include "base/jsonvalue.h"
#include "base/text.h"

namespace brindel::latest {

namespace {
constexpr const char* kManifest = "https://brindel.app/version.json";
constexpr size_t kMaxManifest = 64 << 10;

// A member that is present must be a text.
base::Result<void> textMember(const base::Json& j, const char* key, std::string& out) {
  const base::Json* v = base::findMember(j, key);
  // An absent or null member leaves the text empty. For the date and the notes that is accepted;
  // an empty version is refused later by parse().
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::fail(base::ErrorKind::Invalid, fmt::format("{} must be a text", key));
  out = v->get<std::string>();
  return {};
}
}  // namespace

std::string manifestURL() {
  const char* v = std::getenv("BRINDEL_RELEASE_MANIFEST");
  if (v && *v) return v;
  return kManifest;
}

std::optional<std::array<uint64_t, 3>> parse(std::string_view version) {
  // Without a "-", find() gives npos and substr() keeps the whole text.
  version = version.substr(0, version.find('-'));
  auto parts = base::split(version, ".");
  if (parts.size() != 3) return std::nullopt;
  std::array<uint64_t, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    const std::string& p = parts[i];
    if (p.empty()) return std::nullopt;
    for (char c : p)
      if (c < '0' || c > '9') return std::nullopt;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), out[i]);
    // A number too large for 64 bits ends here with an error code, so it makes the version invalid
    // instead of wrapping round.
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
  }
  return out;
}

bool newer(std::string_view a, std::string_view b) {
  auto x = parse(a), y = parse(b);
  // Arrays compare from the first number on, as numbers: 1.10.0 is newer than 1.9.5 because 10 >
  // 9.
  return x && y && *x > *y;
}

base::Result<Info> latest(const base::Context& ctx, const std::string& url) {
  base::HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(30);
  req.ctx = ctx;
  req.maxBody = kMaxManifest;
  auto r = base::httpDo(req);
  if (!r) return base::fail(r.error());
  if (r->status != 200) return base::failf("{}: {}", url, r->statusText);
  auto j = base::parseJSON(r->body);
  if (!j) return base::fail(base::Error::wrap(url, j.error()));
  if (!j->is_object()) return base::failf(base::ErrorKind::Invalid, "{}: the manifest is not a JSON object", url);
  Info info;
  for (auto [key, field] : {std::pair{"version", &info.version}, {"date", &info.date}, {"notes", &info.notes}})
    if (auto ok = textMember(*j, key, *field); !ok) return base::fail(base::Error::wrap(url, ok.error()));
  if (!parse(info.version)) return base::failf("{}: no version", url);
  return info;
}

}  // namespace brindel::latest
