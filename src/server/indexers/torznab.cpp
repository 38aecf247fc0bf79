#include "server/indexers/torznab.h"

#include "base/jsonfields.h"
#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/httpclient.h"
#include "base/text.h"
#include "base/url.h"
#include "http/api.h"
#include "http/origin.h"
#include "server/core/app.h"
#include "server/indexers/detail/state.h"
#include "server/indexers/detail/torznabread.h"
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
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const unsigned d = static_cast<unsigned char>(c) - '0';
    if (d > 9 || __builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, d, &v)) return std::nullopt;
  }
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (v > limit) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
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

// The place (from 0) of the three letters s, in any case, in the list of lower-case names; -1
// when they are not there.
template <size_t N>
int placeOf(std::string_view s, const char* const (&names)[N]) {
  if (s.size() != 3) return -1;
  char low[3];
  for (int i = 0; i < 3; ++i) low[i] = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
  for (size_t i = 0; i < N; ++i)
    if (low[0] == names[i][0] && low[1] == names[i][1] && low[2] == names[i][2]) return static_cast<int>(i);
  return -1;
}

std::optional<int> monthOf(std::string_view m) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (const int i = placeOf(m, kMonths); i >= 0) return i + 1;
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

// The date of its six pieces (cut at its spaces) and the three of its time (cut at its colons).
std::optional<int64_t> dateOf(const std::array<std::string_view, 6>& parts, const std::array<std::string_view, 3>& hms) {
  if (parts[0].size() != 4 || parts[0][3] != ',') return std::nullopt;
  static const char* const kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  if (placeOf(parts[0].substr(0, 3), kDays) < 0) return std::nullopt;
  auto d = fixedDigits(parts[1], 2);
  auto m = monthOf(parts[2]);
  auto y = fixedDigits(parts[3], 4);
  if (!d || !m || !y) return std::nullopt;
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

// "Mon, 02 Jan 2006 15:04:05 -0700", else the same with a zone abbreviation ("MST", read as
// UTC as no zone table is consulted); Unix seconds.
std::optional<int64_t> pubDateOf(std::string_view s) {
  s = base::trimSpace(s);
  std::array<std::string_view, 6> parts;
  std::array<std::string_view, 3> hms;
  // The form indexers write, "Mon, 02 Jan 2006 15:04:05 -0700", cut at its fixed places; what
  // it gives stands only where every piece reads (then cutting at the spaces gives the same).
  if (s.size() == 31 && s[3] == ',' && s[4] == ' ' && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' && s[19] == ':' &&
      s[22] == ':' && s[25] == ' ' && (s[26] == '+' || s[26] == '-')) {
    parts = {s.substr(0, 4), s.substr(5, 2), s.substr(8, 3), s.substr(12, 4), s.substr(17, 8), s.substr(26, 5)};
    hms = {s.substr(17, 2), s.substr(20, 2), s.substr(23, 2)};
    if (auto when = dateOf(parts, hms)) return when;
  }
  if (cut(s, ' ', parts) != 6 || cut(parts[4], ':', hms) != 3) return std::nullopt;
  return dateOf(parts, hms);
}

// ---- items ----

// Whether s is the literal, byte for byte (compared inline: the names are short).
template <size_t N>
[[gnu::always_inline]] inline bool is(std::string_view s, const char (&lit)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), lit, N - 1) == 0;
}

// ASCII letters to lower case, without a branch per character.
inline char foldLetter(char c) {
  return static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
}

void lowerInPlace(std::string& s) {
  for (char& c : s) c = foldLetter(c);
}

// The Torznab attributes an item reads, by name in any case.
enum class Attr { none, imdb, tmdb, size, files, peers, seeders, category, infohash, magneturl, downloadvolumefactor };

