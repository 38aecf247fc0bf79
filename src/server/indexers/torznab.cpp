#include "server/indexers/torznab.h"

#include "base/jsonfields.h"
#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>

#include "base/httpclient.h"
#include "base/text.h"
#include "base/url.h"
#include "http/api.h"
#include "http/origin.h"
#include "server/core/app.h"
#include "server/indexers/detail/state.h"
#include "server/indexers/indexers.h"

namespace brindel::server {

namespace {

constexpr size_t kMaxAnswer = 16u << 20;
constexpr size_t kMaxTorrent = 8u << 20;
constexpr auto kSpacing = std::chrono::seconds(1);

// ---- reading numbers ----

// A decimal integer, strictly: an optional sign and digits, nothing around them.
std::optional<int64_t> strictInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// An element's number: surrounding white space dropped, empty as 0; anything else that is not
// a whole number fails the answer.
base::Result<int64_t> elementInt(std::string_view name, std::string_view text) {
  auto t = base::trimSpace(text);
  if (t.empty()) return 0;
  auto v = strictInt(t);
  if (!v) return base::failf(base::ErrorKind::Invalid, "not a Torznab answer: {}: \"{}\" is not a number", name, t);
  return *v;
}

int clampInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// ---- reading XML ----

std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first child element of that local name (any namespace).
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (auto c : n.children())
    if (c.type() == pugi::node_element && localName(c) == name) return c;
  return {};
}

// An element's text content (its character data and CDATA sections).
std::string textOf(const pugi::xml_node& n) {
  pugi::xml_node c = n.first_child();
  // Most elements hold one run of text: taken as it is.
  if (c && !c.next_sibling() && (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata)) return c.value();
  std::string out;
  for (; c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

// Whether the body is a web page: its first tag (after white space, a byte order mark and an
// XML declaration) opens an HTML document. An indexer's address that leads to its site, its
// sign-in page or a proxy's error page answers so.
bool webPage(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  body = base::trimSpace(body);
  if (body.starts_with("<?xml")) {
    const size_t end = body.find("?>");
    if (end == std::string_view::npos) return false;
    body = base::trimSpace(body.substr(end + 2));
  }
  const std::string head = base::toLower(body.substr(0, 14));
  return head.starts_with("<!doctype html") || head.starts_with("<html");
}

// Reads the body as XML without a DTD or entities of its own (only the five of XML itself and
// character references are read); its reason when it is not XML, or when it is a web page.
base::Result<pugi::xml_document*> readXML(pugi::xml_document& doc, std::string_view body) {
  if (webPage(body)) return base::fail(base::ErrorKind::Invalid, "not a Torznab answer: the address answers a web page");
  auto res = doc.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_auto);
  if (!res) return base::failf(base::ErrorKind::Invalid, "not a Torznab answer: {} at offset {}", res.description(),
                               static_cast<int64_t>(res.offset));
  if (!doc.document_element()) return base::fail(base::ErrorKind::Invalid, "not a Torznab answer: no root element");
  return &doc;
}

// ---- dates ----

std::optional<int> monthOf(std::string_view m) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i)
    if (base::equalFold(m, kMonths[i])) return i + 1;
  return std::nullopt;
}

// The pieces of s between the separators, as base::split cuts them, into `out`; their number
// (which may exceed N, then only the first N are kept).
template <size_t N>
size_t cut(std::string_view s, char sep, std::array<std::string_view, N>& out) {
  size_t n = 0;
  for (;;) {
    const size_t at = s.find(sep);
    if (n < N) out[n] = s.substr(0, at);
    ++n;
    if (at == std::string_view::npos) return n;
    s.remove_prefix(at + 1);
  }
}

