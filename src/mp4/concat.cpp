/*
 * Joins fragmented MP4 files by copying their fragments and patching only the numbers that must
 * run on across files. concat creates the destination and passes each chunk in turn to one Joiner,
 * whose sequence number and time offset carry over from chunk to chunk. The first chunk also
 * supplies the init part, which withHDR rebuilds level by level before it is written. Fragments go
 * through retime, which overwrites fields in place, so no box changes size and offsets relative to
 * the moof still hold.
 */
#include "mp4/concat.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <limits>
#include <optional>
#include <unistd.h>

#include "base/fdio.h"
#include "base/text.h"
#include "mp4/box.h"
#include "mp4/index.h"

namespace brindel::mp4 {

using base::ErrorKind;

// ---- Retime ----

base::Result<void> retime(std::span<uint8_t> frag, uint32_t sequence, uint64_t time) {
  BytesReader br(frag);
  const int64_t n = static_cast<int64_t>(frag.size());
  std::optional<Box> moof;
  // Only a moof at the very start counts. The media after it is not looked at, so a buffer holding
  // just the moof works too.
  if (n >= 8)
    if (auto b = readBox(br, 0, n); b && b->is("moof")) moof = *b;
  if (!moof) return base::fail(ErrorKind::Invalid, "mp4: fragment without moof");

  // The callback can only answer go on or stop, so its own errors leave through this variable.
  base::Result<void> result;
  (void)children(br, moof->body(), moof->end(), [&](const Box& b) {
    if (b.is("mfhd")) {
      if (b.bodySize() < 8) {
        result = base::fail(ErrorKind::Invalid, "mp4: short mfhd");
        return false;
      }
      // The body starts with four bytes of version and flags; the sequence number follows them.
      put32(frag.data() + b.body() + 4, sequence);
    } else if (b.is("traf")) {
      auto tfdt = firstChild(br, b.body(), b.end(), "tfdt");
      // A traf without a tfdt is left as it is and the remaining boxes are still visited.
      if (!tfdt) return true;
      uint8_t* body = frag.data() + tfdt->body();
      const int64_t size = tfdt->bodySize();
      // The first body byte is the version, which fixes the width of the time: version 1 needs 4 +
      // 8 bytes, other versions 4 + 4. The width cannot be changed here, as that would shift all
      // the bytes behind it.
      if (size >= 12 && body[0] == 1) {
        put64(body + 4, time);
      } else if (size >= 8 && body[0] != 1) {
        // A 32-bit field holds at most 4294967295; a larger time is refused, since cutting it
        // would send the track back in time.
        if (time > std::numeric_limits<uint32_t>::max()) {
          result = base::fail(ErrorKind::Invalid, "mp4: tfdt v0 overflow");
          return false;
        }
        put32(body + 4, static_cast<uint32_t>(time));
      } else {
        result = base::fail(ErrorKind::Invalid, "mp4: short tfdt");
        return false;
      }
    }
    return true;
  });
  return result;
}

// ---- HDR boxes ----

namespace {

// Reads the input by a format of literal characters and %d verbs, as the C-style
// scanners do: each number may follow spaces, is made of decimal digits only (no sign)
// and must fit `bits` bits. Text after the format is ignored.
bool scanNumbers(std::string_view in, std::string_view format, std::span<uint64_t> out, int bits) {
  size_t i = 0, k = 0;
  // Shifting a 64-bit value by 64 is undefined, so that width gets its own case.
  const uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t(1) << bits) - 1;
  for (size_t f = 0; f < format.size(); f++) {
    if (format[f] == '%' && f + 1 < format.size() && format[f + 1] == 'd') {
      f++;
      while (i < in.size() && (in[i] == ' ' || in[i] == '\t' || in[i] == '\r')) i++;
      if (i >= in.size() || in[i] < '0' || in[i] > '9' || k >= out.size()) return false;
      uint64_t v = 0;
      for (; i < in.size() && in[i] >= '0' && in[i] <= '9'; i++) {
        const uint64_t d = static_cast<uint64_t>(in[i] - '0');
        // Tested before multiplying so that v cannot wrap. With 16 bits, 6553 followed by 5 passes
        // as (65535 - 5) / 10 = 6553, while 6553 followed by 6 fails as (65535 - 6) / 10 = 6552.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
      }
      out[k++] = v;
      continue;
    }
    if (i >= in.size() || in[i] != format[f]) return false;
    i++;
  }
  // The format must have filled every slot. After a false return, out may hold some of the
  // numbers, so callers use it only on success.
  return k == out.size();
}

}  // namespace

