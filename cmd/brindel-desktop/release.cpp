// The check for a newer release of the program, once a day.
#include <cstdlib>
#include <optional>

#include "base/httpclient.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "desktop.h"

namespace brindel::desktop {

namespace release_detail {

// Three non-negative integers joined by "."; anything from the first "-" on is ignored.
std::optional<std::array<uint64_t, 3>> readVersion(std::string_view v) {
  v = v.substr(0, v.find('-'));
  auto parts = base::split(v, ".");
  if (parts.size() != 3) return std::nullopt;
  std::array<uint64_t, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    if (parts[i].empty() || parts[i].size() > 18) return std::nullopt;
    for (char c : parts[i])
      if (c < '0' || c > '9') return std::nullopt;
    out[i] = std::stoull(parts[i]);
  }
  return out;
}

}  // namespace release_detail

bool newer(std::string_view a, std::string_view b) {
  auto x = release_detail::readVersion(a), y = release_detail::readVersion(b);
  return x && y && *x > *y;
}

std::string manifestURL() {
  const char* v = std::getenv("BRINDEL_RELEASE_MANIFEST");
  if (v && *v) return v;
  return apiBase() + "/v1/release";
}

Result<Release> latest(const base::Context& ctx, const std::string& url) {
  auto r = base::httpGet(url, std::chrono::seconds(30), ctx);
  if (!r) return base::fail(r.error());
  if (r->status != 200) return base::failf("{}: {}", url, r->statusText);
  auto j = base::parseJSON(r->body);
  if (!j) return base::fail(base::Error::wrap(url, j.error()));
  if (!j->is_object()) return base::failf("{}: the manifest is not an object", url);
  Release rel;
  base::readMember(*j, "version", rel.version, base::Names::AnyCase);
  base::readMember(*j, "date", rel.date, base::Names::AnyCase);
  base::readMember(*j, "notes", rel.notes, base::Names::AnyCase);
  if (!release_detail::readVersion(rel.version)) return base::failf("{}: no version", url);
  return rel;
}

void Desktop::lookLatest() {
  if (d_.version == "dev" || !d_.latest) return;
  for (;;) {
    auto rel = d_.latest(ctx_);
    if (rel && newer(rel->version, d_.version)) {
      {
        std::lock_guard lk(stateMu_);
        newest_ = *rel;
      }
      fillTray();
    }
    if (!base::sleep(ctx_, d_.releaseEvery)) return;
  }
}

}  // namespace brindel::desktop