Attr attrOf(std::string_view rawName) {
  char low[20];
  if (rawName.size() > sizeof low) return Attr::none;
  for (size_t i = 0; i < rawName.size(); ++i) low[i] = foldLetter(rawName[i]);
  const std::string_view n(low, rawName.size());
  switch (n.size()) {
    case 4:
      return is(n, "imdb") ? Attr::imdb : is(n, "tmdb") ? Attr::tmdb : is(n, "size") ? Attr::size : Attr::none;
    case 5:
      return is(n, "files") ? Attr::files : is(n, "peers") ? Attr::peers : Attr::none;
    case 6:
      return is(n, "imdbid") ? Attr::imdb : is(n, "tmdbid") ? Attr::tmdb : Attr::none;
    case 7:
      return is(n, "seeders") ? Attr::seeders : Attr::none;
    case 8:
      return is(n, "category") ? Attr::category : is(n, "infohash") ? Attr::infohash : Attr::none;
    case 9:
      return is(n, "magneturl") ? Attr::magneturl : Attr::none;
    case 20:
      return is(n, "downloadvolumefactor") ? Attr::downloadvolumefactor : Attr::none;
    default:
      return Attr::none;
  }
}

void applyAttr(TorznabItem& it, std::string_view rawName, std::string_view value, std::optional<int64_t>& peers) {
  const Attr a = attrOf(rawName);
  auto number = [&] { return strictInt(value).value_or(0); };
  switch (a) {
    case Attr::imdb: {
      std::string_view v = value;
      if (v.size() > 1 && v.starts_with("tt")) v.remove_prefix(2);
      if (auto id = strictInt(v); id && *id > 0 && v.front() != '+' && v.front() != '-') {
        // "tt" and at least seven digits.
        char digits[20];
        const size_t n = std::to_chars(digits, digits + sizeof digits, *id).ptr - digits;
        it.imdb.assign("tt");
        if (n < 7) it.imdb.append(7 - n, '0');
        it.imdb.append(digits, n);
      }
      break;
    }
    case Attr::tmdb: it.tmdb = clampInt(number()); break;
    case Attr::size:
      if (it.size == 0) it.size = number();
      break;
    case Attr::files: it.files = clampInt(number()); break;
    case Attr::peers: peers = number(); break;
    case Attr::seeders: it.seeders = clampInt(number()); break;
    case Attr::category: it.cats.push_back(clampInt(number())); break;
    case Attr::infohash:
      it.infoHash = std::string(value);
      lowerInPlace(it.infoHash);
      break;
    case Attr::magneturl: it.magnet = value; break;
    case Attr::downloadvolumefactor: it.freeleech = value == "0"; break;
    case Attr::none: break;
  }
}

// What reading an item looks at, whichever reader found it: the texts of the first child of
// each name (any namespace) and of the first torrent element's children, the enclosure's url
// and length, and the name and value of every attr element in their order. The views point
// into the answer or into the reader's own buffers.
struct ItemTexts {
  std::string_view title, guid, link, size, infoHash, seeders, pubDate;
  bool hasSeeders = false;
  std::string_view torrentHash, torrentMagnet, torrentLength;  // the torrent element's children
  std::string_view enclosureURL, enclosureLength;
  std::vector<std::pair<std::string_view, std::string_view>> attrs;
};

// The item into `it` (a TorznabItem as made); false when it has no title or neither a link nor
// a magnet, and then left as it is.
base::Result<bool> itemOf(const ItemTexts& t, int64_t indexerID, TorznabItem& it) {
  it.indexer = indexerID;
  // Each text made as a string of its own and moved in (a fresh string, not one assigned over).
  it.title = std::string(base::trimSpace(t.title));
  it.guid = std::string(t.guid);
  it.link = std::string(t.link);
  auto size = elementInt("size", t.size);
  if (!size) return base::fail(size.error());
  it.size = *size;
  it.infoHash = std::string(!t.torrentHash.empty() ? t.torrentHash : t.infoHash);
  lowerInPlace(it.infoHash);
  it.magnet = std::string(t.torrentMagnet);
  if (it.link.starts_with("magnet:")) {
    it.magnet = std::move(it.link);
    it.link.clear();
  }
  if (!t.enclosureURL.empty()) it.link = std::string(t.enclosureURL);
  auto length = elementInt("length", t.enclosureLength);
  if (!length) return base::fail(length.error());
  auto contentLength = elementInt("contentLength", t.torrentLength);
  if (!contentLength) return base::fail(contentLength.error());
  if (it.size == 0) it.size = *length != 0 ? *length : *contentLength;
  if (t.hasSeeders) {
    auto v = elementInt("seeders", t.seeders);
    if (!v) return base::fail(v.error());
    it.seeders = clampInt(*v);
  }
  if (auto when = pubDateOf(t.pubDate)) it.published = *when;
  std::optional<int64_t> peers;
  for (const auto& [name, value] : t.attrs) applyAttr(it, name, value, peers);
  if (peers && *peers >= 0) it.leechers = clampInt(std::max<int64_t>(0, *peers - std::max(0, it.seeders)));
  if (it.infoHash.empty() && !it.magnet.empty()) it.infoHash = magnetHash(it.magnet);
  if (it.guid.empty()) it.guid = !it.infoHash.empty() ? it.infoHash : it.link;
  return !it.title.empty() && (!it.link.empty() || !it.magnet.empty());
}

