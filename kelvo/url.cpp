#include "kelvo/url.h"

#include "base/url.h"

namespace kelvo {

std::string withoutQuery(std::string_view raw) {
  auto q = raw.find('?');
  return std::string(q == std::string_view::npos ? raw : raw.substr(0, q));
}

Result<URL> parseURL(std::string_view raw) {
  auto u = brindel::base::parseURL(raw);
  if (!u) return fail(newError("parse \"" + withoutQuery(raw) + "\": " + u.error().own()));
  URL out;
  out.Scheme = std::move(u->scheme);
  out.Host = std::move(u->host);
  out.Path = std::move(u->path);
  out.RawQuery = std::move(u->rawQuery);
  out.ForceQuery = u->forceQuery;
  out.Fragment = std::move(u->fragment);
  return out;
}

std::string URL::Hostname() const { return brindel::base::urlHostname(Host); }

std::string URL::Port() const { return brindel::base::urlPort(Host); }

std::string URL::RequestURI() const { return brindel::base::requestURI(Path, RawQuery, ForceQuery); }

}  // namespace kelvo
