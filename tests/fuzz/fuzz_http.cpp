// libFuzzer target: what a client sends that the server's own code reads (the request
// line and header fields are Beast's): the target's path and query, ranges, entity tags
// and dates of conditional requests, forwarding headers, JSON bodies. The input is
//   METHOD TARGET\n  Name: value\n ...  \n  body
// where X-Fuzz-Peer is the connection's address, X-Fuzz-Trusted the trusted proxies,
// X-Fuzz-ETag the answer's tag and X-Fuzz-Size a content size to claim.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "http/api.h"
#include "http/files.h"
#include "http/headers.h"
#include "http/origin.h"
#include "http/recorder.h"
#include "http/request.h"
#include "http/server.h"

using namespace brindel;
using namespace brindel::http;

namespace {

// Content of any size that sends nothing, for ranges over sizes no input could hold.
class Claimed final : public ContentSource {
 public:
  explicit Claimed(int64_t n) : n_(n) {}
  int64_t size() const override { return n_; }
  Result<void> send(ResponseWriter&, int64_t off, int64_t len) const override {
    if (off < 0 || len < 0 || off > n_ || len > n_ - off) std::abort();
    return {};
  }
  std::string head(size_t) const override { return {}; }

 private:
  int64_t n_;
};

void checkRanges(std::string_view header, int64_t size) {
  auto rs = parseRange(header, size);
  if (!rs) return;
  for (auto& r : *rs)
    if (r.start < 0 || r.length <= 0 || r.start >= size || r.length > size - r.start) std::abort();
}

void checkDate(std::string_view v) {
  auto t = parseHTTPDate(v);
  if (!t) return;
  auto again = parseHTTPDate(formatHTTPDate(*t));
  if (!again || *again != *t) std::abort();
}

void serve(Request& r, const ContentSource& content, std::string_view etag, bool exact) {
  Recorder w;
  if (!etag.empty()) w.h.set("ETag", etag);
  serveContent(w, r, "movie.mp4", base::fromUnixMillis(1700000000000), content);
  switch (w.status) {
    case 200: case 206: case 304: case 412: case 416: break;
    default: std::abort();
  }
  if (!exact || r.method != "GET" || (w.status != 200 && w.status != 206)) return;
  if (w.get("Content-Length") != std::to_string(w.body.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    setOwnNetworksForTest({"2001:db8:1:2::"});
    return true;
  }();
  (void)once;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  size_t sp = line.find(' ');
  std::string method(sp == std::string_view::npos ? "GET" : line.substr(0, sp));
  std::string target(sp == std::string_view::npos ? line : line.substr(sp + 1));

  // Header lines up to an empty one; the rest is the body.
  Headers fields;
  while (!in.empty()) {
    nl = in.find('\n');
    std::string_view h = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    fields.add(h.substr(0, colon), base::trimSpace(h.substr(colon + 1)));
  }
  std::string body(in);

  Request r = Request::make(method, target, body);
  for (auto& [k, v] : fields.fields()) r.headers.add(k, v);
  if (auto peer = fields.get("X-Fuzz-Peer"); !peer.empty()) r.remoteAddr = std::string(peer);

  // Target, path and query.
  std::string rawPath, rawQuery;
  splitTarget(target, rawPath, rawQuery);
  if (rawPath != r.rawPath || rawQuery != r.rawQuery) std::abort();
  if (r.rawQuery.size() > r.target.size() || r.rawPath.size() > r.target.size()) std::abort();
  if (auto p = unescapePath(r.rawPath); p && *p != r.path) std::abort();
  (void)r.queryPairs();
  (void)r.query("a");
  (void)pathID(r, "id");
  (void)queryInt(r, "n", 7);
  for (auto& [k, v] : parseQuery(r.rawQuery)) {
    if (unescapeQuery(escapeQuery(k)) != k || unescapeQuery(escapeQuery(v)) != v) std::abort();
  }
  (void)unescapePath(target);
  (void)unescapeQuery(target);

  // Who it comes from.
  TrustedProxies tp;
  tp.set(base::split(fields.get("X-Fuzz-Trusted"), ","));
  std::string client = clientIP(r, tp);
  (void)isLocal(client);
  auto key = netKey(client);
  if (!key.empty() && key.size() != 12) std::abort();
  (void)localRequest(r, tp);
  (void)peerHost(r);
  (void)csrfOK(r);

  // Ranges, tags and dates.
  auto range = r.header("Range");
  for (int64_t n : {int64_t(0), int64_t(1), int64_t(1000), int64_t(body.size()), int64_t(1) << 62}) checkRanges(range, n);
  for (auto name : {"If-Modified-Since", "If-Unmodified-Since", "If-Range", "Date"}) checkDate(r.header(name));
  (void)hasToken(r.header("Accept-Encoding"), "gzip");
  auto etag = fields.get("X-Fuzz-ETag");
  MemoryContent mem(body);
  serve(r, mem, etag, true);
  int64_t claim = 0;
  auto sz = fields.get("X-Fuzz-Size");
  std::from_chars(sz.data(), sz.data() + sz.size(), claim);
  if (claim > 0) serve(r, Claimed(claim), etag, false);

  // The body as JSON.
  Request j = Request::make("POST", "/api/x", body);
  if (auto v = readJSON(j)) (void)base::dumpJSON(*v);
  return 0;
}
