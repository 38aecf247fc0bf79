/*
 * Writes and reads the pack container. write lays out signature, header length, JSON header and
 * parts; readHeader takes the first three back through a ReaderAt, and readPart uses the resulting
 * Header to fetch one part. Offsets in the JSON count from the first part, and Header::base, set
 * by readHeader, turns them into file positions. Decoding checks only the shape of the header, so
 * the bounds of a part are checked in readPart, just before its bytes are read.
 */
#include "pack/pack.h"
#include "base/jsonvalue.h"

#include <cerrno>
#include <cstdio>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brindel::pack {

namespace {

constexpr size_t kWriteBuffer = 4096;
constexpr size_t kReadChunk = 1 << 20;  // a header is read in steps, so a short file fails early
constexpr int kMaxDepth = 10000;        // JSON nesting the header decoder accepts

base::Error eof() { return base::Error(base::ErrorKind::IO, "EOF"); }

// The deepest nesting of arrays and objects in a JSON text, counted outside strings.
bool nestedTooDeeply(std::string_view s) {
  // Runs ahead of the parser, so that text nested past the limit is refused before it is parsed.
  // Exactly kMaxDepth levels pass; brackets are not matched by kind, which is left to the parser.
  int depth = 0;
  bool str = false, esc = false;
  for (char c : s) {
    if (str) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets behind it still count as text.
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') str = false;
    } else if (c == '"') {
      str = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A missing or null member counts as 0. Fractions, strings and other kinds fail, while negative
// numbers pass here and are refused by readPart.
base::Result<int64_t> int64Member(const base::Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return 0;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    // Unsigned values are tested first because the library also calls them integers. One above the
    // int64 maximum, such as 9223372036854775808, falls through to the error instead of wrapping
    // to a negative number.
    if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  } else if (it->is_number_integer()) {
    return it->get<int64_t>();
  }
  return base::failf(base::ErrorKind::Invalid, "pack: header: item member \"{}\" is not a 64-bit integer", key);
}

// A header that is null, or has no items, decodes to a Header without parts. base stays 0 here,
// since only readHeader knows the header's length.
base::Result<Header> decodeHeader(std::string_view text) {
  if (nestedTooDeeply(text)) return base::fail(base::ErrorKind::Invalid, "pack: header: exceeded max depth");
  auto j = base::parseJSON(text);
  if (!j) return std::unexpected(j.error());
  Header h;
  if (j->is_null()) return h;
  if (!j->is_object()) return base::fail(base::ErrorKind::Invalid, "pack: header: not a JSON object");
  if (auto m = j->find("meta"); m != j->end() && !m->is_null()) h.meta = base::dumpJSON(*m);
  auto items = j->find("items");
  if (items == j->end() || items->is_null()) return h;
  if (!items->is_array()) return base::fail(base::ErrorKind::Invalid, "pack: header: items is not a list");
  h.items.reserve(items->size());
  for (const auto& it : *items) {
    Item item;
    // A null item still takes its place in the list, with offset and size 0, so the parts after it
    // keep their index.
    if (!it.is_null()) {
      if (!it.is_object()) return base::fail(base::ErrorKind::Invalid, "pack: header: an item is not a JSON object");
      auto off = int64Member(it, "o");
      if (!off) return std::unexpected(off.error());
      auto size = int64Member(it, "s");
      if (!size) return std::unexpected(size.error());
      item.off = *off;
      item.size = *size;
      if (auto x = it.find("x"); x != it.end() && !x->is_null()) item.extra = base::dumpJSON(*x);
    }
    h.items.push_back(std::move(item));
  }
  return h;
}

}  // namespace

Header::Span Header::range(int64_t i) const {
  if (i < 0 || i >= static_cast<int64_t>(items.size())) return {};
  // With a 100-byte header base is 112, so an item with offset 50 begins at file position 162.
  const Item& it = items[static_cast<size_t>(i)];
  // Wrapping addition: a damaged header must not overflow; ReadPart refuses such ranges.
  return {static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(it.off)), it.size, true};
}

// ---- readers -------------------------------------------------------------------------

