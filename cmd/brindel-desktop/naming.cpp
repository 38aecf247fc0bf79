#include "naming.h"

#include <cstdlib>

#include "base/jsonvalue.h"
#include "base/text.h"

namespace brindel::desktop {

std::string apiBase() {
  const char* v = std::getenv("BRINDEL_CONNECT_API");
  std::string s = v ? v : "";
  if (s.empty()) return "https://connect." + std::string(kServiceDomain);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string fqdn(std::string_view name) { return std::string(name) + ".on." + std::string(kServiceDomain); }

bool isIPLabel(std::string_view label) {
  auto parts = base::split(label, "-");
  if (parts.size() != 4) return false;
  for (auto& p : parts) {
    if (p.empty() || p.size() > 3) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
    if (std::stoi(p) > 255) return false;
  }
  return true;
}

std::string hostName(std::string_view host) {
  std::string h = base::toLower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  std::string zone = ".on." + std::string(kServiceDomain);
  if (h.size() <= zone.size() || !h.ends_with(zone)) return "";
  auto labels = base::split(std::string_view(h).substr(0, h.size() - zone.size()), ".");
  for (auto& l : labels)
    if (l.empty()) return "";
  if (labels.size() == 1) return labels[0];
  if (labels.size() == 2 && isIPLabel(labels[0])) return labels[1];
  return "";
}

base::Result<void> validName(std::string_view n) {
  using base::ErrorKind;
  if (n.size() < 3) return base::fail(ErrorKind::Invalid, "at least 3 characters");
  if (n.size() > 32) return base::fail(ErrorKind::Invalid, "32 characters at most");
  if (n.front() == '-' || n.back() == '-') return base::fail(ErrorKind::Invalid, "no hyphen at either end");
  if (n.find("--") != std::string_view::npos) return base::fail(ErrorKind::Invalid, "no two hyphens in a row");
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return base::fail(ErrorKind::Invalid, "letters (a-z), digits and hyphens only");
  }
  static const std::vector<std::string_view> reserved = {"www", "api", "app", "admin", "connect", "mail",
                                                         "on", "status", "help", "support", "root", "dns"};
  for (auto r : reserved)
    if (n == r) return base::fail(ErrorKind::Invalid, "reserved");
  if (n.find("brindel") != std::string_view::npos || isIPLabel(n)) return base::fail(ErrorKind::Invalid, "reserved");
  return {};
}

bool ConnectRecord::replaces(std::string_view k, std::string_view older) const {
  if (k.empty() || k != key) return false;
  for (auto& r : replaced)
    if (r == older) return true;
  return false;
}

ConnectRecord recordFromJSON(const base::Json& j) {
  ConnectRecord r;
  auto str = [&](const char* k) -> std::string {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.name = str("name");
  r.url = str("url");
  r.key = str("key");
  if (auto it = j.find("replaced"); it != j.end() && it->is_array())
    for (auto& v : *it)
      if (v.is_string()) r.replaced.push_back(v.get<std::string>());
  if (auto it = j.find("ways"); it != j.end()) r.ways = *it;
  return r;
}

const base::Error& errOther() {
  static const base::Error e("another server answers under this name");
  return e;
}
const base::Error& errReinstalled() {
  static const base::Error e("this server was reinstalled");
  return e;
}
const base::Error& errUnlisted() {
  static const base::Error e("Brindel Connect does not say which install holds this name");
  return e;
}
bool isOutcome(const base::Error& e, const base::Error& outcome) { return e.message() == outcome.message(); }

}  // namespace brindel::desktop
