// The Jellyfin client: jfConnect, get, items, newer, jfTime, providerID.
#include <charconv>
#include <set>

#include "base/httpclient.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "base/url.h"
#include "http/api.h"
#include "meta/tmdb.h"
#include "server/core/banner.h"
#include "server/import/detail/state.h"
#include "server/import/detail/import.h"

namespace brindel::server {

namespace jf_client {

constexpr size_t kMaxBytes = 8 << 20;   // a picture
constexpr size_t kMaxJSON = 64 << 20;   // an answer
constexpr auto kTimeout = std::chrono::seconds(60);

std::string authorization(const std::string& key) {
  auto q = [](std::string_view name, std::string_view v) { return fmt::format("{}=\"{}\"", name, v); };
  return "Authorization: MediaBrowser " + q("Client", "Brindel") + ", " + q("Device", "Brindel") + ", " +
         q("DeviceId", "brindel-import") + ", " + q("Version", versionText()) + ", " + q("Token", key);
}

// The empty 400 error is built only to lend its kind, so the routes answer 400 although Jellyfin
// said 401 or 403.
base::Error refusedKey() {
  static const std::string text = "Jellyfin refused the key: create one in its Dashboard, under API Keys";
  // Behind the key-rejected sentinel, so that the recorded check reads as a refused key.
  return base::Error::behind(text, meta::errKeyRejected(), http::errStatus(400, "").kind());
}

// The one place where requests are sent, shared by get and getBytes. They differ in cap and cut:
// JSON must arrive whole to be parsed, so it is not cut, while a picture may be shortened at its
// cap.
base::Result<std::string> exchange(const JfClient& c, const base::Context& ctx, const JfQuery& query,
                                   std::string_view path, size_t cap, bool cut) {
  base::HttpRequest req;
  req.url = c.base + std::string(path);
  if (!query.empty()) req.url += "?" + base::encodeQuery(base::QueryPairs(query.begin(), query.end()));
  req.shownURL = c.base + std::string(path);
  req.headers = {"Accept: application/json", authorization(c.key)};
  req.timeout = kTimeout;
  req.ctx = ctx;
  req.maxBody = cap;
  req.cutBody = cut;
  auto r = base::httpDo(req);
  // Jellyfin failing is answered 502 with its reason, as the routes answer other outside
  // services; the cause stays behind it.
  const base::ErrorKind badGateway = http::errStatus(502, "").kind();
  if (!r) {
    // A cancelled request keeps its own error, so that callers can tell it from an unreachable
    // Jellyfin, which becomes a 502.
    if (r.error().is(base::ErrorKind::Canceled)) return base::fail(r.error());
    return base::fail(base::Error::behind("Jellyfin cannot be reached: " + r.error().message(), r.error(), badGateway));
  }
  // Tested before the general status check, which would otherwise report a refused key as a 502.
  if (r->status == 401 || r->status == 403) return base::fail(refusedKey());
  if (r->status != 200)
    return base::fail(http::errStatus(502, fmt::format("Jellyfin answered {} to {}", r->statusText, path)));
  return std::move(r->body);
}

}  // namespace jf_client

using namespace jf_client;

std::string import_detail::textOf(const base::Json& j, std::string_view k) {
  std::string s;
  base::readMember(j, k, s);
  return s;
}

using import_detail::textOf;

base::Result<base::Json> JfClient::get(const base::Context& ctx, const JfQuery& query, std::string_view path) const {
  auto body = exchange(*this, ctx, query, path, kMaxJSON, false);
  if (!body) return base::fail(body.error());
  // A text of invalid UTF-8 reads with U+FFFD rather than failing the whole answer.
  if (!base::isValidUTF8(*body)) *body = base::validUTF8(*body);
  // A 200 answer that is not JSON fails here with the parser's own error, without the 502 kind
  // that exchange gives its failures.
  return base::parseJSON(*body);
}

base::Result<std::string> JfClient::getBytes(const base::Context& ctx, const JfQuery& query,
                                             std::string_view path) const {
  return exchange(*this, ctx, query, path, kMaxBytes, true);
}

JfItemDto jfItemOf(const base::Json& j) {
  JfItemDto d;
  d.id = textOf(j, "Id");
  d.name = textOf(j, "Name");
  d.type = textOf(j, "Type");
  d.path = textOf(j, "Path");
  d.seriesName = textOf(j, "SeriesName");
  d.seriesID = textOf(j, "SeriesId");
  base::readMember(j, "ProductionYear", d.productionYear);
  base::readMember(j, "ParentIndexNumber", d.parentIndexNumber);
  base::readMember(j, "IndexNumber", d.indexNumber);
  base::readMember(j, "IndexNumberEnd", d.indexNumberEnd);
  // Ids sent as anything but a string are skipped, and the keys keep Jellyfin's spelling;
  // providerID ignores case when it looks them up.
  if (const base::Json* ids = base::findMember(j, "ProviderIds"); ids && ids->is_object())
    for (auto it = ids->begin(); it != ids->end(); ++it)
      if (it->is_string()) d.providerIds[it.key()] = it->get<std::string>();
  // Each entry of the array is kept, even one without a path, so a consumer has to check for empty
  // paths itself.
  if (const base::Json* ms = base::findMember(j, "MediaSources"); ms && ms->is_array())
    for (const base::Json& m : *ms) {
      JfMediaSource s;
      s.path = textOf(m, "Path");
      base::readMember(m, "Size", s.size);
      d.mediaSources.push_back(std::move(s));
    }
  // Left unset unless an object was sent, which keeps "no viewing state given" apart from "not
  // played".
  if (const base::Json* u = base::findMember(j, "UserData"); u && u->is_object()) {
    JfUserData ud;
    base::readMember(*u, "Played", ud.played);
    base::readMember(*u, "PlaybackPositionTicks", ud.playbackPositionTicks);
    base::readMember(*u, "LastPlayedDate", ud.lastPlayedDate);
    base::readMember(*u, "IsFavorite", ud.isFavorite);
    d.userData = std::move(ud);
  }
  return d;
}

// Items are handed over page by page, so when a later page fails, each has already been called for
// the earlier ones; the caller must discard or tolerate that partial result.
base::Result<void> JfClient::items(const base::Context& ctx, JfQuery& query, std::string_view path,
                                   const std::function<void(const JfItemDto&)>& each) const {
  query["Fields"] = "Path,ProviderIds,MediaSources";
  query["EnableImages"] = "false";
  query["Limit"] = "300";
  int64_t received = 0;
  std::set<std::string> seen;
  for (;;) {
    // The offset counts items actually received, not pages times 300, so a server that sends
    // shorter pages leaves no gap. With 700 records and full pages it runs 0, 300, 600, and the
    // third page's 100 items reach the total.
    query["StartIndex"] = std::to_string(received);
    auto page = get(ctx, query, path);
    if (!page) return base::fail(page.error());
    // Without a count in the answer this stays 0, and the query ends after the current page.
    int64_t total = 0;
    base::readMember(*page, "TotalRecordCount", total);
    const base::Json* list = base::findMember(*page, "Items");
    if (!list || !list->is_array() || list->empty()) return {};
    bool fresh = false;
    for (const base::Json& j : *list) {
      JfItemDto d = jfItemOf(j);
      // The set only decides whether the page brought anything new; it filters nothing, so each
      // can see the same item more than once.
      if (seen.insert(d.id).second) fresh = true;
      each(d);
    }
    received += static_cast<int64_t>(list->size());
    // A server that ignores StartIndex sends the same page again: nothing new, no more pages.
    if (received >= total || !fresh) return {};
  }
}

// Compares numbers, not text, so "10.10.3" is newer than 10.9, and parts after the second are
// ignored. An unread version counts as new enough.
bool JfClient::newer(int major, int minor) const {
  std::vector<std::string> parts = base::split(version, ".");
  if (version.empty() || parts.size() < 2) return true;
  auto num = [](const std::string& s) {
    int n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole part must be digits: "9-rc1" counts as 0, not 9, and so does a number too large
    // for int.
    return ec == std::errc() && p == s.data() + s.size() ? n : 0;
  };
  const int a = num(parts[0]), b = num(parts[1]);
  return a > major || (a == major && b >= minor);
}

std::string JfClient::userItemsPath(std::string_view userID) {
  return "/Users/" + base::escapePathSegment(userID) + "/Items";
}

base::Result<JfConnected> jfConnect(const base::Context& ctx, std::string_view address, std::string_view key) {
  std::string a(base::trimSpace(address));
  // Whether a scheme was typed is seen before the slashes go: "http://" is a scheme without a
  // host, not the host "http".
  const bool scheme = a.find("://") != std::string::npos;
  while (!a.empty() && a.back() == '/') a.pop_back();
  if (!scheme) a = "http://" + a;
  auto u = base::parseHostURL(a);
  if (!u || u->hostname().empty() || (u->scheme != "http" && u->scheme != "https"))
    return base::fail(http::errStatus(400, "invalid Jellyfin address"));
  JfConnected out;
  // The address is kept as typed apart from the trimming and the prefix, so a server under a
  // subpath works: request paths, which start with a slash, are simply appended.
  out.client.base = a;
  out.client.key = std::string(base::trimSpace(key));
  // This first request tests the address and the key together; a refused key or an unreachable
  // server ends the connection attempt here.
  auto info = out.client.get(ctx, {}, "/System/Info");
  if (!info) return base::fail(info.error());
  out.info.id = textOf(*info, "Id");
  out.info.serverName = textOf(*info, "ServerName");
  out.info.version = textOf(*info, "Version");
  // Some other service may answer 200 with valid JSON, so the id is what marks a Jellyfin server.
  if (out.info.id.empty()) return base::fail(http::errStatus(400, "this address does not answer as a Jellyfin server"));
  // Set only now, because newer answers true for any version while the text is empty.
  out.client.version = out.info.version;
  return out;
}

// Fractions of a second do not survive: "1970-01-01T00:01:30.5Z" gives 90. A result of 0 does not
// tell a missing time from an unreadable one.
int64_t jfTime(std::string_view text) {
  if (text.empty()) return 0;
  auto t = base::parseRFC3339(text);
  return t ? base::unixSeconds(t->at) : 0;
}

// Keys are tried in the map's byte order, so "TMDB" comes before "Tmdb" if both are present. The
// first match is final, even when its value is blank.
std::string providerID(const std::map<std::string, std::string>& ids, std::string_view name) {
  for (const auto& [k, v] : ids)
    if (base::equalFold(k, name)) return std::string(base::trimSpace(v));
  return "";
}

}  // namespace brindel::server