base::Result<void> BytesReader::readAt(std::span<char> buf, int64_t off) const {
  if (off < 0) return base::fail(base::ErrorKind::Invalid, "negative offset");
  // Subtracting, once off is known to be within the data, avoids the overflow that off plus length
  // could cause. For 10 bytes of data, 3 bytes at offset 8 fail because only 2 are left; an empty
  // read at offset 10 succeeds.
  if (static_cast<uint64_t>(off) > data_.size() || buf.size() > data_.size() - static_cast<size_t>(off)) {
    return std::unexpected(eof());
  }
  std::copy_n(data_.data() + off, buf.size(), buf.data());
  return {};
}

base::Result<FileReader> FileReader::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::errnoError("open " + path.string(), errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // The error number is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return std::unexpected(base::errnoError("stat " + path.string(), e));
  }
  return FileReader(fd, static_cast<int64_t>(st.st_size), path.string());
}

FileReader FileReader::borrow(int fd, int64_t size, std::string name) {
  // The false marks the descriptor as not owned, which keeps the destructor and move assignment
  // from closing it.
  return FileReader(fd, size, std::move(name), false);
}

FileReader::FileReader(FileReader&& o) noexcept
    : fd_(o.fd_), size_(o.size_), name_(std::move(o.name_)), owned_(o.owned_) {
  // The source gives up its descriptor, otherwise its destructor would close the one now held
  // here.
  o.fd_ = -1;
}

FileReader& FileReader::operator=(FileReader&& o) noexcept {
  // Without this test, assigning a reader to itself would close its own descriptor. The old
  // descriptor is closed only when owned, and ownership moves along with the new one.
  if (this != &o) {
    if (fd_ >= 0 && owned_) ::close(fd_);
    fd_ = o.fd_;
    size_ = o.size_;
    name_ = std::move(o.name_);
    owned_ = o.owned_;
    o.fd_ = -1;
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0 && owned_) ::close(fd_);
}

base::Result<void> FileReader::readAt(std::span<char> buf, int64_t off) const {
  if (off < 0) return base::fail(base::ErrorKind::Invalid, "read " + name_ + ": negative offset");
  size_t done = 0;
  while (done < buf.size()) {
    // pread takes its own offset and leaves the file position alone, so reads do not disturb other
    // users of the descriptor. It may return fewer bytes than asked, hence the loop; an
    // interrupted call is tried again.
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::errnoError("read " + name_, errno));
    }
    // Zero bytes means the file ended before buf was full, which counts as a failure and not as a
    // short result.
    if (n == 0) return std::unexpected(eof());
    done += static_cast<size_t>(n);
  }
  return {};
}

// ---- writing ---------------------------------------------------------------------------

base::Result<void> write(const std::filesystem::path& path, const base::Json& meta,
                         std::span<const std::string> parts, std::span<const base::Json> extras) {
  if (!extras.empty() && extras.size() != parts.size())
    return base::failf(base::ErrorKind::Invalid, "pack: {} extras for {} parts", extras.size(), parts.size());

  // The whole header is built and checked before the file is opened, so bad input or an oversized
  // header leaves an existing file untouched.
  std::string header;
  try {
    base::Json h = base::Json::object();
    if (!meta.is_null()) h["meta"] = meta;
    base::Json items = base::Json::array();
    int64_t off = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      base::Json it = base::Json::object();
      // Offsets start at 0 for the first part because the header's length depends on the digits
      // written in it. Parts of 5 and 7 bytes get offsets 0 and 5.
      it["o"] = off;
      it["s"] = static_cast<int64_t>(parts[i].size());
      if (!extras.empty() && !extras[i].is_null()) it["x"] = extras[i];
      items.push_back(std::move(it));
      off += static_cast<int64_t>(parts[i].size());
    }
    h["items"] = std::move(items);
    header = base::dumpJSON(h);
  } catch (const std::exception& e) {
    return base::fail(base::ErrorKind::Invalid, std::string("pack: encode the header: ") + e.what());
  }
  if (header.size() > kMaxHeader) return base::fail(base::ErrorKind::Invalid, "pack: header too large");

  std::FILE* f = std::fopen(path.c_str(), "w+e");
  if (!f) return std::unexpected(base::errnoError("open " + path.string(), errno));
  // The buffer must be set before the first write to the stream.
  std::setvbuf(f, nullptr, _IOFBF, kWriteBuffer);

  uint32_t n = static_cast<uint32_t>(header.size());
  // Most significant byte first, whatever the machine's own order: a length of 300 is written as
  // 0, 0, 1, 44.
  const char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  bool ok = std::fwrite(kSignature.data(), 1, kSignature.size(), f) == kSignature.size() &&
            std::fwrite(len, 1, 4, f) == 4 && std::fwrite(header.data(), 1, header.size(), f) == header.size();
  for (size_t i = 0; ok && i < parts.size(); ++i)
    ok = std::fwrite(parts[i].data(), 1, parts[i].size(), f) == parts[i].size();
  // Small writes may still sit in the buffer, so flushing here brings a full disk or similar error
  // out as a write error.
  if (ok) ok = std::fflush(f) == 0;
  if (!ok) {
    // fclose may change errno, so the cause is kept before the stream is released.
    int e = errno;
    std::fclose(f);
    return std::unexpected(base::errnoError("write " + path.string(), e));
  }
  if (std::fclose(f) != 0) return std::unexpected(base::errnoError("close " + path.string(), errno));
  return {};
}

