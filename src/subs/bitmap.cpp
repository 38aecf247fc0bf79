/*
 * Turns PGS and DVD subtitle packets into timed, cropped PNG pictures. Both decoders take the same
 * path: read a packet's settings, end the event still open, clear the last painting with blank,
 * draw the run-length data straight on the canvas, and let cropEvent cut out and encode the
 * visible box. The painted rectangle links one drawing to the next, since on a canvas of unchanged
 * size only that area is cleared. Packets must come in time order, because a later one ends or
 * shortens the event before it. PGS also carries its palette and objects from packet to packet,
 * while DVD starts each packet with fresh settings.
 */
#include "subs/bitmap.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/jsonfields.h"

namespace brindel::subs {

namespace {
// One table drives both reading and writing, so a key and its field cannot drift apart between the
// two directions.
constexpr base::Fields kImageEvent{
    base::field("start", &ImageEvent::start),
    base::field("end", &ImageEvent::end),
    base::field("x", &ImageEvent::X),
    base::field("y", &ImageEvent::Y),
    base::field("w", &ImageEvent::W),
    base::field("h", &ImageEvent::H)};
}  // namespace

void to_json(base::Json& j, const ImageEvent& e) { kImageEvent.write(j, e); }

void from_json(const base::Json& j, ImageEvent& e) { kImageEvent.read(j, e); }

Rect Rect::intersect(const Rect& o) const {
  Rect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  // Rectangles that do not meet give the zero rectangle, so callers never see a negative width or
  // height from here.
  if (r.empty()) return {};
  return r;
}

Rect Rect::unite(const Rect& o) const {
  // Without these two tests a default rectangle would pull the result to the origin: a box grown
  // from {} by a row at x 300, y 900 must start at (300, 900), not at (0, 0).
  if (o.empty()) return *this;
  if (empty()) return o;
  return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
}

Picture::Picture(int width, int height)
    : w_(std::clamp(width, 0, kMaxPicture)), h_(std::clamp(height, 0, kMaxPicture)) {
  if (w_ && h_) {
    px_.reset(static_cast<RGBA*>(std::calloc(size_t(w_) * size_t(h_), sizeof(RGBA))));
    // When the memory cannot be had the picture becomes 0 × 0, so its bounds are empty and clipped
    // drawing does nothing. Callers notice by comparing the size with the one they asked for.
    if (!px_) w_ = h_ = 0;
  }
}

void Picture::fill(Rect r, RGBA c) {
  r = r.intersect(bounds());
  for (int y = r.y0; y < r.y1; ++y) std::fill(row(y) + r.x0, row(y) + r.x1, c);
}

// Stretches luma 16..235 and chroma 16..240 to full range before the matrix is applied. Y 235 with
// both chroma at 128 gives y = 219 * 255 / 219 = 255 and no colour offset, so white; Y 16 gives
// black.
RGBA ycbcrToRGBA(uint8_t Y, uint8_t cb, uint8_t cr, uint8_t A) {
  double y = (double(Y) - 16) * 255 / 219;
  double b = (double(cb) - 128) * 255 / 224;
  double r = (double(cr) - 128) * 255 / 224;
  auto ch = [](double v) { return uint8_t(std::clamp(std::round(v), 0.0, 255.0)); };
  return {ch(y + 1.5748 * r), ch(y - 0.1873 * b - 0.4681 * r), ch(y + 1.8556 * b), A};
}

void blank(std::optional<Picture>& canvas, int width, int height, Rect previous) {
  if (!canvas || canvas->width() != width || canvas->height() != height) {
    canvas.emplace(width, height);
    return;
  }
  // Clearing only the last painted area avoids touching a whole frame for each subtitle. It holds
  // only if the caller passes everything drawn since the previous clearing.
  canvas->fill(previous, RGBA{});
}

// Looks at each painted row from both ends inwards and joins the rows' spans into one box, so the
// inside of a row is not read once its edges are found.
std::optional<Cropped> cropEvent(const Picture& canvas, Rect painted) {
  painted = painted.intersect(canvas.bounds());
  Rect box;
  for (int y = painted.y0; y < painted.y1; ++y) {
    const RGBA* row = canvas.row(y);
    int first = -1, last = -1;
    for (int x = painted.x0; x < painted.x1; ++x)
      if (row[x].a > 8) {
        first = x;
        break;
      }
    if (first < 0) continue;
    for (int x = painted.x1 - 1; x >= first; --x)
      if (row[x].a > 8) {
        last = x;
        break;
      }
    // The last visible pixel is inclusive and the rectangle's end is not, hence the + 1 on both
    // axes.
    box = box.unite({first, y, last + 1, y + 1});
  }
  if (box.empty()) return std::nullopt;
  auto png = encodePNG(canvas, box);
  if (!png) return std::nullopt;
  return Cropped{std::move(*png), box};
}

// ---- PGS ----

namespace {

constexpr size_t kNone = SIZE_MAX;  // no open event

unsigned be16(const uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }

// Walks an object's run-length data and calls run(x, y, count, colour) for each run of
// pixels inside the object: runs are cut at the object's width, lines below its height
// end the walk.
template <class F>
void walkPGSRLE(const PgsObject& o, const PGSPalette& pal, F&& run) {
  // A non-zero byte is one pixel of that colour. Zero starts a code: a second zero ends the line,
  // otherwise the second byte's low six bits are the length, 0x40 adds a byte to the length and
  // 0x80 says a colour byte follows. For example 00 C1 2C 05 is (1 << 8 | 0x2C) = 300 pixels of
  // colour 5.
  const auto* d = reinterpret_cast<const uint8_t*>(o.rle.data());
  const size_t n = o.rle.size();
  size_t i = 0;
  int x = 0, y = 0;
  auto emit = [&](int len, RGBA c) {
    // Pixels past the width are dropped rather than wrapped; only an end-of-line code moves to the
    // next row.
    if (x >= o.w || len <= 0) return;
    int k = std::min(len, o.w - x);
    run(x, y, k, c);
    x += k;
  };
  while (i < n && y < o.h) {
    uint8_t b = d[i++];
    if (b != 0) {
      emit(1, pal[b]);
      continue;
    }
    if (i >= n) break;
    uint8_t c = d[i++];
    if (c == 0) {
      x = 0;
      ++y;
      continue;
    }
    int len = c & 0x3F;
    if ((c & 0x40) && i < n) len = (c & 0x3F) << 8 | d[i++];
    // A run without a colour byte uses palette entry 0, which need not be transparent.
    RGBA col = pal[0];
    if ((c & 0x80) && i < n) col = pal[d[i++]];
    emit(len, col);
  }
}

}  // namespace

Picture decodePGSRLE(const PgsObject& object, const PGSPalette& palette) {
  Picture pic(object.w, object.h);
  // The constructor clamps the size and may end up 0 × 0, while the walk goes by the object's own
  // size. Any difference is therefore refused before a row is written.
  if (pic.width() != object.w || pic.height() != object.h) return Picture();
  walkPGSRLE(object, palette, [&](int x, int y, int k, RGBA c) { std::fill(pic.row(y) + x, pic.row(y) + x + k, c); });
  return pic;
}

namespace {

// Copies the part src of an object to the canvas with src's top-left at (x, y), replacing
// the pixels there; gives the rectangle of the canvas written. The object is drawn
// straight from its run-length data, never as a picture of its own.
Rect drawObject(Picture& canvas, const PgsObject& o, const PGSPalette& pal, Rect src, int x, int y) {
  src = src.intersect({0, 0, o.w, o.h});
  if (src.empty()) return {};
  // Offsets from object to canvas coordinates. With src.x0 = 20 and x = 10, dx is -10, so object
  // column 20 lands on canvas column 10.
  const int dx = x - src.x0, dy = y - src.y0;
  Rect dst = Rect{x, y, x + src.width(), y + src.height()}.intersect(canvas.bounds());
  if (dst.empty()) return {};
  // What the object does not cover is transparent in it and replaces the canvas too.
  canvas.fill(dst, RGBA{});
  // The clipped target carried back into the object, so that a run can be cut to it before any
  // canvas address is formed.
  const Rect vis{dst.x0 - dx, dst.y0 - dy, dst.x1 - dx, dst.y1 - dy};  // in the object
  walkPGSRLE(o, pal, [&](int rx, int ry, int k, RGBA c) {
    if (ry < vis.y0 || ry >= vis.y1) return;
    int a = std::max(rx, vis.x0), b = std::min(rx + k, vis.x1);
    if (a >= b) return;
    RGBA* row = canvas.row(ry + dy);
    std::fill(row + a + dx, row + b + dx, c);
  });
  return dst;
}

}  // namespace

// Reads all segments of a packet first and draws afterwards, because the composition may stand
// before the palette and objects it uses. Palette and objects outlive the packet, so a later
// composition can show an object sent earlier, in the colours then current.
PGSDecoded decodePGS(std::span<const Packet> packets) {
  PGSDecoded out;
  PGSPalette palette{};
  std::map<unsigned, PgsObject> objects;
  std::optional<Picture> canvas;
  Rect painted;
  size_t open = kNone;

  for (const Packet& pk : packets) {
    const auto* d = reinterpret_cast<const uint8_t*>(pk.data.data());
    const size_t n = pk.data.size();
    bool composed = false;
    int cw = 0, ch = 0;
    std::vector<Comp> comps;
    size_t i = 0;
    // Each segment is a type byte, a two-byte length and its body. i never passes n, since a body
    // longer than what is left ends the loop, so the unsigned difference cannot wrap.
    while (n - i >= 3) {
      const uint8_t type = d[i];
      const size_t len = be16(d + i + 1);
      if (len > n - i - 3) break;
      const uint8_t* p = d + i + 3;
      i += 3 + len;
      switch (type) {
        case 0x14:  // palette definition
          if (len < 2) break;
          // Entries are five bytes: index, Y, Cr, Cb, alpha. Cr comes before Cb in the data, which
          // is why p[k + 3] is passed ahead of p[k + 2]. Entries not named keep their earlier
          // colour.
          for (size_t k = 2; len - k >= 5; k += 5) palette[p[k]] = ycbcrToRGBA(p[k + 1], p[k + 3], p[k + 2], p[k + 4]);
          break;
        case 0x15: {  // object definition
          if (len < 4) break;
          const unsigned id = be16(p);
          const uint8_t flags = p[3];
          // This flag marks an object's first fragment, which carries the size and replaces any
          // object of the same id. Later fragments have only the four-byte head and are appended.
          if (flags & 0x80) {
            if (len < 11) break;
            const int w = int(be16(p + 7)), h = int(be16(p + 9));
            if (w <= kMaxPicture && h <= kMaxPicture)
              objects[id] = PgsObject{w, h, std::string(reinterpret_cast<const char*>(p + 11), len - 11)};
            else
              objects.erase(id);
          } else if (auto it = objects.find(id); it != objects.end()) {
            it->second.rle.append(reinterpret_cast<const char*>(p + 4), len - 4);
          }
          break;
        }
        case 0x16: {  // presentation composition
          if (len <= 10) break;
          cw = int(be16(p));
          ch = int(be16(p + 2));
          // Starts afresh with no objects, while the palette stays. Objects defined later in this
          // packet are kept, as the clearing happens when the composition is read.
          if (p[7] & 0x80) objects.clear();
          const unsigned count = p[10];
          comps.clear();
          size_t k = 11;
          // The count comes from the file, so the bytes left in the segment bound the loop too.
          for (unsigned o = 0; o < count && len - k >= 8; ++o) {
            Comp c;
            c.obj = uint16_t(be16(p + k));
            const uint8_t flags = p[k + 3];
            c.x = int(be16(p + k + 4));
            c.y = int(be16(p + k + 6));
            k += 8;
            if ((flags & 0x80) && len - k >= 8) {
              const int x = int(be16(p + k)), y = int(be16(p + k + 2));
              // The file gives origin and size, the rectangle wants its end: 100, 50, 200, 40
              // becomes {100, 50, 300, 90}.
              c.crop = Rect{x, y, x + int(be16(p + k + 4)), y + int(be16(p + k + 6))};
              k += 8;
            }
            comps.push_back(c);
          }
          composed = true;
          out.width = cw;
          out.height = ch;
          break;
        }
        default:  // window definition, end of display set, anything else
          break;
      }
    }
    if (!composed) continue;

    // A composition ends the open event even when it shows nothing, which is how a subtitle is
    // taken off the screen. An event with end 0 starting at 5 ends at 8 when the next composition
    // comes at 8.
    if (open != kNone) {
      ImageEvent& e = out.events[open];
      if (e.end == 0 || e.end > pk.pts) e.end = pk.pts;
      open = kNone;
    }
    if (comps.empty() || cw > kMaxPicture || ch > kMaxPicture) continue;
    blank(canvas, cw, ch, painted);
    painted = {};
    for (const Comp& c : comps) {
      auto it = objects.find(c.obj);
      if (it == objects.end()) continue;
      Rect src{0, 0, it->second.w, it->second.h};
      if (c.crop) src = src.intersect(*c.crop);
      painted = painted.unite(drawObject(*canvas, it->second, palette, src, c.x, c.y));
    }
    auto shown = cropEvent(*canvas, painted);
    if (!shown) continue;
    ImageEvent e;
    e.start = pk.pts;
    // 0 stands for an end not yet known; the next composition or the last line of the function
    // fills it in.
    e.end = pk.dur > 0 ? pk.pts + pk.dur : 0;
    e.X = shown->box.x0;
    e.Y = shown->box.y0;
    e.W = shown->box.width();
    e.H = shown->box.height();
    e.png = std::move(shown->png);
    out.events.push_back(std::move(e));
    // An index and not a pointer, as push_back may move the events.
    open = out.events.size() - 1;
  }
  if (open != kNone && out.events[open].end == 0) out.events[open].end = out.events[open].start + kOpenEventSeconds;
  return out;
}

// ---- DVD ----

void decodeDVDField(std::string_view data, size_t nibble, Picture& canvas, int left, int top, int width,
                    int height, int firstRow, const std::array<RGBA, 4>& colours) {
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  const size_t end = data.size() * 2;
  size_t pos = nibble;
  auto next = [&]() -> unsigned {
    // Past the data every nibble reads 0, which makes the code 0: a run of colour 0 to the end of
    // the row. Truncated data thus still finishes.
    if (pos >= end) return 0;
    unsigned v = (pos & 1) ? d[pos / 2] & 0x0F : d[pos / 2] >> 4;
    ++pos;
    return v;
  };
  const Rect bounds = canvas.bounds();
  for (int r = firstRow; r < height; r += 2) {
    const int y = top + r;
    // Rows off the canvas are decoded all the same, because the next row starts where this one's
    // codes end.
    const bool onCanvas = y >= bounds.y0 && y < bounds.y1;
    int col = 0;
    while (col < width) {
      unsigned code = next();
      // Codes take one to four nibbles, and leading zeros tell that more follow. The low two bits
      // are the colour, the rest the length: nibbles 0, 4, 2 give 0x42, so 16 pixels of colour 2.
      if (code <= 3) {
        code = code << 4 | next();
        if (code < 0x10) {
          code = code << 4 | next();
          if (code < 0x40) code = code << 4 | next();
        }
      }
      // A four-nibble code below 4 has length 0 and means the rest of the row. Every run is thus
      // at least one pixel long and the loop advances.
      int len = code < 4 ? width - col : int(code >> 2);
      len = std::min(len, width - col);
      if (onCanvas) {
        int a = std::max(left + col, bounds.x0), b = std::min(left + col + len, bounds.x1);
        if (a < b) std::fill(canvas.row(y) + a, canvas.row(y) + b, colours[code & 3]);
      }
      col += len;
      if (pos >= end) break;
    }
    // Each row's codes start on a whole byte, so a left-over half byte is skipped.
    if (pos & 1) ++pos;
  }
}

// Kept as one function: one loop over each packet's control sequences, whose commands set the
// state (palette, alpha, area, offsets, start and stop) that the picture decoding at its end reads.
std::vector<ImageEvent> decodeDVD(std::span<const Packet> packets, int width, int height,
                                  const DVDPalette& palette) {
  std::vector<ImageEvent> events;
  if (width < 1 || height < 1 || width > kMaxPicture || height > kMaxPicture) return events;
  std::optional<Picture> canvas;
  Rect painted;
  size_t open = kNone;
  // Control delays count in units of 1024 ticks of a 90 kHz clock, about 11.4 ms; a delay of 176
  // is about 2 seconds.
  constexpr double kTick = 1024.0 / 90000;

  for (const Packet& pk : packets) {
    const auto* d = reinterpret_cast<const uint8_t*>(pk.data.data());
    if (pk.data.size() <= 3) continue;
    const size_t size = be16(d);
    const size_t first = be16(d + 2);
    if (pk.data.size() < size || first >= size) continue;

    unsigned colourOf[4] = {0, 0, 0, 0};  // palette index of pixel values 0..3
    unsigned contrastOf[4] = {0, 0, 0, 0};
    size_t topField = 0, bottomField = 0;
    int x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    long startDelay = -1, stopDelay = -1;

    size_t o = first;
    // Each sequence names the offset of the next and the last one names itself. The cap ends
    // chains that loop through several sequences.
    for (int seq = 0; o + 4 <= size && seq < kMaxDVDSequences; ++seq) {
      const long delay = long(be16(d + o));
      const size_t nextSeq = be16(d + o + 2);
      size_t p = o + 4;
      bool more = true;
      while (more && p < size) {
        const uint8_t cmd = d[p];
        auto has = [&](size_t k) { return p + 1 + k <= size; };
        switch (cmd) {
          case 0x00:
          case 0x01:
            // The first start command counts, whereas a later stop command replaces an earlier
            // one.
            if (startDelay < 0) startDelay = delay;
            ++p;
            break;
          case 0x02:
            stopDelay = delay;
            ++p;
            break;
          case 0x03:
          case 0x04:
            if (!has(2)) {
              ++p;
              break;
            }
            {
              unsigned* into = cmd == 0x03 ? colourOf : contrastOf;
              into[3] = d[p + 1] >> 4;
              into[2] = d[p + 1] & 0x0F;
              into[1] = d[p + 2] >> 4;
              into[0] = d[p + 2] & 0x0F;
            }
            p += 3;
            break;
          case 0x05:
            if (!has(6)) {
              ++p;
              break;
            }
            // Four 12-bit numbers packed in six bytes, both ends inclusive. Bytes 00 02 CF give x1
            // = 0 and x2 = 719, an area 720 wide.
            x1 = int(d[p + 1]) << 4 | d[p + 2] >> 4;
            x2 = int(d[p + 2] & 0x0F) << 8 | d[p + 3];
            y1 = int(d[p + 4]) << 4 | d[p + 5] >> 4;
            y2 = int(d[p + 5] & 0x0F) << 8 | d[p + 6];
            p += 7;
            break;
          case 0x06:
            if (!has(4)) {
              ++p;
              break;
            }
            topField = be16(d + p + 1);
            bottomField = be16(d + p + 3);
            p += 5;
            break;
          default:  // change of colour and contrast, end, anything else
            more = false;
            break;
        }
      }
      if (nextSeq == o) break;
      o = nextSeq;
    }

    if (open != kNone) {
      if (events[open].end > pk.pts) events[open].end = pk.pts;
      open = kNone;
    }
    if (x2 < x1 || y2 < y1 || topField == 0) continue;

    std::array<RGBA, 4> colours;
    for (int v = 0; v < 4; ++v) {
      RGBA c = palette[colourOf[v]];
      // Spreads contrast 0..15 over alpha 0..255. Even contrast 1 gives 17, above the limit of 8
      // that cropEvent uses.
      c.a = uint8_t(contrastOf[v] * 17);
      colours[v] = c;
    }
    blank(canvas, width, height, painted);
    painted = Rect{x1, y1, x2 + 1, y2 + 1}.intersect(canvas->bounds());
    const std::string_view unit(pk.data.data(), size);
    const int aw = x2 - x1 + 1, ah = y2 - y1 + 1;
    // The two fields hold the even and the odd rows. Offsets are doubled because decodeDVDField
    // counts in nibbles.
    decodeDVDField(unit, topField * 2, *canvas, x1, y1, aw, ah, 0, colours);
    decodeDVDField(unit, bottomField * 2, *canvas, x1, y1, aw, ah, 1, colours);

    auto shown = cropEvent(*canvas, painted);
    if (!shown) continue;
    ImageEvent e;
    e.start = pk.pts + (startDelay < 0 ? 0 : double(startDelay) * kTick);
    const double stop = double(stopDelay) * kTick;
    // The stop time counts from the packet's time, not from the event's start. A stop or duration
    // of 60 seconds or more is not used, and with neither the event gets the default length.
    if (stopDelay > 0 && stop < 60) e.end = pk.pts + stop;
    else if (pk.dur > 0 && pk.dur < 60) e.end = pk.pts + pk.dur;
    else e.end = e.start + kOpenEventSeconds;
    e.X = shown->box.x0;
    e.Y = shown->box.y0;
    e.W = shown->box.width();
    e.H = shown->box.height();
    e.png = std::move(shown->png);
    events.push_back(std::move(e));
    open = events.size() - 1;
  }
  return events;
}

}  // namespace brindel::subs