// An item of the document tree, added to `out` unless dropped: one walk over its children
// finds the first of each name.
base::Result<void> treeItem(const pugi::xml_node& item, int64_t indexerID, std::vector<TorznabItem>& out) {
  pugi::xml_node title, guid, link, size, torrent, infoHash, enclosure, seeders, pubDate;
  ItemTexts t;
  for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = localName(c);
    auto first = [&](pugi::xml_node& slot) {
      if (!slot) slot = c;
    };
    if (name == "attr") t.attrs.emplace_back(c.attribute("name").value(), c.attribute("value").value());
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
  // The texts copied out of the tree (the runs of each put together).
  std::string texts[10];
  int n = 0;
  auto text = [&](const pugi::xml_node& node) -> std::string_view { return texts[n++] = textOf(node); };
  t.title = text(title);
  t.guid = text(guid);
  t.link = text(link);
  t.size = text(size);
  t.infoHash = text(infoHash);
  t.seeders = text(seeders);
  t.hasSeeders = bool(seeders);
  t.pubDate = text(pubDate);
  t.torrentHash = text(child(torrent, "infoHash"));
  t.torrentMagnet = text(child(torrent, "magnetURI"));
  t.torrentLength = text(child(torrent, "contentLength"));
  t.enclosureURL = enclosure.attribute("url").value();
  t.enclosureLength = enclosure.attribute("length").value();
  auto kept = itemOf(t, indexerID, out.emplace_back());
  if (!kept || !*kept) out.pop_back();
  if (!kept) return base::fail(kept.error());
  return {};
}

// ---- the scan of an answer's bytes ----

enum : uint8_t {
  kNameStart = 1,    // may start an element's or an attribute's name
  kNameChar = 2,     // may follow in one
  kSpace = 4,        // white space of XML
  kTextMark = 8,     // asks more of a text than its bytes: & \r NUL
  kValueMark = 16,   // asks more of an attribute's value than its bytes: & < \t \n \r NUL
  kColon = 32,
};

constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> c{};
  for (int i = 'a'; i <= 'z'; ++i) c[i] = c[i - 'a' + 'A'] = kNameStart | kNameChar;
  for (int i = '0'; i <= '9'; ++i) c[i] = kNameChar;
  c['_'] = kNameStart | kNameChar;
  c[':'] = kNameStart | kNameChar | kColon;
  c['-'] = c['.'] = kNameChar;
  for (char s : {' ', '\t', '\n', '\r'}) c[static_cast<unsigned char>(s)] |= kSpace;
  for (char m : {'&', '\r', '\0'}) c[static_cast<unsigned char>(m)] |= kTextMark;
  for (char m : {'&', '<', '\t', '\n', '\r', '\0'}) c[static_cast<unsigned char>(m)] |= kValueMark;
  return c;
}();

inline uint8_t classOf(char ch) { return kClass[static_cast<unsigned char>(ch)]; }