// ---- reading ---------------------------------------------------------------------------

base::Result<Header> readHeader(const ReaderAt& r) {
  // Signature and length are fetched together; a file shorter than 12 bytes fails with the
  // reader's error before the signature is compared.
  char head[12];
  if (auto rd = r.readAt(head, 0); !rd) return std::unexpected(rd.error());
  if (std::string_view(head, 8) != kSignature) return base::fail(base::ErrorKind::Invalid, "pack: bad signature");
  // The cast through uint8_t matters where char is signed: a byte of 0xFF would otherwise spread
  // ones over the higher bits.
  uint32_t n = (uint32_t(uint8_t(head[8])) << 24) | (uint32_t(uint8_t(head[9])) << 16) |
               (uint32_t(uint8_t(head[10])) << 8) | uint32_t(uint8_t(head[11]));
  if (n > kMaxHeader) return base::fail(base::ErrorKind::Invalid, "pack: header too large");

  std::string text;
  while (text.size() < n) {
    // Memory grows only as bytes arrive, so a large claimed length on a short file costs little. A
    // 2.5 MiB header is read in steps of 1, 1 and 0.5 MiB.
    size_t step = std::min<size_t>(n - text.size(), kReadChunk);
    size_t at = text.size();
    text.resize(at + step);
    if (auto rd = r.readAt(std::span<char>(text.data() + at, step), 12 + static_cast<int64_t>(at)); !rd)
      return std::unexpected(rd.error());
  }
  auto h = decodeHeader(text);
  if (!h) return h;
  // Skips the 8-byte signature, the 4-byte length and the header itself. Header::range adds this
  // to each item's offset.
  h->base = 12 + static_cast<int64_t>(n);
  return h;
}

base::Result<std::string> readPart(const ReaderAt& r, const Header& h, int64_t i) {
  auto s = h.range(i);
  if (!s.found) return base::failf(base::ErrorKind::NotFound, "pack: no part {}", i);
  int64_t total = r.size();
  // The order of tests matters: a negative size must be ruled out before it is subtracted from the
  // maximum, and that test must pass before offset and size are added. An offset below base
  // catches negative item offsets and wrapped sums. In a 200-byte file, 60 bytes at 150 end at 210
  // and are refused.
  bool outside = s.off < h.base || s.size < 0 || s.off > std::numeric_limits<int64_t>::max() - s.size ||
                 (total >= 0 && s.off + s.size > total);
  if (outside) return base::failf(base::ErrorKind::Invalid, "pack: part {} lies outside the file (damaged pack)", i);
  // Allocated only after the checks, since a negative size would turn into a huge length. When the
  // total is unknown, a part past the end shows up as the reader's error.
  std::string out(static_cast<size_t>(s.size), '\0');
  if (auto rd = r.readAt(out, s.off); !rd) return std::unexpected(rd.error());
  return out;
}

}  // namespace brindel::pack