std::optional<int> fixedDigits(std::string_view s, size_t n) {
  if (s.size() != n) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "Mon, 02 Jan 2006 15:04:05 -0700", else the same with a zone abbreviation ("MST", read as
// UTC as no zone table is consulted); Unix seconds.
std::optional<int64_t> pubDateOf(std::string_view s) {
  std::array<std::string_view, 6> parts;
  if (cut(base::trimSpace(s), ' ', parts) != 6 || parts[0].size() != 4 || parts[0][3] != ',') return std::nullopt;
  static const char* kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  const std::string_view dayName = parts[0].substr(0, 3);
  if (std::none_of(std::begin(kDays), std::end(kDays), [&](const char* d) { return base::equalFold(dayName, d); }))
    return std::nullopt;
  auto d = fixedDigits(parts[1], 2);
  auto m = monthOf(parts[2]);
  auto y = fixedDigits(parts[3], 4);
  std::array<std::string_view, 3> hms;
  if (!d || !m || !y || cut(parts[4], ':', hms) != 3) return std::nullopt;
  std::optional<int> hh = hms[0].size() == 1 ? fixedDigits(hms[0], 1) : fixedDigits(hms[0], 2);
  auto mi = fixedDigits(hms[1], 2);
  auto ss = fixedDigits(hms[2], 2);
  if (!hh || !mi || !ss || *hh > 23 || *mi > 59 || *ss > 59) return std::nullopt;
  int64_t offset = 0;
  std::string_view zone = parts[5];
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    auto zh = fixedDigits(zone.substr(1, 2), 2);
    auto zm = fixedDigits(zone.substr(3, 2), 2);
    if (!zh || !zm) return std::nullopt;
    offset = (*zh * 3600 + *zm * 60) * (zone[0] == '-' ? -1 : 1);
  } else if (zone.size() < 3 || zone.size() > 5 ||
             !std::all_of(zone.begin(), zone.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day ymd{year(*y), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  int64_t days = sys_days(ymd).time_since_epoch().count();
  return days * 86400 + *hh * 3600 + *mi * 60 + *ss - offset;
}

// ---- items ----

void applyAttr(TorznabItem& it, std::string_view rawName, std::string_view value, std::optional<int64_t>& peers) {
  auto is = [&](std::string_view name) { return base::equalFold(rawName, name); };
  const int64_t n = strictInt(value).value_or(0);
  if (is("imdb") || is("imdbid")) {
    std::string_view v = value;
    if (v.size() > 1 && v.starts_with("tt")) v.remove_prefix(2);
    if (auto id = strictInt(v); id && *id > 0 && v.front() != '+' && v.front() != '-')
      it.imdb = fmt::format("tt{:07d}", *id);
  } else if (is("tmdb") || is("tmdbid")) {
    it.tmdb = clampInt(n);
  } else if (is("size")) {
    if (it.size == 0) it.size = n;
  } else if (is("files")) {
    it.files = clampInt(n);
  } else if (is("peers")) {
    peers = n;
  } else if (is("seeders")) {
    it.seeders = clampInt(n);
  } else if (is("category")) {
    it.cats.push_back(clampInt(n));
  } else if (is("infohash")) {
    it.infoHash = base::toLower(value);
  } else if (is("magneturl")) {
    it.magnet = value;
  } else if (is("downloadvolumefactor")) {
    it.freeleech = value == "0";
  }
}

// The children of an item that reading it looks at: the first of each name (any namespace),
// and the attributes in their order. One walk over the children finds them all.
struct ItemParts {
  pugi::xml_node title, guid, link, size, torrent, infoHash, enclosure, seeders, pubDate;
  pugi::xml_node firstAttr;  // the attributes are it and the "attr" elements after it

  explicit ItemParts(const pugi::xml_node& item) {
    for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      const std::string_view name = localName(c);
      auto first = [&](pugi::xml_node& slot) {
        if (!slot) slot = c;
      };
      if (name == "attr") first(firstAttr);
      else if (name == "title") first(title);
      else if (name == "guid") first(guid);
      else if (name == "link") first(link);
      else if (name == "size") first(size);
      else if (name == "torrent") first(torrent);
      else if (name == "infoHash") first(infoHash);
      else if (name == "enclosure") first(enclosure);
      else if (name == "seeders") first(seeders);
      else if (name == "pubDate") first(pubDate);
    }
  }
};

base::Result<std::optional<TorznabItem>> readItem(const pugi::xml_node& node, int64_t indexerID) {
  const ItemParts parts(node);
  TorznabItem it;
  it.indexer = indexerID;
  it.title = textOf(parts.title);
  if (const std::string_view t = base::trimSpace(it.title); t.size() != it.title.size())
    it.title = std::string(t);
  it.guid = textOf(parts.guid);
  it.link = textOf(parts.link);
  auto size = elementInt("size", textOf(parts.size));
  if (!size) return base::fail(size.error());
  it.size = *size;
  const auto& torrent = parts.torrent;
  std::string hash = textOf(child(torrent, "infoHash"));
  if (hash.empty()) hash = textOf(parts.infoHash);
  for (char& c : hash)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  it.infoHash = std::move(hash);
  it.magnet = textOf(child(torrent, "magnetURI"));
  if (it.link.starts_with("magnet:")) {
    it.magnet = it.link;
    it.link.clear();
  }
  const auto& enclosure = parts.enclosure;
  if (const char* url = enclosure.attribute("url").value(); *url) it.link = url;
  auto length = elementInt("length", enclosure.attribute("length").value());
  if (!length) return base::fail(length.error());
  auto contentLength = elementInt("contentLength", textOf(child(torrent, "contentLength")));
  if (!contentLength) return base::fail(contentLength.error());
  if (it.size == 0) it.size = *length != 0 ? *length : *contentLength;
  if (parts.seeders) {
    auto v = elementInt("seeders", textOf(parts.seeders));
    if (!v) return base::fail(v.error());
    it.seeders = clampInt(*v);
  }
  if (auto when = pubDateOf(textOf(parts.pubDate))) it.published = *when;
  std::optional<int64_t> peers;
  for (pugi::xml_node c = parts.firstAttr; c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c) == "attr")
      applyAttr(it, c.attribute("name").value(), c.attribute("value").value(), peers);
  if (peers && *peers >= 0) it.leechers = clampInt(std::max<int64_t>(0, *peers - std::max(0, it.seeders)));
  if (it.infoHash.empty() && !it.magnet.empty()) it.infoHash = magnetHash(it.magnet);
  if (it.guid.empty()) it.guid = !it.infoHash.empty() ? it.infoHash : it.link;
  if (it.title.empty() || (it.link.empty() && it.magnet.empty())) return std::optional<TorznabItem>{};
  return std::optional<TorznabItem>(std::move(it));
}

// ---- requests ----

std::string withoutQuery(std::string_view address) { return std::string(address.substr(0, address.find('?'))); }

// The request settings of every Torznab and Prowlarr request (the App's indexer client).
base::HttpRequest indexerRequest(App& app, const base::Context& ctx, const std::string& url) {
  base::HttpRequest req = indexersOf(app).client;
  req.url = url;
  req.shownURL = withoutQuery(url);
  req.ctx = ctx;
  return req;
}

// The address of one request: the address's own parameters, the given ones over them, the key
// as apikey over any, names sorted; the address as it is for a feed without a key.
base::Result<std::string> requestURL(const Indexer& endpoint, const std::optional<TorznabParams>& params) {
  auto u = base::parseURL(endpoint.url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return base::fail(http::errStatus(400, "an indexer's address starts with http:// or https://"));
  if (!params && endpoint.key.empty()) return endpoint.url;
  base::QueryPairs pairs = base::parseQuery(u->rawQuery);
  auto set = [&](const std::string& name, const std::string& value) {
    std::erase_if(pairs, [&](const auto& p) { return p.first == name; });
    pairs.emplace_back(name, value);
  };
  if (params)
    for (const auto& [k, v] : *params) set(k, v);
  if (!endpoint.key.empty()) set("apikey", endpoint.key);
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  u->rawQuery = base::encodeQuery(pairs);
  u->forceQuery = false;
  return u->str();
}

bool holds(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// ---- records ----

namespace {
constexpr base::Fields kTorznabItem{
    base::field("indexer", &TorznabItem::indexer),
    base::omitEmpty("via", &TorznabItem::via),
    base::field("title", &TorznabItem::title),
    base::omitEmpty("infohash", &TorznabItem::infoHash),
    base::field("size", &TorznabItem::size),
    base::field("seeders", &TorznabItem::seeders),
    base::field("leechers", &TorznabItem::leechers),
    base::field("files", &TorznabItem::files),
    base::omitEmpty("published", &TorznabItem::published),
    base::omitEmpty("tmdb", &TorznabItem::tmdb),
    base::omitEmpty("imdb", &TorznabItem::imdb),
    base::omitEmpty("freeleech", &TorznabItem::freeleech)};
}  // namespace

void to_json(base::Json& j, const TorznabItem& it) { kTorznabItem.write(j, it); }

namespace {
constexpr base::Fields kIndexerCaps{
    base::field("search", &IndexerCaps::search),
    base::omitEmpty("movie", &IndexerCaps::movie),
    base::omitEmpty("tv", &IndexerCaps::tv),
    base::omitEmpty("movie_cats", &IndexerCaps::movieCats),
    base::omitEmpty("tv_cats", &IndexerCaps::tvCats),
    base::omitEmpty("limit", &IndexerCaps::limit),
    base::omitEmpty("items", &IndexerCaps::items)};
}  // namespace

void to_json(base::Json& j, const IndexerCaps& c) { kIndexerCaps.write(j, c); }

void from_json(const base::Json& j, IndexerCaps& c) {
  if (!j.is_object()) return;
  auto strings = [&](const char* key, std::optional<std::vector<std::string>>& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return;
    std::vector<std::string> v;
    for (const auto& e : *it)
      if (e.is_string()) v.push_back(e.get<std::string>());
    out = std::move(v);
  };
  auto ints = [&](const char* key, std::vector<int>& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return;
    out.clear();
    for (const auto& e : *it)
      if (e.is_number_integer()) out.push_back(e.get<int>());
  };
  auto integer = [&](const char* key, int& out) {
    if (auto it = j.find(key); it != j.end() && it->is_number_integer()) out = it->get<int>();
  };
  if (auto it = j.find("search"); it != j.end() && it->is_boolean()) c.search = it->get<bool>();
  strings("movie", c.movie);
  strings("tv", c.tv);
  ints("movie_cats", c.movieCats);
  ints("tv_cats", c.tvCats);
  integer("limit", c.limit);
  integer("items", c.items);
}

// ---- answers ----

std::string torznabError(std::string_view body) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_auto);
  if (!res) return "";
  auto root = doc.document_element();
  if (localName(root) != "error") return "";
  std::string text = fmt::format("{} ({})", root.attribute("description").value(), root.attribute("code").value());
  return std::string(base::trimSpace(text));
}

base::Result<IndexerCaps> parseTorznabCaps(std::string_view body) {
  pugi::xml_document doc;
  if (auto ok = readXML(doc, body); !ok) return base::fail(ok.error());
  auto root = doc.document_element();
  if (localName(root) != "caps")
    return base::failf(base::ErrorKind::Invalid, "not a Torznab answer: the root element is \"{}\", not caps",
                       std::string(localName(root)));
  IndexerCaps caps;
  caps.limit = clampInt(strictInt(child(root, "limits").attribute("max").value()).value_or(0));
  auto searching = child(root, "searching");
  caps.search = std::string_view(child(searching, "search").attribute("available").value()) == "yes";
  auto kind = [&](const char* name) -> std::optional<std::vector<std::string>> {
    auto n = child(searching, name);
    if (std::string_view(n.attribute("available").value()) != "yes") return std::nullopt;
    std::vector<std::string> out;
    for (auto piece : base::split(n.attribute("supportedParams").value(), ","))
      if (auto p = base::toLower(base::trimSpace(piece)); !p.empty()) out.push_back(p);
    return out;
  };
  caps.tv = kind("tv-search");
  caps.movie = kind("movie-search");
  for (auto cat : child(root, "categories").children()) {
    if (cat.type() != pugi::node_element || localName(cat) != "category") continue;
    const int id = clampInt(strictInt(cat.attribute("id").value()).value_or(0));
    std::vector<int>* to = id >= 2000 && id <= 2999 ? &caps.movieCats : id >= 5000 && id <= 5999 ? &caps.tvCats : nullptr;
    if (!to) continue;
    to->push_back(id);
    for (auto sub : cat.children())
      if (sub.type() == pugi::node_element && localName(sub) == "subcat")
        to->push_back(clampInt(strictInt(sub.attribute("id").value()).value_or(0)));
  }
  return caps;
}

base::Result<std::vector<TorznabItem>> parseTorznab(std::string_view body, int64_t indexerID) {
  pugi::xml_document doc;
  if (auto ok = readXML(doc, body); !ok) return base::fail(ok.error());
  std::vector<TorznabItem> out;
  size_t count = 0;
  for (auto channel : doc.document_element().children())
    if (channel.type() == pugi::node_element && localName(channel) == "channel")
      for (auto node = channel.first_child(); node; node = node.next_sibling()) ++count;
  out.reserve(count);
  for (auto channel : doc.document_element().children()) {
    if (channel.type() != pugi::node_element || localName(channel) != "channel") continue;
    for (auto node : channel.children()) {
      if (node.type() != pugi::node_element || localName(node) != "item") continue;
      auto it = readItem(node, indexerID);
      if (!it) return base::fail(it.error());
      if (*it) out.push_back(std::move(**it));
    }
  }
  return out;
}

std::string magnetHash(std::string_view magnet) {
  auto u = base::parseURL(magnet);
  if (!u) return "";
  for (const auto& [name, value] : base::parseQuery(u->rawQuery)) {
    if (name != "xt") continue;
    std::string v = base::toLower(value);
    if (v.starts_with("urn:btih:") && v.size() == 49) return v.substr(9);
  }
  return "";
}

std::string joinCats(const std::vector<int>& cats) {
  std::string out;
  for (int c : cats) {
    if (!out.empty()) out += ',';
    out += std::to_string(c);
  }
  return out;
}

std::vector<int> namedCats(const std::vector<int>& cats) {
  std::vector<int> kept;
  for (int c : cats)
    if (c % 1000 == 0 || c >= 100000) kept.push_back(c);
  return kept.empty() ? cats : kept;
}

base::Error noQuery(const base::Error& e) {
  const std::string text = e.message();
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t at = std::string::npos;
    for (const char* scheme : {"http://", "https://"}) {
      auto p = base::toLower(text).find(scheme, i);
      if (p < at) at = p;
    }
    if (at == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    // The address runs to the next white space; a ":" before it belongs to the message.
    size_t end = text.find_first_of(" \t\r\n", at);
    if (end == std::string::npos) end = text.size();
    size_t stop = end;
    while (stop > at && text[stop - 1] == ':') --stop;
    size_t q = text.find('?', at);
    out.append(text, i, at - i);
    if (q < stop) {
      out.append(text, at, q - at);
      out.append(text, stop, end - stop);
    } else {
      out.append(text, at, end - at);
    }
    i = end;
  }
  if (out == text) return e;
  return base::Error::behind(out, e, e.kind());
}

std::string hostOf(std::string_view address) {
  auto u = base::parseURL(address);
  if (!u) return "";
  return base::toLower(u->hostname());
}

std::string queryText(const TorznabQuery& q) {
  std::string out = q.title;
  if (q.kind == "movie" && q.year > 0) out += fmt::format(" {}", q.year);
  if (q.season > 0) {
    out += fmt::format(" S{:02d}", q.season);
    if (q.episode > 0) out += fmt::format("E{:02d}", q.episode);
  }
  return out;
}

bool byID(const Indexer& endpoint, std::string_view kind, int tmdb, std::string_view imdb) {
  const auto& list = kind == "tv" ? endpoint.caps.tv : endpoint.caps.movie;
  if (!list) return false;
  return (holds(*list, "tmdbid") && tmdb > 0) || (holds(*list, "imdbid") && !imdb.empty());
}

// ---- pacing ----

base::Result<std::function<void()>> indexerWait(App& app, const base::Context& ctx, const std::string& address) {
  auto& st = indexersOf(app);
  std::shared_ptr<IndexerTurn> turn;
  {
    std::lock_guard lk(st.turnsMu);
    auto& slot = st.turns[address];
    if (!slot) slot = std::make_shared<IndexerTurn>();
    turn = slot;
  }
  // A waiter leaves as soon as its context ends, holding nothing.
  auto wake = ctx.onDone([turn] {
    std::lock_guard lk(turn->mu);
    turn->freed.notify_all();
  });
  std::optional<base::MonoTime> last;
  {
    std::unique_lock lk(turn->mu);
    ++turn->waiting;
    turn->freed.wait(lk, [&] { return !turn->busy || ctx.done(); });
    --turn->waiting;
    if (turn->busy || ctx.done()) return base::fail(ctx.err().value_or(base::Error(base::ErrorKind::Canceled, "canceled")));
    turn->busy = true;
    last = turn->last;
  }
  base::Clock& clock = *app.clock;
  auto release = [turn, &clock](bool ended) {
    std::lock_guard lk(turn->mu);
    if (ended) turn->last = clock.mono();
    turn->busy = false;
    turn->freed.notify_one();
  };
  if (last) {
    auto since = clock.mono() - *last;
    if (since < kSpacing && !base::sleepOn(clock, ctx, kSpacing - since)) {
      release(false);
      return base::fail(ctx.err().value_or(base::Error(base::ErrorKind::Canceled, "canceled")));
    }
  }
  return std::function<void()>([release] { release(true); });
}

// ---- requests ----

base::Result<std::string> torznabGet(App& app, const base::Context& ctx, const Indexer& endpoint,
                                     const std::optional<TorznabParams>& params) {
  auto url = requestURL(endpoint, params);
  if (!url) return base::fail(url.error());
  auto turn = indexerWait(app, ctx, endpoint.url);
  if (!turn) return base::fail(turn.error());
  auto req = indexerRequest(app, ctx, *url);
  req.maxBody = kMaxAnswer;
  req.cutBody = true;
  auto resp = base::httpDo(req);
  (*turn)();
  if (!resp) return base::fail(base::Error::wrap(endpoint.name, noQuery(resp.error())));
  if (auto why = torznabError(resp->body); !why.empty())
    return base::failf("{}: {}", endpoint.name, why);
  if (resp->status != 200) return base::failf("{}: HTTP {}", endpoint.name, resp->status);
  return std::move(resp->body);
}

base::Result<std::vector<TorznabItem>> torznabItems(App& app, const base::Context& ctx, const Indexer& endpoint,
                                                    const std::optional<TorznabParams>& params) {
  auto body = torznabGet(app, ctx, endpoint, params);
  if (!body) return base::fail(body.error());
  auto items = parseTorznab(*body, endpoint.id);
  if (!items) return base::fail(items.error());
  for (auto& it : *items) {
    it.via = endpoint.via;
    it.lang = endpoint.lang;
  }
  return items;
}

base::Result<std::vector<TorznabItem>> indexerSearch(App& app, const base::Context& ctx, const Indexer& endpoint,
                                                     const TorznabQuery& query) {
  const bool tv = query.kind == "tv";
  TorznabParams p;
  p["t"] = tv ? "tvsearch" : "movie";
  const auto& list = tv ? endpoint.caps.tv : endpoint.caps.movie;
  const auto& cats = tv ? endpoint.caps.tvCats : endpoint.caps.movieCats;
  static const std::vector<std::string> kNone;
  const auto& params = list ? *list : kNone;
  if (!list) {
    if (!endpoint.caps.search) return std::vector<TorznabItem>{};
    p["t"] = "search";
  }
  if (holds(params, "tmdbid") && query.tmdb > 0) {
    p["tmdbid"] = std::to_string(query.tmdb);
  } else if (holds(params, "imdbid") && !query.imdb.empty()) {
    p["imdbid"] = query.imdb;
  } else {
    p["q"] = queryText(query);
  }
  if (tv && query.season > 0 && byID(endpoint, query.kind, query.tmdb, query.imdb) && holds(params, "season")) {
    p["season"] = std::to_string(query.season);
    if (query.episode > 0 && holds(params, "ep")) p["ep"] = std::to_string(query.episode);
  }
  if (!cats.empty()) p["cat"] = joinCats(namedCats(cats));
  p["limit"] = "100";
  return torznabItems(app, ctx, endpoint, p);
}

base::Result<std::vector<TorznabItem>> indexerLatest(App& app, const base::Context& ctx, const Indexer& endpoint) {
  TorznabParams p{{"t", "search"}, {"limit", "100"}};
  std::vector<int> cats = endpoint.caps.movieCats;
  cats.insert(cats.end(), endpoint.caps.tvCats.begin(), endpoint.caps.tvCats.end());
  if (!cats.empty()) p["cat"] = joinCats(namedCats(cats));
  return torznabItems(app, ctx, endpoint, p);
}

// ---- release files ----

base::Result<void> notLocal(std::string_view address) {
  std::string host(address);
  if (!base::isIPAddress(address)) {
    auto hp = base::splitHostPort(address);
    if (!hp) return base::fail(hp.error());
    host = hp->host;
  }
  auto ip = base::parseIP(host);
  if (!ip) return base::failf(base::ErrorKind::Invalid, "{}: not an IP address", host);
  if (!http::internetAddress(ip->str()))
    return base::failf(base::ErrorKind::Denied, "{}: a release's link never leads to this machine or its network",
                       ip->str());
  return {};
}

namespace {

ReleaseFile magnetOnly(std::string magnet) { return ReleaseFile{"", std::move(magnet)}; }

// The request of one release fetch: the indexer client's time-out and redirect rule, no proxy,
// no reuse, 30 s to connect, and notLocal on every connection but those to the indexer's host.
base::HttpRequest releaseHTTP(App& app, const base::Context& ctx, const Indexer& indexer, const std::string& link) {
  base::HttpRequest req = indexerRequest(app, ctx, link);
  req.noProxy = true;
  req.noReuse = true;
  req.connectTimeout = std::chrono::seconds(30);
  req.trustedHost = hostOf(indexer.url);
  req.dialCheck = [](const std::string& ip, int) { return notLocal(ip); };
  req.maxBody = kMaxTorrent;
  req.cutBody = true;
  return req;
}

}  // namespace

base::Result<ReleaseFile> releaseTorrent(App& app, const base::Context& ctx, const Indexer& indexer,
                                         const TorznabItem& item) {
  if (item.link.empty()) return magnetOnly(item.magnet);
  auto turn = indexerWait(app, ctx, indexer.url);
  if (!turn) return base::fail(turn.error());
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } held{*turn};
  if (auto u = base::parseURL(item.link); !u) return base::fail(noQuery(u.error()));
  auto resp = base::httpDo(releaseHTTP(app, ctx, indexer, item.link));
  if (!resp) {
    if (!item.magnet.empty()) return magnetOnly(item.magnet);
    return base::fail(base::Error::wrap(indexer.name, noQuery(resp.error())));
  }
  if (auto loc = resp->headers.find("location"); loc != resp->headers.end() && loc->second.starts_with("magnet:"))
    return magnetOnly(loc->second);
  if (resp->status == 200 && resp->body.starts_with("d")) return ReleaseFile{std::move(resp->body), ""};
  if (!item.magnet.empty()) return magnetOnly(item.magnet);
  if (auto why = torznabError(resp->body); !why.empty()) return base::failf("{}: {}", indexer.name, why);
  return base::failf("{}: its .torrent file not given (HTTP {})", indexer.name, resp->status);
}

}  // namespace brindel::server
