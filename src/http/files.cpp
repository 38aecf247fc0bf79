/*
 * Answers requests for stored content, from a file or from memory, with support for conditional
 * and partial requests. serveFile opens the file and takes its size and time, and serveContent
 * does the rest: it checks the preconditions, settles the content type, parses the ranges, sets
 * the headers and only then sends the body through the content source. The source is asked for
 * bytes by offset and length, so the same path serves whole answers, single ranges and multipart
 * ones. The content type table is shared by all threads behind a reader-writer lock.
 */
#include "http/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "base/text.h"

namespace brindel::http {

using base::ErrorKind;
using base::fail;

Result<void> FileContent::send(ResponseWriter& w, int64_t offset, int64_t len) const {
  return w.sendFile(fd_, offset, len);
}

// Reads from offset 0 with pread, which leaves the descriptor's own position alone. A failed read
// gives an empty string, which detectContentType then reports as plain text.
std::string FileContent::head(size_t n) const {
  std::string buf(n, '\0');
  ssize_t k = ::pread(fd_, buf.data(), n, 0);
  buf.resize(k > 0 ? size_t(k) : 0);
  return buf;
}

Result<void> MemoryContent::send(ResponseWriter& w, int64_t offset, int64_t len) const {
  return w.write(b_.substr(size_t(offset), size_t(len)));
}

// ---------------------------------------------------------------------------
// Content types

namespace {
struct TypeTable {
  std::shared_mutex mu;
  std::map<std::string, std::string> byExt = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".m4a", "audio/mp4"},
      {".m4s", "video/iso.segment"},
      {".m4v", "video/mp4"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mkv", "video/x-matroska"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".srt", "application/x-subrip"},
      {".ass", "text/x-ssa; charset=utf-8"},
      {".ssa", "text/x-ssa; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
};
// The table is allocated once and never destroyed, so lookups stay valid even while other static
// objects are torn down at exit.
TypeTable& types() {
  static TypeTable* t = new TypeTable;
  return *t;
}
}  // namespace

// The key includes the dot, as extensionOf returns it, and case does not matter. The result is a
// copy, so it stays good after the lock is released and the entry is replaced.
std::string contentTypeByExtension(std::string_view ext) {
  auto& t = types();
  std::shared_lock lk(t.mu);
  auto it = t.byExt.find(base::toLower(ext));
  return it == t.byExt.end() ? std::string() : it->second;
}

void registerContentType(std::string ext, std::string type) {
  auto& t = types();
  std::unique_lock lk(t.mu);
  t.byExt[base::toLower(ext)] = std::move(type);
}

// The directory part is cut first so that a dot in it does not count: "a.d/file" has no extension,
// "a.tar.gz" gives ".gz", and ".conf" gives ".conf". The result is a view into name.
std::string_view extensionOf(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

namespace {
// Capital letters in tag match either case and other characters match exactly. The byte after the
// tag must be a space or '>', so "<b>" matches "<B" but "<base>" does not.
bool sniffHTMLTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    if (tag[i] >= 'A' && tag[i] <= 'Z') c = char(std::toupper(static_cast<unsigned char>(c)));
    if (c != tag[i]) return false;
  }
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}
}  // namespace

// Guesses a type from at most the first 512 bytes. The tests run in order and the first hit wins,
// with the scan for control bytes as the last resort.
std::string detectContentType(std::string_view d) {
  d = d.substr(0, 512);
  auto starts = [&](std::string_view p) { return d.substr(0, p.size()) == p; };
  // Byte-order marks.
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // Markup, after leading white space.
  size_t ws = 0;
  while (ws < d.size() && (d[ws] == ' ' || d[ws] == '\t' || d[ws] == '\n' || d[ws] == '\r' || d[ws] == '\f')) ++ws;
  std::string_view t = d.substr(ws);
  static const std::string_view html[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                          "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P",
                                          "<!--"};
  for (auto tag : html)
    if (sniffHTMLTag(t, tag)) return "text/html; charset=utf-8";
  if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("BM")) return "image/bmp";
  // Signatures that hold zero bytes need an explicit length; built from a plain literal, the view
  // would end at the first zero.
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  // The size tests here and below come first because substr throws when its start lies beyond the
  // end of the data.
  if (d.size() >= 14 && starts("RIFF") && d.substr(8, 6) == "WEBPVP") return "image/webp";
  if (d.size() >= 12 && starts("RIFF") && d.substr(8, 4) == "WAVE") return "audio/wave";
  if (d.size() >= 12 && starts("RIFF") && d.substr(8, 4) == "AVI ") return "video/avi";
  if (starts("ID3")) return "audio/mpeg";
  if (starts(std::string_view("OggS\x00", 5))) return "application/ogg";
  if (starts(std::string_view("MThd\x00\x00\x00\x06", 8))) return "audio/midi";
  if (starts("\x1A\x45\xDF\xA3")) return "video/webm";
  // The marker sits at offset 4 because the first four bytes hold the box length, which varies.
  if (d.size() >= 12 && d.substr(4, 4) == "ftyp") return "video/mp4";
  // The literal is split because "\x00a" would be read as the single byte 0x0A.
  if (starts(std::string_view("\x00" "asm", 4))) return "application/wasm";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts("Rar!\x1A\x07")) return "application/x-rar-compressed";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts("OTTO")) return "font/otf";
  if (starts(std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  // One control byte makes the data binary. Tab, line feed, form feed, carriage return and escape
  // are let through, and so are bytes from 0x80 up; empty data ends as plain text.
  for (unsigned char c : d)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// ---------------------------------------------------------------------------
// Ranges

Result<std::vector<ByteRange>> parseRange(std::string_view s, int64_t size) {
  // An empty result means no range applies and the whole content is sent. Invalid stands for a
  // malformed header, NotFound for a well-formed one in which no range touches the content.
  std::vector<ByteRange> out;
  if (s.empty()) return out;
  if (!s.starts_with("bytes=")) return fail(ErrorKind::Invalid, "invalid range");
  bool noOverlap = false;
  auto num = [](std::string_view t, int64_t& v) {
    // Eighteen digits stay below the int64_t limit of about 9.2e18, so the sum cannot overflow.
    // Signs and inner spaces are refused.
    if (t.empty() || t.size() > 18) return false;
    v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  std::string_view list = s.substr(6);
  for (bool more = true; more;) {
    // The next comma-separated part, taken off the list before it is read.
    const size_t comma = list.find(',');
    const std::string_view partS = list.substr(0, comma);
    more = comma != std::string_view::npos;
    if (more) list.remove_prefix(comma + 1);
    std::string_view ra = base::trimSpace(partS);
    // Empty list items are skipped, so "bytes=0-4,,10-14" gives two ranges.
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return fail(ErrorKind::Invalid, "invalid range");
    std::string_view start = base::trimSpace(ra.substr(0, dash)), end = base::trimSpace(ra.substr(dash + 1));
    ByteRange r;
    if (start.empty()) {
      // The last n bytes.
      int64_t n;
      if (!num(end, n)) return fail(ErrorKind::Invalid, "invalid range");
      // A suffix longer than the content means all of it: "-500" on 200 bytes gives start 0 and
      // length 200. "-0", or any suffix of empty content, selects nothing.
      if (n > size) n = size;
      if (n == 0) {
        noOverlap = true;
        continue;
      }
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t a;
      if (!num(start, a)) return fail(ErrorKind::Invalid, "invalid range");
      if (a >= size) {
        noOverlap = true;
        continue;
      }
      r.start = a;
      if (end.empty()) {
        r.length = size - a;
      } else {
        int64_t b;
        if (!num(end, b) || a > b) return fail(ErrorKind::Invalid, "invalid range");
        // Both ends are inclusive, and an end past the content is pulled back: "40-99" on 50 bytes
        // gives b = 49 and length 10. Since a < size was checked, the length stays at least 1.
        if (b >= size) b = size - 1;
        r.length = b - a + 1;
      }
    }
    out.push_back(r);
  }
  // Ranges outside the content are ignored as long as another one fits.
  if (noOverlap && out.empty()) return fail(ErrorKind::NotFound, "invalid range: failed to overlap");
  return out;
}

// ---------------------------------------------------------------------------
// Conditional requests

namespace {

// An entity tag at the start of s: (tag with quotes, weak, rest), or none.
struct ETagScan {
  std::string_view tag;
  bool weak = false;
  std::string_view rest;
  bool ok = false;
};
// tag keeps its quotes but not the "W/" prefix, which only sets weak. The closing quote must be
// found, and a space, control character or DEL before it makes the scan fail; callers check ok
// before using tag or rest.
ETagScan scanETag(std::string_view s) {
  ETagScan e;
  s = base::trimSpace(s);
  if (s.starts_with("W/")) {
    e.weak = true;
    s = s.substr(2);
  }
  if (s.size() < 2 || s[0] != '"') return e;
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      e.tag = s.substr(0, i + 1);
      e.rest = s.substr(i + 1);
      e.ok = true;
      return e;
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return e;
  }
  return e;
}

std::string_view stripWeak(std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; }

// A weak tag cannot pass here: a must begin with a quote, and b must equal it byte for byte.
bool etagStrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}
bool etagWeakMatch(std::string_view a, std::string_view b) { return stripWeak(a) == stripWeak(b); }

enum class Cond { None, True, False };

// Walks a list of tags ("*" or comma-separated tags) for a match.
Cond matchList(std::string_view header, std::string_view etag, bool strong) {
  header = base::trimSpace(header);
  if (header.empty()) return Cond::None;
  for (;;) {
    header = base::trimSpace(header);
    if (header.empty()) break;
    if (header[0] == ',') {
      header.remove_prefix(1);
      continue;
    }
    if (header[0] == '*') return Cond::True;
    auto e = scanETag(header);
    // A malformed tag ends the walk, and whatever follows it is not looked at; earlier tags have
    // already had their chance to match.
    if (!e.ok) break;
    // The "W/" stood directly before the tag in the header, so stepping back two bytes stays
    // inside the same text.
    std::string_view full = e.weak ? std::string_view(e.tag.data() - 2, e.tag.size() + 2) : e.tag;
    if (strong ? (!e.weak && etagStrongMatch(e.tag, etag)) : etagWeakMatch(full, etag)) return Cond::True;
    header = e.rest;
  }
  return Cond::False;
}

// The epoch and anything before it stand for an unknown time, for which no Last-Modified is sent
// and date conditions are left out.
bool zeroTime(base::SysTime t) { return t <= base::SysTime{}; }

int64_t unixSec(base::SysTime t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// True when the content counts as modified since the header's date (or the header is unusable).
Cond modifiedSince(std::string_view header, base::SysTime mod) {
  // The caller acts only on False, so None for an absent or unreadable date lets the request go on
  // as usual.
  if (header.empty() || zeroTime(mod)) return Cond::None;
  auto t = parseHTTPDate(header);
  if (!t) return Cond::None;
  // Times compare at the second: the header carries no finer part.
  return unixSec(mod) <= unixSec(*t) ? Cond::False : Cond::True;
}

void writeNotModified(ResponseWriter& w) {
  auto& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  // With an entity tag present, the date is not needed as a second validator.
  if (h.has("ETag")) h.del("Last-Modified");
  w.writeHeader(304);
}

std::string randomBoundary() {
  // Each thread has its own generator, so no lock is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string s;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 30; ++i) s += hex[rng() & 15];
  return s;
}

}  // namespace

void serveContent(ResponseWriter& w, Request& r, std::string_view name, base::SysTime modtime,
                  const ContentSource& content) {
  auto& h = w.header();
  if (!zeroTime(modtime)) h.set("Last-Modified", formatHTTPDate(modtime));
  // The caller sets ETag on the response before calling; without it, only "*" can match in the tag
  // conditions.
  std::string etag(h.get("ETag"));
  bool getOrHead = r.method == "GET" || r.method == "HEAD";

  // Preconditions, in the order of RFC 9110 section 13.2.2.
  Cond ifMatch = matchList(r.header("If-Match"), etag, true);
  // The date is looked at only when If-Match is absent. Comparing whole seconds matters, since a
  // file changed at 10.4 s was announced as 10 and must still pass.
  if (ifMatch == Cond::None) {
    auto ius = r.header("If-Unmodified-Since");
    if (!ius.empty() && !zeroTime(modtime)) {
      if (auto t = parseHTTPDate(ius); t && unixSec(modtime) > unixSec(*t)) ifMatch = Cond::False;
    }
  }
  if (ifMatch == Cond::False) {
    w.writeHeader(412);
    return;
  }
  // The sense is turned round: a matching tag makes this condition fail, because the client
  // already has the content.
  Cond noneMatch = r.header("If-None-Match").empty() ? Cond::None
                   : matchList(r.header("If-None-Match"), etag, false) == Cond::True ? Cond::False
                                                                                      : Cond::True;
  if (noneMatch == Cond::False) {
    if (getOrHead) writeNotModified(w);
    else w.writeHeader(412);
    return;
  }
  if (noneMatch == Cond::None && getOrHead && modifiedSince(r.header("If-Modified-Since"), modtime) == Cond::False) {
    writeNotModified(w);
    return;
  }
  std::string_view rangeHeader = getOrHead ? r.header("Range") : std::string_view();
  if (!rangeHeader.empty()) {
    auto ir = base::trimSpace(r.header("If-Range"));
    if (!ir.empty()) {
      bool keep = false;
      // If-Range holds either a single tag or a date. The tag must match strongly and the date
      // must be the same second; otherwise the range is dropped and the client gets the whole
      // content with 200, not parts of two versions.
      if (auto e = scanETag(ir); e.ok && e.rest.empty()) {
        keep = !e.weak && etagStrongMatch(e.tag, etag);
      } else if (auto t = parseHTTPDate(ir); t && !zeroTime(modtime)) {
        keep = unixSec(modtime) == unixSec(*t);
      }
      if (!keep) rangeHeader = {};
    }
  }

  std::string ctype(h.get("Content-Type"));
  // A type set by the caller wins; otherwise the extension decides, and the content is read only
  // if that is unknown.
  if (!h.has("Content-Type")) {
    ctype = contentTypeByExtension(extensionOf(name));
    if (ctype.empty()) ctype = detectContentType(content.head(512));
    h.set("Content-Type", ctype);
  }

  int64_t size = content.size();
  auto ranges = parseRange(rangeHeader, size);
  if (!ranges) {
    if (ranges.error().kind() == ErrorKind::NotFound) h.set("Content-Range", fmt::format("bytes */{}", size));
    // These headers describe the content, while the body is now an error text.
    h.del("Content-Length");
    h.del("ETag");
    h.del("Last-Modified");
    writeText(w, 416, ranges.error().message());
    return;
  }
  int64_t sum = 0;
  for (auto& x : *ranges) sum += x.length;
  // For 100 bytes, "0-99,0-9" adds up to 110, so the ranges are cleared and the whole is sent with
  // 200.
  if (sum > size) ranges->clear();  // overlapping ranges asking for more than the whole

  int status = 200;
  int64_t sendLen = size;
  if (ranges->size() == 1) {
    auto& x = (*ranges)[0];
    status = 206;
    sendLen = x.length;
    // The longest text is 6 + 19 + 1 + 19 + 1 + 19 = 65 characters, so it fits and end.size is the
    // length actually written.
    char text[80];
    const auto end = fmt::format_to_n(text, sizeof text, "bytes {}-{}/{}", x.start, x.start + x.length - 1, size);
    h.set("Content-Range", std::string_view(text, end.size));
  }
  std::string boundary;
  std::vector<std::string> partHeads;
  if (ranges->size() > 1) {
    status = 206;
    boundary = randomBoundary();
    sendLen = 0;
    // The part heads are built before anything is sent because Content-Length has to count them.
    // Each one after the first starts with the line break that closes the previous part's data,
    // and the extra last entry is the closing boundary, 4 + 30 + 4 = 38 bytes.
    for (size_t i = 0; i < ranges->size(); ++i) {
      auto& x = (*ranges)[i];
      partHeads.push_back(fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                                      i == 0 ? "" : "\r\n", boundary, x.start, x.start + x.length - 1, size, ctype));
      sendLen += int64_t(partHeads.back().size()) + x.length;
    }
    partHeads.push_back(fmt::format("\r\n--{}--\r\n", boundary));
    sendLen += int64_t(partHeads.back().size());
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.set("Accept-Ranges", "bytes");
  if (!h.has("Content-Encoding")) h.set("Content-Length", std::to_string(sendLen));
  w.writeHeader(status);
  // HEAD stops only here, so its headers match those of a GET.
  if (r.method == "HEAD") return;

  if (ranges->size() <= 1) {
    int64_t off = ranges->empty() ? 0 : (*ranges)[0].start;
    (void)content.send(w, off, sendLen);
    return;
  }
  for (size_t i = 0; i < ranges->size(); ++i) {
    // After a failed write the announced length cannot be met, so the remaining parts are not
    // tried.
    if (!w.write(partHeads[i])) return;
    if (!content.send(w, (*ranges)[i].start, (*ranges)[i].length)) return;
  }
  (void)w.write(partHeads.back());
}

void serveFile(ResponseWriter& w, Request& r, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) writeText(w, 403, "403 Forbidden\n");
    else writeText(w, 404, "404 page not found\n");
    return;
  }
  struct stat st{};
  // Asking the open descriptor rather than the path ties size and time to the very file that is
  // read. Directories are answered like missing files.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    writeText(w, 404, "404 page not found\n");
    return;
  }
  auto mod = base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // c reads through fd during the whole answer, so the descriptor is closed only after
  // serveContent has returned.
  FileContent c(fd, int64_t(st.st_size));
  serveContent(w, r, path, mod, c);
  ::close(fd);
}

}  // namespace brindel::http