// The first byte from p on that may end a run of character data or ask more of it than its
// bytes ('<', '&', '\r', NUL); e when there is none.
const char* textStop(const char* p, const char* e) {
#if defined(__SSE2__)
  for (; e - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_setzero_si128())));
    if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p != e; ++p)
    if (*p == '<' || (classOf(*p) & kTextMark)) return p;
  return e;
}

// The end of the run of name characters from p (e if they run to it); afterColon moved past
// the last colon among them.
[[gnu::always_inline]] inline const char* nameEnd(const char* p, const char* e, const char*& afterColon) {
  for (; p != e; ++p) {
    const uint8_t c = classOf(*p);
    if (!(c & kNameChar)) break;
    if (c & kColon) afterColon = p + 1;
  }
  return p;
}

// The first byte from p on that is the quote or may ask more of an attribute's value than
// its bytes (a control byte among them); e when there is none.
const char* valueStop(const char* p, const char* e, char quote) {
#if defined(__SSE2__)
  for (; e - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(quote)), control),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))));
    if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p != e; ++p)
    if (*p == quote || (classOf(*p) & kValueMark)) return p;
  return e;
}

// Reads an answer straight from its bytes, in one pass, into ItemTexts of views and then items.
// Every method returns false where the answer holds what the scan leaves to the tree; the
// whole scan is then given up.
class AnswerScan {
 public:
  AnswerScan(std::string_view body, int64_t indexerID)
      : p_(body.data()), end_(body.data() + body.size()), indexer_(indexerID) {}

  std::optional<base::Result<std::vector<TorznabItem>>> run() {
    if (std::string_view(p_, end_ - p_).starts_with("\xEF\xBB\xBF")) p_ += 3;
    if (std::string_view(p_, end_ - p_).starts_with("<?xml") && !declaration()) return std::nullopt;
    skipSpace();
    if (p_ == end_ || *p_ != '<') return std::nullopt;
    ++p_;
    std::string_view name;
    bool empty = false;
    std::string_view local;
    if (!startTag(Mode::skip, name, local, empty)) return std::nullopt;
    if (!empty && !content(Mode::root, name, 1, nullptr)) return std::nullopt;
    skipSpace();
    if (p_ != end_) return std::nullopt;
    return base::Result<std::vector<TorznabItem>>(std::move(out_));
  }

 private:
  enum class Mode : uint8_t { skip, root, channel, item, torrent, text };
  static constexpr int kMaxDepth = 64;

  // A text being read: a view of the answer while it is one run without references, else
  // put together in one of the scan's buffers.
  struct Text {
    std::string_view view;
    std::string* buf = nullptr;
  };

  // The name of an item's child at its place in the previous item: items of one answer are
  // written alike, so the name is compared whole instead of scanned.
  struct Guess {
    std::string_view name;
    size_t localAt = 0;
  };
  static constexpr size_t kGuesses = 32;

  const char* p_;
  const char* end_;
  int64_t indexer_;
  std::array<Guess, kGuesses> guesses_{};
  std::vector<TorznabItem> out_;
  ItemTexts item_;
  uint32_t seen_ = 0;  // the item's (or its torrent's) children of each name met so far
  std::deque<std::string> bufs_;  // the buffers of the item being read; kept from item to item
  size_t used_ = 0;

  std::string* buffer() {
    if (used_ == bufs_.size()) bufs_.emplace_back();
    std::string* b = &bufs_[used_++];
    b->clear();
    return b;
  }

  void skipSpace() {
    while (p_ != end_ && (classOf(*p_) & kSpace)) ++p_;
  }

  // "<?xml" and white space, up to "?>": only UTF-8 (said or not) is read here.
  bool declaration() {
    p_ += 5;
    if (p_ == end_ || !(classOf(*p_) & kSpace)) return false;
    const std::string_view rest(p_, end_ - p_);
    const size_t close = rest.find("?>");
    if (close == std::string_view::npos) return false;
    const std::string_view decl = rest.substr(0, close);
    if (decl.find('\0') != std::string_view::npos) return false;
    if (const size_t at = decl.find("encoding"); at != std::string_view::npos) {
      std::string_view v = base::trimSpace(decl.substr(at + 8));
      if (!v.starts_with('=')) return false;
      v = base::trimSpace(v.substr(1));
      if (!v.starts_with("\"utf-8\"") && !v.starts_with("'utf-8'") && !v.starts_with("\"UTF-8\"") &&
          !v.starts_with("'UTF-8'"))
        return false;
    }
    p_ += close + 2;
    return true;
  }