std::vector<uint8_t> hdrBoxes(std::string_view mastering, std::string_view lightLevel) {
  std::vector<uint8_t> out;
  std::array<uint64_t, 10> m{};
  if (scanNumbers(mastering, "G(%d,%d)B(%d,%d)R(%d,%d)WP(%d,%d)L(%d,%d)", m, 32)) {
    uint8_t box[32];
    put32(box, 32);
    std::memcpy(box + 4, "mdcv", 4);
    // Values keep the order of the text: eight 16-bit coordinates fill bytes 8 to 23, then the two
    // 32-bit luminances end the box at byte 32.
    for (int i = 0; i < 8; i++) put16(box + 8 + 2 * i, static_cast<uint16_t>(m[static_cast<size_t>(i)]));
    put32(box + 24, static_cast<uint32_t>(m[8]));
    put32(box + 28, static_cast<uint32_t>(m[9]));
    out.insert(out.end(), box, box + 32);
  }
  std::array<uint64_t, 2> l{};
  if (scanNumbers(lightLevel, "%d,%d", l, 16)) {
    uint8_t box[12];
    put32(box, 12);
    std::memcpy(box + 4, "clli", 4);
    put16(box + 8, static_cast<uint16_t>(l[0]));
    put16(box + 10, static_cast<uint16_t>(l[1]));
    out.insert(out.end(), box, box + 12);
  }
  return out;
}

namespace {

// entryWithHDR edits only these types, because it relies on the fixed layout of a video sample
// entry.
bool isVideoSampleEntry(std::string_view t) {
  return t == "avc1" || t == "avc3" || t == "hvc1" || t == "hev1" || t == "dvh1" || t == "dvhe" ||
         t == "av01" || t == "vp09";
}

// The caller must make sure that the body size plus 8 fits in 32 bits; the size is cut to that
// width here without a check.
void appendBox(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> body) {
  uint8_t h[8];
  put32(h, static_cast<uint32_t>(body.size() + 8));
  std::memcpy(h + 4, type.data(), 4);
  out.insert(out.end(), h, h + 8);
  out.insert(out.end(), body.begin(), body.end());
}

// Indexed by the recursion depth of rebuildLevel, one box type for each level.
constexpr std::array<std::string_view, 7> kHDRPath = {"moov", "trak", "mdia", "minf", "stbl", "stsd", ""};

// Copies the boxes of one level, replacing the first one on the path with a rebuilt version. The
// inner levels are finished first, so each parent's size is computed from the final length of its
// body and no size needs patching afterwards.
base::Result<std::vector<uint8_t>> rebuildLevel(std::span<const uint8_t> data, size_t level,
                                                std::span<const uint8_t> hdr) {
  BytesReader br(data);
  const std::string_view want = kHDRPath[level];
  std::vector<uint8_t> out;
  out.reserve(data.size() + hdr.size());
  bool found = false;
  std::optional<base::Error> err;
  auto listed = children(br, 0, static_cast<int64_t>(data.size()), [&](const Box& b) {
    // An empty `want` takes whichever box comes first. Once one has matched, later boxes of the
    // same type, such as a second trak, are copied unchanged.
    const bool onPath = !found && (want.empty() || b.is(want));
    if (!onPath) {
      auto whole = data.subspan(static_cast<size_t>(b.start), static_cast<size_t>(b.size));
      out.insert(out.end(), whole.begin(), whole.end());
      return true;
    }
    found = true;
    auto body = bodyOf(data, b);
    std::vector<uint8_t> newBody;
    if (want.empty()) {
      newBody = entryWithHDR(b.type(), body, hdr);
    } else {
      // An stsd has eight bytes (version, flags and entry count) before its entries. They are
      // carried over as they are and must be skipped for the listing to start on a box header.
      const size_t keep = want == "stsd" ? 8 : 0;
      if (body.size() < keep) {
        err = base::Error(ErrorKind::Invalid, fmt::format("mp4: short {}", b.type()));
        return false;
      }
      auto inner = rebuildLevel(body.subspan(keep), level + 1, hdr);
      if (!inner) {
        err = std::move(inner.error());
        return false;
      }
      newBody.assign(body.begin(), body.begin() + static_cast<ptrdiff_t>(keep));
      newBody.insert(newBody.end(), inner->begin(), inner->end());
    }
    // appendBox writes a 32-bit size that includes its 8-byte header, so the body may be at most
    // 4294967295 - 8 bytes.
    if (newBody.size() > std::numeric_limits<uint32_t>::max() - 8) {
      err = base::Error(ErrorKind::Invalid, fmt::format("mp4: box {} grows too large", base::quote(b.type())));
      return false;
    }
    appendBox(out, b.type(), newBody);
    return true;
  });
  // A damaged header is reported ahead of a missing box, since the listing may have ended before
  // reaching the box it was looking for.
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (err) return std::unexpected(std::move(*err));
  if (!found) return base::failf(ErrorKind::Invalid, "mp4: no {}", want);
  return out;
}

}  // namespace