  // One character or entity reference at s (after its '&'), appended; false for any other.
  static bool reference(const char*& s, const char* e, std::string& out) {
    const std::string_view r(s, e - s);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
    for (const auto& [name, ch] : kNamed)
      if (r.starts_with(name)) {
        out += ch;
        s += name.size();
        return true;
      }
    if (!r.starts_with('#')) return false;
    const bool hex = r.size() > 1 && r[1] == 'x';
    size_t i = hex ? 2 : 1;
    uint32_t cp = 0;
    const size_t first = i;
    for (; i < r.size() && i - first < 7; ++i) {
      const char c = r[i];
      int d = c >= '0' && c <= '9' ? c - '0' : !hex ? -1 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) break;
      cp = cp * (hex ? 16 : 10) + d;
    }
    if (i == first || i == r.size() || r[i] != ';' || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    base::appendRune(out, cp);
    s += i + 1;
    return true;
  }

  // The run [s, e) as XML reads it, appended: references read, line ends as "\n" (in a CDATA
  // section too, where references stay as they are), and in an attribute's value every white
  // space character as a space.
  static bool decode(const char* s, const char* e, std::string& out, bool value, bool cdata) {
    while (s != e) {
      const char c = *s++;
      if (c == '&' && !cdata) {
        if (!reference(s, e, out)) return false;
      } else if (c == '\r') {
        if (s != e && *s == '\n') ++s;
        out += value ? ' ' : '\n';
      } else if (value && (c == '\t' || c == '\n')) {
        out += ' ';
      } else if (c == '\0' || (value && c == '<')) {
        return false;
      } else {
        out += c;
      }
    }
    return true;
  }

  // A run of character data or a CDATA section's content for a text being read; plain when it
  // holds no byte that asks more than itself.
  bool append(Text& t, const char* s, const char* e, bool plain, bool cdata) {
    if (plain && !t.buf && t.view.empty()) {
      t.view = std::string_view(s, e - s);
      return true;
    }
    if (!t.buf) {
      t.buf = buffer();
      t.buf->assign(t.view);
    }
    if (plain) {
      t.buf->append(s, e - s);
      return true;
    }
    return decode(s, e, *t.buf, false, cdata);
  }

  // The name at p (an element's or an attribute's) and its part after its last colon, p past
  // it; false at the end of the body.
  [[gnu::always_inline]] static bool name(const char*& p, const char* e, std::string_view& full,
                                          std::string_view& local) {
    const char* q = p;
    if (q == e || !(classOf(*q) & kNameStart)) return false;
    const char* afterColon = q;
    q = nameEnd(q, e, afterColon);
    if (q == e) return false;
    full = std::string_view(p, q - p);
    local = std::string_view(afterColon, q - afterColon);
    p = q;
    return true;
  }

  // A start tag after its '<': the element's name and local name, its attributes (the values
  // an element of this mode reads are kept), and whether it ends there ("/>"). The place is
  // kept in locals (the views written would otherwise have it read again from the object).
  // `guess` (with its local part) is the name this tag likely has: taken when the bytes say it.
  bool startTag(Mode mode, std::string_view& tag, std::string_view& local, bool& empty,
                const Guess* guess = nullptr) {
    const char* p = p_;
    const char* const e = end_;
    if (guess && static_cast<size_t>(e - p) > guess->name.size() &&
        std::memcmp(p, guess->name.data(), guess->name.size()) == 0 && !(classOf(p[guess->name.size()]) & kNameChar)) {
      tag = std::string_view(p, guess->name.size());
      local = tag.substr(guess->localAt);
      p += tag.size();
    } else if (!name(p, e, tag, local)) {
      return false;
    }
    std::pair<std::string_view, std::string_view>* attr = nullptr;
    bool enclosure = false;
    if (mode == Mode::item) {
      if (is(local, "attr")) attr = &item_.attrs.emplace_back();
      else enclosure = is(local, "enclosure") && !(seen_ & kEnclosure);
    }
    bool gotA = false, gotB = false;
    for (;;) {
      const char c = *p;
      if (c == '>') {
        p_ = p + 1;
        empty = false;
        return true;
      }
      if (c == '/') {
        if (++p == e || *p != '>') return false;
        p_ = p + 1;
        empty = true;
        return true;
      }
      if (!(classOf(c) & kSpace)) return false;
      while (p != e && (classOf(*p) & kSpace)) ++p;
      if (p == e) return false;
      if (*p == '>' || *p == '/') continue;
      std::string_view attrName, attrLocal;
      if (!name(p, e, attrName, attrLocal) || *p != '=' || ++p == e || (*p != '"' && *p != '\'')) return false;
      const char quote = *p++;
      const char* close = p;
      bool plain = true;
      for (;; ++close) {
        close = valueStop(close, e, quote);
        if (close == e) return false;
        if (*close == quote) break;
        if (classOf(*close) & kValueMark) plain = false;
      }
      if (close + 1 == e) return false;
      std::string_view value(p, close - p);
      if (!plain) {
        std::string* b = buffer();
        if (!decode(p, close, *b, true, false)) return false;
        value = *b;
      }
      if (attr) {
        if (!gotA && is(attrName, "name")) attr->first = value, gotA = true;
        else if (!gotB && is(attrName, "value")) attr->second = value, gotB = true;
      } else if (enclosure) {
        if (!gotA && is(attrName, "url")) item_.enclosureURL = value, gotA = true;
        else if (!gotB && is(attrName, "length")) item_.enclosureLength = value, gotB = true;
      }
      p = close + 1;
    }
  }

  // The first child of each name an item reads (or a torrent element its own).
  enum : uint32_t {
    kTitle = 1, kGuid = 2, kLink = 4, kSize = 8, kTorrent = 16, kInfoHash = 32, kEnclosure = 64, kSeeders = 128,
    kPubDate = 256, kTorrentHash = 512, kTorrentMagnet = 1024, kTorrentLength = 2048,
  };

  // The child of that local name of an element of this mode: the mode its content is read in,
  // and the text it gives.
  Mode childMode(Mode mode, std::string_view l, std::string_view*& text) {
    auto first = [&](uint32_t bit, std::string_view& slot) {
      if (seen_ & bit) return Mode::skip;
      seen_ |= bit;
      text = &slot;
      return Mode::text;
    };
    switch (mode) {
      case Mode::root:
        return is(l, "channel") ? Mode::channel : Mode::skip;
      case Mode::channel:
        return is(l, "item") ? Mode::item : Mode::skip;
      case Mode::item:
        if (is(l, "title")) return first(kTitle, item_.title);
        if (is(l, "guid")) return first(kGuid, item_.guid);
        if (is(l, "link")) return first(kLink, item_.link);
        if (is(l, "size")) return first(kSize, item_.size);
        if (is(l, "infoHash")) return first(kInfoHash, item_.infoHash);
        if (is(l, "pubDate")) return first(kPubDate, item_.pubDate);
        if (is(l, "seeders")) {
          item_.hasSeeders = true;
          return first(kSeeders, item_.seeders);
        }
        if (is(l, "enclosure")) seen_ |= kEnclosure;
        if (is(l, "torrent") && !(seen_ & kTorrent)) {
          seen_ |= kTorrent;
          return Mode::torrent;
        }
        return Mode::skip;
      case Mode::torrent:
        if (is(l, "infoHash")) return first(kTorrentHash, item_.torrentHash);
        if (is(l, "magnetURI")) return first(kTorrentMagnet, item_.torrentMagnet);
        if (is(l, "contentLength")) return first(kTorrentLength, item_.torrentLength);
        return Mode::skip;
      default:
        return Mode::skip;
    }
  }