std::vector<uint8_t> entryWithHDR(std::string_view type, std::span<const uint8_t> body,
                                  std::span<const uint8_t> hdr) {
  std::vector<uint8_t> same(body.begin(), body.end());
  // A video sample entry has 78 bytes of fixed fields before its child boxes; a shorter body has
  // no place to list them from.
  if (!isVideoSampleEntry(type) || body.size() <= 77) return same;
  std::vector<uint8_t> out(body.begin(), body.begin() + 78);
  BytesReader br(body);
  auto listed = children(br, 78, static_cast<int64_t>(body.size()), [&](const Box& b) {
    // Old HDR boxes are dropped so that the appended ones are not duplicates. With an empty `hdr`
    // the entry simply loses them.
    if (b.is("mdcv") || b.is("clli")) return true;
    auto whole = body.subspan(static_cast<size_t>(b.start), static_cast<size_t>(b.size));
    out.insert(out.end(), whole.begin(), whole.end());
    return true;
  });
  // By now out may lack the boxes behind the damaged one, so the untouched copy is returned
  // instead.
  if (!listed) return same;
  out.insert(out.end(), hdr.begin(), hdr.end());
  return out;
}

base::Result<std::vector<uint8_t>> withHDR(std::span<const uint8_t> init, std::span<const uint8_t> hdr) {
  return rebuildLevel(init, 0, hdr);
}

// ---- Concat ----