  // Room for as many items as the rest of the answer holds if they are as long as the first.
  void reserveFrom(const char* itemStart) {
    const size_t first = std::max<size_t>(p_ - itemStart, 64);
    const size_t rest = end_ - itemStart;
    out_.reserve(rest / first + rest / first / 8 + 1);
  }

  void startItem() {
    auto attrs = std::move(item_.attrs);
    attrs.clear();
    item_ = ItemTexts{};
    item_.attrs = std::move(attrs);
    seen_ = 0;
    used_ = 0;
  }

  // The content of the element `tag` after its start tag, up to and past its end tag.
  bool content(Mode mode, std::string_view tag, int depth, Text* text) {
    if (depth > kMaxDepth) return false;
    const char* const e = end_;
    size_t place = 0;  // the children met so far
    for (;;) {
      const char* p = p_;
      const char* lt = p != e && *p == '<' ? p : textStop(p, e);
      bool plain = true;
      for (; lt != e && *lt != '<'; lt = textStop(lt + 1, e)) {
        if (*lt == '\0') return false;
        plain = false;
      }
      if (lt == e || lt + 1 == e) return false;
      if (lt != p && text) {
        const char* s = p;
        while (s != lt && (classOf(*s) & kSpace)) ++s;
        // White space alone between two tags is no text.
        if (s != lt && !append(*text, p, lt, plain, false)) return false;
      }
      p = lt + 1;
      const char c = *p;
      if (c == '/') {
        ++p;
        if (static_cast<size_t>(e - p) <= tag.size()) return false;
        for (char ch : tag)
          if (*p++ != ch) return false;
        if (classOf(*p) & kNameChar) return false;
        while (p != e && (classOf(*p) & kSpace)) ++p;
        if (p == e || *p != '>') return false;
        p_ = p + 1;
        return true;
      }
      if (c == '!') {
        const std::string_view rest(p, e - p);
        if (!rest.starts_with("![CDATA[")) return false;
        const size_t close = rest.find("]]>", 8);
        if (close == std::string_view::npos) return false;
        const char* from = p + 8;
        const char* to = p + close;
        if (std::memchr(from, '\0', to - from)) return false;
        if (text && !append(*text, from, to, !std::memchr(from, '\r', to - from), true)) return false;
        p_ = to + 3;
        continue;
      }
      p_ = p;
      std::string_view child, local;
      bool empty = false;
      Guess* guess = mode == Mode::item && place < kGuesses ? &guesses_[place] : nullptr;
      if (!startTag(mode, child, local, empty, guess && !guess->name.empty() ? guess : nullptr)) return false;
      if (guess) *guess = Guess{child, child.size() - local.size()};
      ++place;
      std::string_view* slot = nullptr;
      const Mode m = childMode(mode, local, slot);
      if (m == Mode::item) {
        const char* itemStart = p_;
        startItem();
        if (!empty && !content(m, child, depth + 1, nullptr)) return false;
        if (out_.empty()) reserveFrom(itemStart);
        auto kept = itemOf(item_, indexer_, out_.emplace_back());
        // A number that fails the answer: the tree gives its error, or the XML's before it.
        if (!kept) return false;
        if (!*kept) out_.pop_back();
      } else if (m == Mode::text) {
        Text t;
        if (!empty && !content(m, child, depth + 1, &t)) return false;
        *slot = t.buf ? std::string_view(*t.buf) : t.view;
      } else if (!empty && !content(m, child, depth + 1, nullptr)) {
        return false;
      }
    }
  }
};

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
  if (!webPage(body))
    if (auto items = detail::scanTorznab(body, indexerID)) return std::move(*items);
  return detail::treeTorznab(body, indexerID);
}

namespace detail {

std::optional<base::Result<std::vector<TorznabItem>>> scanTorznab(std::string_view body, int64_t indexerID) {
  return AnswerScan(body, indexerID).run();
}

base::Result<std::vector<TorznabItem>> treeTorznab(std::string_view body, int64_t indexerID) {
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
      if (auto ok = treeItem(node, indexerID, out); !ok) return base::fail(ok.error());
    }
  }
  return out;
}

}  // namespace detail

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