namespace {

// Fragments up to this size are read, retimed and written whole through one buffer;
// a larger one has only its moof held in memory and its media copied in pieces.
constexpr int64_t kWholeFragment = 64 << 20;
constexpr size_t kCopyPiece = 4 << 20;

// Owns the destination's descriptor. The destructor closes it when an error cuts the join short,
// while close() is for the successful end, where a failure must be reported. create() has to
// succeed before write() is called.
class OutFile {
 public:
  explicit OutFile(std::string path) : path_(std::move(path)) {}
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Result<void> create() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return base::fail(base::errnoError("open " + path_, errno));
    return {};
  }
  base::Result<void> write(std::span<const uint8_t> b) {
    return base::writeAll(fd_, {reinterpret_cast<const char*>(b.data()), b.size()}, "write " + path_);
  }
  base::Result<void> close() {
    int fd = fd_;
    // Cleared before closing, so the destructor does not close the same number again even when
    // ::close fails.
    fd_ = -1;
    if (::close(fd) != 0) return base::fail(base::errnoError("close " + path_, errno));
    return {};
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The state that runs through a whole join. Chunks must be passed in order, starting with index 0,
// because that call writes the init part and sets the configuration the others are compared with.
struct Joiner {
  OutFile& out;
  std::span<const uint8_t> hdr;
  std::vector<uint8_t> buf;  // one buffer for every fragment of every chunk
  std::vector<uint8_t> firstConfig;
  uint32_t sequence = 1;
  uint64_t offset = 0;

  base::Result<void> fragment(const FileReader& f, const Segment& s, uint64_t time) {
    if (s.size <= kWholeFragment) {
      // The buffer only ever grows, so it can be longer than this fragment and hold bytes of an
      // earlier one; the span below limits the work to s.size.
      buf.resize(std::max(buf.size(), static_cast<size_t>(s.size)));
      std::span<uint8_t> frag(buf.data(), static_cast<size_t>(s.size));
      if (auto ok = f.readAt(frag, s.offset); !ok) return ok;
      if (auto ok = retime(frag, sequence, time); !ok) return ok;
      return out.write(frag);
    }
    // Only the header is read at first, so that the size of the moof is known and checked before
    // memory is set aside for it.
    auto moof = readBox(f, s.offset, s.offset + s.size);
    if (!moof) return std::unexpected(std::move(moof.error()));
    if (moof->size > kWholeFragment)
      return base::failf(ErrorKind::Invalid, "mp4: moof at {} is too large ({} bytes)", s.offset, moof->size);
    buf.resize(std::max(buf.size(), static_cast<size_t>(moof->size)));
    std::span<uint8_t> head(buf.data(), static_cast<size_t>(moof->size));
    if (auto ok = f.readAt(head, s.offset); !ok) return ok;
    if (auto ok = retime(head, sequence, time); !ok) return ok;
    if (auto ok = out.write(head); !ok) return ok;
    // This may move the buffer and leave `head` dangling, so it has to come after head has been
    // written.
    buf.resize(std::max(buf.size(), kCopyPiece));
    for (int64_t at = moof->end(); at < s.offset + s.size;) {
      // The last piece is cut to the end of the segment: 70 MiB of media goes out as seventeen
      // pieces of 4 MiB and one of 2 MiB.
      const size_t n = static_cast<size_t>(std::min<int64_t>(kCopyPiece, s.offset + s.size - at));
      std::span<uint8_t> piece(buf.data(), n);
      if (auto ok = f.readAt(piece, at); !ok) return ok;
      if (auto ok = out.write(piece); !ok) return ok;
      at += static_cast<int64_t>(n);
    }
    return {};
  }

  base::Result<void> chunk(const std::string& path, size_t i) {
    auto f = FileReader::open(path);  // closed on every way out
    if (!f) return std::unexpected(std::move(f.error()));
    auto idx = indexReader(*f, f->size());
    if (!idx) return base::fail(base::Error::wrap(path, idx.error()));
    if (i > 0) {
      // The output has a single init part, taken from the first chunk, so fragments made with
      // another decoder configuration could not be decoded with it.
      if (idx->codecConfig != firstConfig)
        return base::failf(ErrorKind::Invalid, "{}: codec settings differ from the first chunk (other encoder build)",
                           path);
    } else {
      firstConfig = idx->codecConfig;
      if (idx->initSize > kMaxBoxRead)
        return base::fail(base::Error::wrap(
            path, base::Error(ErrorKind::Invalid, fmt::format("mp4: init part of {} bytes is too large", idx->initSize))));
      std::vector<uint8_t> init(static_cast<size_t>(idx->initSize));
      if (auto ok = f->readAt(init, 0); !ok) return ok;
      auto rebuilt = withHDR(init, hdr);
      if (!rebuilt) return base::fail(base::Error::wrap(path, rebuilt.error()));
      if (auto ok = out.write(*rebuilt); !ok) return ok;
    }
    // Chunk times are rebased on their first segment. If a chunk's segments start at 1024 and
    // 25024 and the offset is 48000, they are written at 48000 and 72000.
    const uint64_t first = idx->segments.empty() ? 0 : idx->segments.front().start;
    for (const Segment& s : idx->segments) {
      if (auto ok = fragment(*f, s, s.start - first + offset); !ok) return ok;
      sequence++;
    }
    // Moved only after the loop, as all fragments of this chunk share the old offset.
    offset += idx->duration;
    return {};
  }
};

}  // namespace

base::Result<void> concat(const std::string& dest, const std::vector<std::string>& chunks,
                          std::span<const uint8_t> hdr) {
  // Truncating a chunk that is also the destination would destroy it before it is read.
  struct stat ds {};
  // Device and inode are compared instead of the paths, which also catches links and other
  // spellings of the same file. If the destination does not exist yet there is nothing to protect.
  // A chunk that cannot be examined passes here and fails later when it is opened.
  if (::stat(dest.c_str(), &ds) == 0)
    for (const std::string& c : chunks) {
      struct stat cs {};
      if (::stat(c.c_str(), &cs) == 0 && cs.st_dev == ds.st_dev && cs.st_ino == ds.st_ino)
        return base::failf(ErrorKind::Invalid, "mp4: {} is both a chunk and the destination", c);
    }
  OutFile out(dest);
  if (auto ok = out.create(); !ok) return ok;
  // The values are matched to the members by position, so reordering Joiner's fields means
  // changing this line. Numbering starts at 1 and time at 0.
  Joiner j{out, hdr, {}, {}, 1, 0};
  for (size_t i = 0; i < chunks.size(); i++)
    if (auto ok = j.chunk(chunks[i], i); !ok) return ok;
  // Some file systems report a failed write only on close, so its result decides whether the join
  // succeeded.
  return out.close();
}

}  // namespace brindel::mp4
